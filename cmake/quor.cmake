# Helpers shared by the modules' CMakeLists.txt files.
#
# quor_module(NAME DEPS <targets...>)
#   A static library quor_<NAME>... from every .cpp in the folder except *_test.cpp,
#   and one test program <NAME>_test from the *_test.cpp files, run from the
#   module's folder so that tests find testdata/ beside them.
# quor_fuzz(NAME LIBS <targets...>)
#   fuzz/<NAME>.cpp defines LLVMFuzzerTestOneInput. In the fuzz build it becomes a
#   libFuzzer program; in the test build it is linked with a plain main() that
#   replays the seed corpus fuzz/corpus/<NAME>/ as a test.
# quor_bench(NAME LIBS <targets...>)
#   bench/<NAME>.cpp, a Google Benchmark program, built only with QUOR_BENCH.

set(QUOR_ROOT ${CMAKE_SOURCE_DIR})

function(quor_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${QUOR_ROOT}/lib)
  target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  if(tests AND NOT QUOR_FUZZ)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${name} COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

function(quor_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(src ${QUOR_ROOT}/fuzz/${name}.cpp)
  if(QUOR_FUZZ)
    add_executable(${name}_fuzz ${src})
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    add_executable(${name}_replay ${src} ${QUOR_ROOT}/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay ${QUOR_ROOT}/fuzz/corpus/${name})
  endif()
endfunction()

function(quor_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  if(QUOR_BENCH)
    add_executable(${name}_bench ${QUOR_ROOT}/bench/${name}.cpp)
    target_link_libraries(${name}_bench PRIVATE ${B_LIBS} benchmark::benchmark)
    target_compile_definitions(${name}_bench PRIVATE QUOR_ROOT="${QUOR_ROOT}")
    set_target_properties(${name}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  endif()
endfunction()
