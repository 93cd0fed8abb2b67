# Run by cpack after it made the package. The package is an ar archive whose three members
# carry the mode of the files cpack wrote, which follows the umask; each is set to rw-r--r--
# (the header's 8-byte mode field, 40 bytes into each 60-byte member header), as dpkg-deb
# writes them.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${deb}" size)
  file(READ "${deb}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${deb} is not an ar archive")
  endif()
  set(mode_file "${deb}.mode")
  file(WRITE "${mode_file}" "100644  ")
  set(header 8)
  while(header LESS size)
    math(EXPR size_field "${header} + 48")
    file(READ "${deb}" member_size OFFSET ${size_field} LIMIT 10)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_field "${header} + 40")
    execute_process(COMMAND dd "of=${deb}" bs=1 seek=${mode_field} conv=notrunc status=none
                    INPUT_FILE "${mode_file}" COMMAND_ERROR_IS_FATAL ANY)
    # Members start at even offsets.
    math(EXPR header "${header} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
  file(REMOVE "${mode_file}")
endforeach()
