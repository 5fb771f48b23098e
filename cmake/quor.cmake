# Helpers shared by the modules' CMakeLists.txt files.
#
# quor_module(NAME DEPS <targets...>)
#   A static library quor_<NAME>... from every .cpp in the folder except *_test.cpp,
#   and one test program <NAME>_test from the *_test.cpp files, run from the
#   module's folder so that tests find testdata/ beside them.
# Fuzz targets (fuzz/<name>.cpp, defining LLVMFuzzerTestOneInput) and benchmarks
# (bench/<name>.cpp) are found by name and linked against every module library; see
# quor_fuzz_and_bench() below. A fuzz target's seed corpus is fuzz/corpus/<name>/.

set(QUOR_ROOT ${CMAKE_SOURCE_DIR})

function(quor_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set_property(GLOBAL APPEND PROPERTY QUOR_MODULES ${name})
  if(NOT srcs)
    # Headers only, so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${QUOR_ROOT}/lib)
    target_link_libraries(${name} INTERFACE ${M_DEPS} Threads::Threads)
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${QUOR_ROOT}/lib)
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  endif()
  if(tests AND QUOR_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} GTest::gtest GTest::gtest_main GTest::gmock)
    add_test(NAME ${name} COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

function(quor_fuzz_and_bench)
  get_property(mods GLOBAL PROPERTY QUOR_MODULES)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${QUOR_ROOT}/fuzz/*.cpp)
  list(REMOVE_ITEM fuzzers ${QUOR_ROOT}/fuzz/replay_main.cpp)
  if(fuzzers AND QUOR_TESTS)
    # One main() for every replay program, compiled once.
    add_library(quor_replay_main OBJECT ${QUOR_ROOT}/fuzz/replay_main.cpp)
  endif()
  foreach(src IN LISTS fuzzers)
    get_filename_component(name ${src} NAME_WE)
    if(QUOR_FUZZ)
      # libFuzzer program; run by `make fuzz`.
      add_executable(${name}_fuzz ${src})
      target_link_libraries(${name}_fuzz PRIVATE ${mods})
      target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
      set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    elseif(NOT QUOR_BENCH AND NOT QUOR_NO_TESTS)
      # The same source with a plain main() that replays the seed corpus as a test.
      add_executable(${name}_replay ${src} $<TARGET_OBJECTS:quor_replay_main>)
      target_link_libraries(${name}_replay PRIVATE ${mods})
      set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay ${QUOR_ROOT}/fuzz/corpus/${name})
    endif()
  endforeach()
  if(QUOR_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${QUOR_ROOT}/bench/*.cpp)
    foreach(src IN LISTS benches)
      get_filename_component(name ${src} NAME_WE)
      if(TARGET ${name}_bench)
        continue()  # defined by its module (it needs more than the module libraries)
      endif()
      add_executable(${name}_bench ${src})
      target_link_libraries(${name}_bench PRIVATE ${mods} benchmark::benchmark)
      target_compile_definitions(${name}_bench PRIVATE QUOR_ROOT="${QUOR_ROOT}")
      set_target_properties(${name}_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    endforeach()
  endif()
endfunction()
