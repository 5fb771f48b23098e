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

set(word "[A-Za-z_][A-Za-z0-9_]*")
# Other names of the JSON type, wherever they are declared: "using J = nlohmann::json;",
# "using J = nlohmann::ordered_json;", "typedef nlohmann::json J;".
set(type "([A-Za-z_:]*::)?(json|ordered_json|basic_json<.*>)")
set(types "json|ordered_json|basic_json<[^>]*>|decltype[ \t]*\\([^)]*\\)")
foreach(src IN LISTS sources)
  file(STRINGS ${src} lines REGEX "(using|typedef)[ \t].*json")
  foreach(line IN LISTS lines)
    set(alias "")
    if(line MATCHES "using[ \t]+(${word})[ \t]*=[ \t]*${type}[ \t]*;")
      set(alias ${CMAKE_MATCH_1})
    elseif(line MATCHES "typedef[ \t]+${type}[ \t]+(${word})[ \t]*;")
      set(alias ${CMAKE_MATCH_3})
    endif()
    if(alias AND NOT alias MATCHES "^(json|ordered_json)$")
      string(APPEND types "|${alias}")
    endif()
  endforeach()
endforeach()

# The library's entry points that read text: parse, accept, the binary formats (named
# through the type or any other name of it), the event reader, and the literal suffix.
set(call "(^|[^A-Za-z0-9_])(${types})::(parse|accept|from_cbor|from_msgpack|from_ubjson|from_bjdata|from_bson)[ \t]*\\(")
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
  # A stream read into a JSON value ("in >> value", "operator>>(in, value)"): the names
  # this file declares with the JSON type or another name of it, then a ">>" into one.
  file(STRINGS ${src} declared REGEX "(^|[^A-Za-z0-9_])(${types})[ \t]*[&*]?[ \t]+${word}")
  set(values "")
  foreach(line IN LISTS declared)
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(${types})[ \t]*[&*]?[ \t]+${word}" decls "${line}")
    foreach(decl IN LISTS decls)
      string(REGEX REPLACE ".*[ \t&*](${word})$" "\\1" value "${decl}")
      string(APPEND values "|${value}")
    endforeach()
  endforeach()
  set(stream "operator[ \t]*>>[ \t]*\\(.*(${types})")
  if(values)
    string(SUBSTRING "${values}" 1 -1 values)
    string(APPEND stream "|>>[ \t]*(${values})([^A-Za-z0-9_]|$)|operator[ \t]*>>[ \t]*\\(.*[^A-Za-z0-9_](${values})([^A-Za-z0-9_]|$)")
  endif()
  file(STRINGS ${src} streamed REGEX "${stream}")
  foreach(line IN LISTS lines streamed)
    string(STRIP "${line}" line)
    string(APPEND found "\n  ${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "JSON text read past quor_remote::parse_json:${found}")
endif()
message(STATUS "every JSON reader goes through quor_remote/json.cpp")
