# The labels test (labels_test.cmake, run by CTEST) on small build trees of its own under WORK,
# each of a well-labelled test and a planted one: it passes only where the planted test carries
# exactly one known label, and names the planted test under what is wrong with it. Run with
# cmake -P.
cmake_minimum_required(VERSION 3.25)
set(known "nodisplay|xvfb|wm|package")

# Each case: what it is, the planted test's labels, separated by spaces ("-" for none, "absent"
# for no planted test and no other either), and a pattern of what the test prints of it ("-"
# for a pass).
set(cases
    "exactly one known label" "xvfb" "-"
    "two known labels" "nodisplay xvfb" "(^|\n)planted: more than one label \\(nodisplay, xvfb\\)\n"
    "no label" "-" "(^|\n)planted: no label\n"
    "an unknown label" "display" "(^|\n)planted: a label other than those known \\(display\\)\n"
    "a known and an unknown label" "wm slow" "(^|\n)planted: more than one label \\(slow, wm\\)\n"
    "no tests at all" "absent" "ctest listed no tests")

set(failures "")
set(count 0)
while(cases)
  list(POP_FRONT cases what labels expected)
  string(REPLACE " " ";" labels "${labels}")
  math(EXPR count "${count} + 1")
  set(tree "${WORK}/case${count}")
  file(REMOVE_RECURSE "${tree}")
  if(labels STREQUAL "absent")
    file(WRITE "${tree}/CTestTestfile.cmake" "")
  else()
    file(WRITE "${tree}/CTestTestfile.cmake"
         "add_test(well_labelled \"${CMAKE_COMMAND}\" -E true)\n"
         "set_tests_properties(well_labelled PROPERTIES LABELS nodisplay)\n"
         "add_test(planted \"${CMAKE_COMMAND}\" -E true)\n")
    if(NOT labels STREQUAL "-")
      file(APPEND "${tree}/CTestTestfile.cmake"
           "set_tests_properties(planted PROPERTIES LABELS \"${labels}\")\n")
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DCTEST=${CTEST} -DBUILD=${tree}
                          "-DKNOWN_LABELS=${known}" -P "${LABELS_TEST}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "-")
    if(NOT result EQUAL 0)
      string(APPEND failures "  ${what}: failed:\n${output}\n")
    endif()
  elseif(result EQUAL 0 OR NOT output MATCHES "${expected}")
    string(APPEND failures "  ${what}: exit ${result}, not '${expected}':\n${output}\n")
  endif()
endwhile()
file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "The labels test judged these wrongly:\n${failures}")
endif()
message(STATUS "the labels test judged ${count} build trees rightly")
