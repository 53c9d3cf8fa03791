# Checks that the library's folders use each other in one direction only:
#   effect/ -> noise/ -> harkd/ -> platform/
# A file of one folder may include headers of its own folder and of the
# folders after it, never of one before it, and nothing outside the library
# (host/, tests/, ...). Headers in angle brackets are the system's.
# Usage: cmake -DROOT=<source tree> -P check_layers.cmake
set(layers effect noise harkd platform)
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(failures "")
set(checked 0)
foreach(layer ${layers})
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  list(FIND layers ${layer} own)
  foreach(file ${files})
    math(EXPR checked "${checked} + 1")
    file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      string(REGEX MATCH "^[^/]+/" folder "${header}")
      string(REGEX REPLACE "/$" "" folder "${folder}")
      list(FIND layers "${folder}" used)
      if(used LESS 0)
        string(APPEND failures "  ${file} includes ${header}, which is not part of the library\n")
      elseif(used LESS own)
        string(APPEND failures "  ${file} includes ${header}: ${layer}/ may not use ${folder}/\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no source files of the library under ${ROOT}")
endif()
if(failures)
  message(FATAL_ERROR "includes against the direction effect/ -> noise/ -> harkd/ -> platform/:\n${failures}")
endif()
message(STATUS "${checked} files of the library include in one direction")
