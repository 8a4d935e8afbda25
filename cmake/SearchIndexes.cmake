# The two search engines behind semantic search: Xapian (Debian) for the keyword indexes, and the
# header-only usearch for the vector indexes, which scripts/install-deps fetches into KESTROVA_DEPS_DIR.

pkg_check_modules(XAPIAN REQUIRED IMPORTED_TARGET xapian-core)

set(KESTROVA_USEARCH_VERSION 2.25.3)
find_path(USEARCH_INCLUDE_DIR usearch/index_dense.hpp
  PATHS ${KESTROVA_DEPS_DIR}/usearch-${KESTROVA_USEARCH_VERSION}/include NO_DEFAULT_PATH)
if(NOT USEARCH_INCLUDE_DIR)
  message(FATAL_ERROR "usearch headers not found in ${KESTROVA_DEPS_DIR}: run scripts/install-deps")
endif()
