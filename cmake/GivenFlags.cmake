# The kinds of flag the tree adds of its own, and the spellings by which the flags given to a
# build already say something of a kind: the distributions' own (Debian and Ubuntu through
# dpkg-buildflags, Fedora's and openSUSE's rpm macros, Arch's makepkg) and their opposites. A
# kind the given flags speak of is theirs to decide.
#
# Each row: the kind, the flags it is looked for in, and a pattern matched against them with a
# space at either end. "compile" is the compile flags; "all" adds the link flags, for a kind
# that also concerns the link (a compile flag reaches the link line too).
# GCC's option that hands its driver a profile file (as -OPTION=FILE); dpkg's profiles end in
# the option's name too. Kept in one variable, so that the patterns below and the test name it
# alike.
string(CONCAT WAVECLOUD_GCC_PROFILE "s" "pecs")
set(WAVECLOUD_FLAG_KINDS
    # kind            in      pattern
    pic               compile " -f(no-)?(pic|PIC|pie|PIE) "
    pie               all     "[ ,]-?-(no-|static-)?pie[ ,]"
    # The GCC profiles of dpkg (pie-compile, no-pie-link, ...) and of Fedora
    # (redhat-hardened-cc1 and -ld), and Fedora's clang configurations.
    pic               compile " --?${WAVECLOUD_GCC_PROFILE}=[^ ]*(pie-compile\\.${WAVECLOUD_GCC_PROFILE}|redhat-hardened-cc1) "
    pic               compile " --config=[^ ]*redhat-hardened-clang\\.cfg "
    pie               all     " --?${WAVECLOUD_GCC_PROFILE}=[^ ]*(pie-link\\.${WAVECLOUD_GCC_PROFILE}|redhat-hardened-ld) "
    pie               all     " --config=[^ ]*redhat-hardened-clang-ld\\.cfg "
    stack-protector   compile " -f(no-)?stack-protector(-all|-strong|-explicit)? "
    format            compile " -W(no-)?(error=)?format(=[0-9]+)? "
    format-security   compile " -W(no-)?(error=)?format-security "
    # -D_FORTIFY_SOURCE=2, -U_FORTIFY_SOURCE, -D _FORTIFY_SOURCE, -Wp,-D_FORTIFY_SOURCE=3,
    # -Wp,-U_FORTIFY_SOURCE,-D_FORTIFY_SOURCE=3
    fortify           compile "[ ,]-[DU] *_FORTIFY_SOURCE[= ,]"
    # -Wl,-z,relro, -Wl,-z,relro,-z,now, -Wl,-zrelro, -z relro
    relro             all     "[ ,]-z[ ,]?(no)?relro[ ,]"
    now               all     "[ ,]-z[ ,]?(now|lazy)[ ,]"
    # GCC 14's one switch for all of these.
    pic               compile " -fhardened "
    pie               all     " -fhardened "
    stack-protector   compile " -fhardened "
    fortify           compile " -fhardened "
    relro             all     " -fhardened "
    now               all     " -fhardened "
    # -flto, -flto=auto, -flto=N, -fno-lto, -ffat-lto-objects, -flto-partition=...
    lto               all     " -f(no-)?(fat-)?lto[-= ]")

# Sets OUT to the kinds, sorted and each once, that COMPILE_FLAGS (the compile flags given to
# the build) or LINK_FLAGS (the link flags) already say something of.
function(wavecloud_given_flag_kinds out compile_flags link_flags)
  string(REGEX REPLACE "[ \t\n]+" " " compile " ${compile_flags} ")
  string(REGEX REPLACE "[ \t\n]+" " " all " ${compile_flags} ${link_flags} ")
  set(given "")
  set(rows ${WAVECLOUD_FLAG_KINDS})
  while(rows)
    list(POP_FRONT rows kind scope pattern)
    if(${scope} MATCHES "${pattern}" AND NOT kind IN_LIST given)
      list(APPEND given ${kind})
    endif()
  endwhile()
  list(SORT given)
  set(${out} ${given} PARENT_SCOPE)
endfunction()
