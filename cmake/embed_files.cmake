# Turns text files into string constants of a C++ source at build time, byte for
# byte (every byte as a \x escape, so no content can end the literal):
#   cmake -DOUT=file.cpp -DHEADER=name.hpp -DNAMESPACE=ns -DFILES="name=path;..." [-DINLINED="name;..."]
#         -P embed_files.cmake
# The files named in INLINED go into script and style elements of a page, so
# none of them may contain a text that closes such an element.
cmake_minimum_required(VERSION 3.25)

set(body "")
foreach(entry IN LISTS FILES)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "embed_files: '${path}' does not exist")
  endif()
  if(name IN_LIST INLINED)
    file(READ "${path}" text)
    string(TOLOWER "${text}" lower)
    foreach(closer "</script" "</style")
      string(FIND "${lower}" "${closer}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "embed_files: '${path}' contains ${closer}, which would end its element in the page")
      endif()
    endforeach()
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "// ${path}\nconst std::string_view ${name}{\"${escaped}\", ${size}};\n")
endforeach()

set(content "// Generated at build time by cmake/embed_files.cmake; edit the files named below instead.\n#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n${body}}  // namespace ${NAMESPACE}\n")
# Rewrite only on change, so an unchanged page does not recompile its users.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
