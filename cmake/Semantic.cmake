# What semantic search needs beyond the Debian packages: the onnxruntime headers and the pinned SHA-256s
# of the runtime library and the shipped models, all installed by scripts/install-deps under
# KESTROVA_DEPS_DIR. The library itself is loaded at run time, after its digest has been checked.

set(KESTROVA_ONNXRUNTIME_VERSION 1.31.1)
set(ONNXRUNTIME_INCLUDE_DIR ${KESTROVA_DEPS_DIR}/onnxruntime-${KESTROVA_ONNXRUNTIME_VERSION}/include)
if(NOT EXISTS ${ONNXRUNTIME_INCLUDE_DIR}/onnxruntime_c_api.h)
  message(FATAL_ERROR "onnxruntime headers not found in ${ONNXRUNTIME_INCLUDE_DIR}: run scripts/install-deps")
endif()

pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)

# The pins, one "<sha256>  <path under KESTROVA_DEPS_DIR>" line each, become a table in a generated header.
set(pins_file ${CMAKE_SOURCE_DIR}/scripts/deps/semantic.sha256)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pins_file})
file(STRINGS ${pins_file} pin_lines REGEX "^[0-9a-f]+  ")
set(KESTROVA_PIN_ROWS "")
foreach(line ${pin_lines})
  string(REGEX REPLACE "^([0-9a-f]+)  (.*)$" "    {\"\\2\", \"\\1\"},\n" row "${line}")
  string(APPEND KESTROVA_PIN_ROWS "${row}")
endforeach()
set(generated_dir ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/semantic_pins.hpp.in ${generated_dir}/semantic_pins.hpp @ONLY)

# Only the few sources that include these headers get the directories, so the rest of the tree keeps its
# compile commands (and its compiler cache) whatever is installed.
set(KESTROVA_SEMANTIC_INCLUDE_DIRS ${ONNXRUNTIME_INCLUDE_DIR} ${generated_dir})
function(kestrova_use_semantic_headers)
  set_property(SOURCE ${ARGN} APPEND PROPERTY INCLUDE_DIRECTORIES ${KESTROVA_SEMANTIC_INCLUDE_DIRS})
endfunction()

add_library(kestrova_semantic_deps INTERFACE)
target_link_libraries(kestrova_semantic_deps INTERFACE PkgConfig::ICU PkgConfig::SENTENCEPIECE ${CMAKE_DL_LIBS})
