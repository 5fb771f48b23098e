# Run as a test: only lib/quor_remote/json.cpp may call the JSON library's parser.
# Every other reader of JSON text goes through quor_remote::parse_json or
# quor_remote::read_json_events, which refuse NUL bytes, bound the nesting and read
# lone surrogate escapes; a direct call would bypass all three. Tests and test helpers
# may read their own fixtures as they like.
#
#   cmake -DROOT=<source dir> -P one_json_reader.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
file(GLOB_RECURSE sources LIST_DIRECTORIES false
     ${ROOT}/app/*.cpp ${ROOT}/app/*.hpp ${ROOT}/lib/*.cpp ${ROOT}/lib/*.hpp)
# The library's entry points that read text: parse, the event reader, accept, the
# binary formats, and the literal suffix.
set(call "(json|basic_json<[^>]*>)::(parse|accept|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)[ \t]*\\(")
set(sax "sax_parse[ \t]*\\(")
set(literal "\"_json")
set(found "")
foreach(src IN LISTS sources)
  file(RELATIVE_PATH rel ${ROOT} ${src})
  get_filename_component(name ${src} NAME)
  if(rel STREQUAL "lib/quor_remote/json.cpp" OR name MATCHES "test")
    continue()
  endif()
  file(STRINGS ${src} lines REGEX "${call}|${sax}|${literal}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "JSON text read past quor_remote::parse_json:${found}")
endif()
message(STATUS "every JSON reader goes through quor_remote/json.cpp")
