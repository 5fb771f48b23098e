# Run as a test: the check that only the one JSON reader parses JSON finds every way of
# reading JSON text with the library (each tree under testdata/one_json_reader/caught
# must be refused) and nothing else (each tree under .../clean must pass).
#
#   cmake -DCMAKE_COMMAND=<cmake> -P one_json_reader_test.cmake
cmake_minimum_required(VERSION 3.25)
set(here ${CMAKE_CURRENT_LIST_DIR})
set(failures "")
foreach(kind caught clean)
  file(GLOB cases LIST_DIRECTORIES true ${here}/testdata/one_json_reader/${kind}/*)
  foreach(root IN LISTS cases)
    get_filename_component(name ${root} NAME)
    execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${here}/one_json_reader.cmake
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(kind STREQUAL "caught" AND status EQUAL 0)
      string(APPEND failures "\n  ${kind}/${name}: not refused")
    elseif(kind STREQUAL "clean" AND NOT status EQUAL 0)
      string(APPEND failures "\n  ${kind}/${name}: refused:\n${out}")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "the JSON reader check is wrong:${failures}")
endif()
message(STATUS "the JSON reader check finds every direct reading and nothing else")
