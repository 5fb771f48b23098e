# Which builds stop on a compiler warning. The test build of `make test` does (it is
# where the pinned compiler checks the code); the optimised builds of `make run` and
# `make bench` do not, since another compiler version warns about other things, unless
# QUOR_WERROR=ON asks for it. Each case configures a scratch tree with the cmake line
# that its make target runs and reads the compile flags back.
# Run with: cmake -DROOT=<source folder> -DWORK=<scratch folder> -P warning_gate_test.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT OR NOT WORK)
  message(FATAL_ERROR "ROOT and WORK must be given")
endif()
file(REMOVE_RECURSE ${WORK})

# make target | make variables | whether warnings stop the build
set(cases
  "test||ON"
  "test|QUOR_WERROR=OFF|OFF"
  "run||OFF"
  "run|QUOR_WERROR=ON|ON"
  "bench||OFF"
  "bench|QUOR_WERROR=ON|ON")
set(failures "")
set(n 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 target)
  list(GET parts 1 vars)
  list(GET parts 2 want)
  string(STRIP "make ${target} ${vars}" label)
  math(EXPR n "${n} + 1")
  # Without what a make around this test (make test QUOR_WERROR=OFF) hands down.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKEOVERRIDES
                          --unset=MAKELEVEL --unset=QUOR_WERROR
                          make --no-print-directory -s -n -C ${ROOT} ${target} ${vars}
                  OUTPUT_VARIABLE recipe RESULT_VARIABLE rc)
  string(REGEX MATCH "cmake -S [^\n]*" line "${recipe}")
  if(NOT rc EQUAL 0 OR NOT line)
    list(APPEND failures "${label}: no cmake line in its recipe")
    continue()
  endif()
  set(tree ${WORK}/${n})
  string(REGEX REPLACE " -B [^ ]+" " -B ${tree}" line "${line}")
  separate_arguments(command UNIX_COMMAND "${line}")
  execute_process(COMMAND ${command} WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(APPEND failures "${label}: configuring failed: ${err}")
    continue()
  endif()
  file(READ ${tree}/build.ninja ninja)
  if(ninja MATCHES "[ \t]-Werror[ \t\n]")
    set(got ON)
  else()
    set(got OFF)
  endif()
  if(NOT got STREQUAL want)
    list(APPEND failures "${label}: -Werror ${got}, expected ${want}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
