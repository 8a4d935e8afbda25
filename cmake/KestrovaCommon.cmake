# Flags shared by every target of the tree, and the helpers that the per-folder CMakeLists use.

add_compile_options(-Wall -Wextra -Wno-unused-parameter -fno-strict-aliasing)
add_compile_definitions(ASIO_NO_DEPRECATED ASIO_STANDALONE)

if(KESTROVA_SHARED_LIBS)
  # Every unit, programs included, is compiled position-independent so that the one precompiled header
  # fits them all.
  add_compile_options(-fPIC)
  set(KESTROVA_LIBRARY_TYPE SHARED)
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
else()
  set(KESTROVA_LIBRARY_TYPE STATIC)
endif()

if(KESTROVA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Collects the sources of a library folder: every .cpp below it.
function(kestrova_collect_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives a target the shared precompiled header (heavy third-party headers only).
function(kestrova_use_pch target)
  target_precompile_headers(${target} REUSE_FROM kestrova_pch)
endfunction()

# A test binary's own code is compiled without optimisation: it only drives the libraries, which keep
# their optimisation level (and the sanitizers' checks), while optimising the tests' templates cost two
# fifths of their compile time. The tests' precompiled header matches those flags.
function(kestrova_test_target target)
  target_compile_options(${target} PRIVATE -O0)
  target_precompile_headers(${target} REUSE_FROM kestrova_test_pch)
endfunction()

# Compiles a target's sources in batches of a few files per translation unit. Most of a test file's cost
# is generating code for the templates it shares with its neighbours (coroutine frames, JSON parsing,
# GoogleTest's machinery); one unit per batch generates that code once instead of once per file. Names at
# namespace scope, anonymous namespaces included, must therefore be unique within a target. A batch is
# rebuilt whole when one of its files changes, so a library, whose files are edited one at a time, takes
# smaller batches than a test binary. GCC reads an included .cpp as a header and would warn about every
# anonymous type a template instantiates there; those warnings say nothing about the code.
function(kestrova_unity_build target batch_size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Places an executable at the top of the build tree, where scripts and tests look for it.
function(kestrova_top_level_binary target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

# Programs allocate through jemalloc. Its size classes cost a small record or index node far less than the
# system allocator's headers and arenas, and it scales across the runtime's worker threads; the engine's
# page versions, allocated by the writing threads and freed on the reclamation thread once no reader can
# see them, cost glibc's arenas a quarter of a write's CPU in lock contention and consolidation. The
# sanitizers bring their own allocator, so their builds keep it.
function(kestrova_use_allocator target)
  if(NOT KESTROVA_SANITIZE)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
