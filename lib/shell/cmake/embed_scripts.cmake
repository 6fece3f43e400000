# Turns script files into a header of C++ raw string constants, so that the
# scripts live as ordinary .js files yet need nothing at run time.
#
#   cmake -DOUTPUT=<header> -DNAMESPACE=<ns> -DSCRIPTS=<NAME=path;...> -P embed_scripts.cmake

set(delimiter "deskview_js")
set(body "")
foreach(entry IN LISTS SCRIPTS)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw string delimiter )${delimiter}\"")
  endif()
  string(APPEND body
    "inline constexpr char ${name}[] = R\"${delimiter}(${text})${delimiter}\";\n\n")
endforeach()

set(content "// Generated at build time from the shell's .js files: edit those instead.
#pragma once

namespace ${NAMESPACE} {

${body}}  // namespace ${NAMESPACE}
")
# Rewriting an unchanged header would rebuild everything that includes it.
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
