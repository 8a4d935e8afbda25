# Fails when code outside the engine includes an engine header that is not one of its public headers, so
# the server keeps to the engine's surface and the engine's insides can change without rebuilding it.
# Run by the test engine_surface: cmake -DSOURCE_DIR=<top> -DPUBLIC_HEADERS=db.hpp,tree.hpp,... -P <this file>.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" PUBLIC_HEADERS "${PUBLIC_HEADERS}")
foreach(folder src kestrova_external_utils)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.hpp)
  list(APPEND sources ${files})
endforeach()

set(offences "")
foreach(file ${sources})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]vask/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]vask/([^\">]+)[\">].*$" "\\1" header "${line}")
    if(NOT header IN_LIST PUBLIC_HEADERS)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      list(APPEND offences "${shown}: vask/${header}")
    endif()
  endforeach()
endforeach()

if(offences)
  list(JOIN offences "\n  " listed)
  list(JOIN PUBLIC_HEADERS " " allowed)
  message(FATAL_ERROR "engine headers that are internal to vask, included from outside it:\n  ${listed}\n"
                      "Outside the engine include only: ${allowed}")
endif()
