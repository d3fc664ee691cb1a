# Whole-program tests written as Python unittest classes, one ctest test per class, found in the
# script itself: every top-level `class X(...)` with a `def test_...` method of its own. A class
# added to a script becomes a test at the next build (the script is a configure dependency).
#
#   kv52_add_python_tests(NAME <prefix> SCRIPT <file.py> [ARGS <arg>...] [TIMEOUT <s>]
#                         [SKIP <class>...] [IF <condition>...])
#
# registers <prefix>.<class>, running `python3 <file.py> <arg>... <class>`. SKIP names classes
# not run in this build (say why next to the call); IF is a condition as if() takes it (e.g.
# `IF TARGET kv52-sim`): when false, no test of the script is registered in this build.
# Every script and class is written to <build>/python_tests.txt, which the test
# kv52_python_tests_registered holds against every unittest class under tests/ and bench/.

# Debian's own python3: the one that sees the modules apt installs (pymodbus, serial); another
# python3 first on the PATH (pyenv, a virtual environment) may not have them. A cross build runs
# no Python tests.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(KV52_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT KV52_PYTHON3)
    find_program(KV52_PYTHON3 python3 REQUIRED)
  endif()
endif()
set(KV52_PYTHON_TESTS_LIST ${CMAKE_BINARY_DIR}/python_tests.txt CACHE INTERNAL
    "Every Python test script and class, as kv52_add_python_tests registered them")
file(WRITE ${KV52_PYTHON_TESTS_LIST} "")

function(kv52_add_python_tests)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;SCRIPT;TIMEOUT" "ARGS;SKIP;IF")
  if(NOT ARG_NAME OR NOT ARG_SCRIPT)
    message(FATAL_ERROR "kv52_add_python_tests needs NAME and SCRIPT")
  endif()
  get_filename_component(script ${ARG_SCRIPT} ABSOLUTE)
  if(ARG_IF AND NOT (${ARG_IF}))
    file(APPEND ${KV52_PYTHON_TESTS_LIST} "${script}\t*\tnot in this build\n")
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(STRINGS ${script} lines REGEX "^(class [A-Za-z_][A-Za-z0-9_]*|    def test_)")
  set(classes)
  set(current)
  foreach(line IN LISTS lines)
    if(line MATCHES "^class ([A-Za-z_][A-Za-z0-9_]*)")
      set(current ${CMAKE_MATCH_1})
    elseif(current AND NOT current IN_LIST classes)
      list(APPEND classes ${current})
    endif()
  endforeach()
  if(NOT classes)
    message(FATAL_ERROR "${script}: no class with a test_ method")
  endif()
  foreach(skipped IN LISTS ARG_SKIP)
    if(NOT skipped IN_LIST classes)
      message(FATAL_ERROR "${script}: SKIP ${skipped} names no test class of the script")
    endif()
  endforeach()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  foreach(cls IN LISTS classes)
    if(cls IN_LIST ARG_SKIP)
      file(APPEND ${KV52_PYTHON_TESTS_LIST} "${script}\t${cls}\tskipped\n")
      continue()
    endif()
    add_test(NAME ${ARG_NAME}.${cls} COMMAND ${KV52_PYTHON3} ${script} ${ARG_ARGS} ${cls})
    set_tests_properties(${ARG_NAME}.${cls} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    file(APPEND ${KV52_PYTHON_TESTS_LIST} "${script}\t${cls}\tregistered\n")
  endforeach()
endfunction()
