# Which kinds of the tree's own flags a packager's flags already speak of
# (cmake/GivenFlags.cmake), for the distributions' flags as they give them and for each
# spelling of a kind. Run with cmake -P, SOURCE the top of the tree.
cmake_minimum_required(VERSION 3.25)
include("${SOURCE}/cmake/GivenFlags.cmake")

# Each case: what it is, the compile flags (CXXFLAGS with CPPFLAGS added, as debhelper and the
# rpm macros pass them), the link flags, and the kinds given ("-" for none). @profile@ stands for
# GCC's profile option (WAVECLOUD_GCC_PROFILE).
set(cases
    "Debian 12, dpkg-buildflags"
    "-g -O2 -ffile-prefix-map=/build/wavecloud=. -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2"
    "-Wl,-z,relro"
    "format format-security fortify relro stack-protector"

    "Debian 12, hardening=+all optimize=+lto"
    "-g -O2 -ffile-prefix-map=/build/wavecloud=. -flto=auto -ffat-lto-objects -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2"
    "-flto=auto -ffat-lto-objects -Wl,-z,relro -Wl,-z,now"
    "format format-security fortify lto now relro stack-protector"

    "Debian 12, hardening=-pie"
    "-g -O2 -@profile@=/usr/share/dpkg/no-pie-compile.@profile@ -fstack-protector-strong -Wformat -Werror=format-security -Wdate-time -D_FORTIFY_SOURCE=2"
    "-@profile@=/usr/share/dpkg/no-pie-link.@profile@ -Wl,-z,relro"
    "format format-security fortify pic pie relro stack-protector"

    "Ubuntu 24.04"
    "-g -O2 -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer -flto=auto -ffat-lto-objects -fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security -fcf-protection -fdebug-prefix-map=/build/wavecloud=/usr/src/wavecloud -Wdate-time -D_FORTIFY_SOURCE=3"
    "-Wl,-Bsymbolic-functions -flto=auto -ffat-lto-objects -Wl,-z,relro"
    "format format-security fortify lto relro stack-protector"

    "Fedora 40"
    "-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall -Werror=format-security -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3 -Wp,-D_GLIBCXX_ASSERTIONS -@profile@=/usr/lib/rpm/redhat/redhat-hardened-cc1 -fstack-protector-strong -@profile@=/usr/lib/rpm/redhat/redhat-annobin-cc1 -m64 -march=x86-64 -mtune=generic -fasynchronous-unwind-tables -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer"
    "-Wl,-z,relro -Wl,--as-needed -Wl,-z,pack-relative-relocs -Wl,-z,now -@profile@=/usr/lib/rpm/redhat/redhat-hardened-ld -@profile@=/usr/lib/rpm/redhat/redhat-annobin-cc1 -Wl,--build-id=sha1 -@profile@=/usr/lib/rpm/redhat/redhat-package-notes"
    "format-security fortify lto now pic pie relro stack-protector"

    "Fedora 37"
    "-O2 -flto=auto -ffat-lto-objects -fexceptions -g -grecord-gcc-switches -pipe -Wall -Werror=format-security -Wp,-D_FORTIFY_SOURCE=2 -Wp,-D_GLIBCXX_ASSERTIONS -@profile@=/usr/lib/rpm/redhat/redhat-hardened-cc1 -fstack-protector-strong"
    "-Wl,-z,relro -Wl,--as-needed -Wl,-z,now -@profile@=/usr/lib/rpm/redhat/redhat-hardened-ld"
    "format-security fortify lto now pic pie relro stack-protector"

    "Fedora, clang"
    "-O2 -flto=thin -fstack-protector-strong --config=/usr/lib/rpm/redhat/redhat-hardened-clang.cfg"
    "-Wl,-z,relro -Wl,-z,now --config=/usr/lib/rpm/redhat/redhat-hardened-clang-ld.cfg"
    "lto now pic pie relro stack-protector"

    "Arch, makepkg with lto"
    "-march=x86-64 -mtune=generic -O2 -pipe -fno-plt -fexceptions -Wp,-D_FORTIFY_SOURCE=3 -Wformat -Werror=format-security -fstack-clash-protection -fcf-protection -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer -Wp,-D_GLIBCXX_ASSERTIONS -g -ffile-prefix-map=/build/wavecloud/src=/usr/src/debug/wavecloud -flto=auto"
    "-Wl,-O1 -Wl,--sort-common -Wl,--as-needed -Wl,-z,relro -Wl,-z,now -Wl,-z,pack-relative-relocs -flto=auto"
    "format format-security fortify lto now relro"

    "openSUSE Tumbleweed"
    "-O2 -Wall -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong -funwind-tables -fasynchronous-unwind-tables -fstack-clash-protection -Werror=return-type -flto=auto -g"
    "-flto=auto -Wl,--as-needed -Wl,--no-undefined -Wl,-z,now"
    "fortify lto now stack-protector"

    "position independence, compiled"
    "-fPIC -fpic -fPIE -fpie -fno-pic -fno-PIE --@profile@=/usr/share/dpkg/pie-compile.@profile@" "-" "pic"
    "position independence, linked"
    "-" "-pie -no-pie -static-pie -Wl,-pie -@profile@=/usr/share/dpkg/pie-link.@profile@" "pie"

    "stack protector" "-fstack-protector" "-" "stack-protector"
    "stack protector" "-fstack-protector-all" "-" "stack-protector"
    "stack protector" "-fstack-protector-explicit" "-" "stack-protector"
    "stack protector" "-fno-stack-protector" "-" "stack-protector"

    "format" "-Wformat=2" "-" "format"
    "format" "-Wno-format" "-" "format"
    "format" "-Werror=format" "-" "format"
    "format" "-Wformat-security" "-" "format-security"
    "format" "-Wno-error=format-security" "-" "format-security"
    "format" "-Wformat=2 -Werror=format-security" "-" "format format-security"

    "fortify" "-D_FORTIFY_SOURCE=3" "-" "fortify"
    "fortify" "-D _FORTIFY_SOURCE=1" "-" "fortify"
    "fortify" "-U_FORTIFY_SOURCE" "-" "fortify"
    "fortify" "-Wp,-D_FORTIFY_SOURCE=3" "-" "fortify"
    "fortify" "-Wp,-U_FORTIFY_SOURCE" "-" "fortify"
    "fortify" "-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3" "-" "fortify"

    "relro and now" "-" "-Wl,-z,relro,-z,now" "now relro"
    "relro and now" "-" "-Wl,-z,norelro -Wl,-z,lazy" "now relro"
    "relro and now" "-" "-Wl,-zrelro -Wl,-znow" "now relro"
    "relro and now" "-" "-z relro -z now" "now relro"
    "relro and now" "-" "-Wl,--as-needed,-z,now,-O1" "now"

    "link-time optimisation" "-fno-lto" "-" "lto"
    "link-time optimisation" "-flto" "-" "lto"
    "link-time optimisation" "-" "-flto=8" "lto"
    "link-time optimisation" "-ffat-lto-objects" "-" "lto"
    "link-time optimisation" "-fno-fat-lto-objects" "-" "lto"
    "link-time optimisation" "-flto-partition=one" "-" "lto"

    "GCC 14's -fhardened" "-fhardened" "-" "fortify now pic pie relro stack-protector"

    "a link flag among the compile flags reaches the link line" "-Wl,-z,relro -pie" "-" "pie relro"
    "a compile flag among the link flags compiles nothing"
    "-" "-fPIC -fstack-protector-strong -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2" "-"

    "flags of no kind, some of them alike"
    "-O2 -Wall -fstack-clash-protection -fcf-protection -Wformat-overflow=2 -Wformat-signedness -Wp,-D_GLIBCXX_ASSERTIONS -DWAVE_FORTIFY_SOURCE=1 -fno-plt -@profile@=/usr/lib/rpm/redhat/redhat-annobin-cc1 -fltofoo"
    "-Wl,-O1 -Wl,--as-needed -Wl,-z,pack-relative-relocs -Wl,-z,noexecstack -Wl,--build-id=sha1 -Wl,-Bsymbolic-functions"
    "-")

set(failures "")
set(count 0)
while(cases)
  list(POP_FRONT cases what compile link expected)
  foreach(flags compile link expected)
    if(${flags} STREQUAL "-")
      set(${flags} "")
    endif()
  endforeach()
  # The driver's profile option as the distributions spell it.
  string(REPLACE "@profile@" "${WAVECLOUD_GCC_PROFILE}" compile "${compile}")
  string(REPLACE "@profile@" "${WAVECLOUD_GCC_PROFILE}" link "${link}")
  separate_arguments(expected UNIX_COMMAND "${expected}")
  wavecloud_given_flag_kinds(given "${compile}" "${link}")
  if(NOT "${given}" STREQUAL "${expected}")
    string(APPEND failures "  ${what}: '${compile}' | '${link}'\n"
           "    given: ${given}\n    expected: ${expected}\n")
  endif()
  math(EXPR count "${count} + 1")
endwhile()
if(failures)
  message(FATAL_ERROR "The kinds the flags speak of are not those expected:\n${failures}")
endif()
message(STATUS "${count} sets of flags, each taken as expected")
