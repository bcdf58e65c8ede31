# Every dependency comes from Debian's packages, except DuckDB, which
# scripts/install-deps unpacks under third_party/.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# RE2, the regular-expression engine DuckDB's regexp functions use: patterns
# bound for them are checked with it (libs/text).
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

set(TARVO_THIRD_PARTY "${CMAKE_SOURCE_DIR}/third_party" CACHE PATH "unpacked third-party files")
# The DuckDB release the engine is built for and checks for at start-up. It
# is the one scripts/install-deps unpacks (its DUCKDB_VERSION): the two must
# name the same release.
set(TARVO_DUCKDB_VERSION "1.5.5" CACHE STRING "the DuckDB release the engine is built for")
file(STRINGS "${CMAKE_SOURCE_DIR}/scripts/install-deps" _deps_duckdb REGEX "^DUCKDB_VERSION=")
if(NOT _deps_duckdb STREQUAL "DUCKDB_VERSION=\"${TARVO_DUCKDB_VERSION}\"")
  message(FATAL_ERROR "TARVO_DUCKDB_VERSION is ${TARVO_DUCKDB_VERSION} but scripts/install-deps has ${_deps_duckdb}")
endif()
set(DUCKDB_ROOT "${TARVO_THIRD_PARTY}/duckdb-${TARVO_DUCKDB_VERSION}")
if(NOT EXISTS "${DUCKDB_ROOT}/lib/libduckdb.so")
  message(FATAL_ERROR "DuckDB is missing: run scripts/install-deps")
endif()
add_library(duckdb_c SHARED IMPORTED GLOBAL)
set_target_properties(duckdb_c PROPERTIES
  IMPORTED_LOCATION "${DUCKDB_ROOT}/lib/libduckdb.so"
  IMPORTED_NO_SONAME ON
  INTERFACE_INCLUDE_DIRECTORIES "${DUCKDB_ROOT}/include")

# Asio and Beast are header-only; this target carries their settings.
add_library(tarvo_asio INTERFACE)
target_link_libraries(tarvo_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(tarvo_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# The phone-number library: Debian's runtime, the headers scripts/install-deps
# unpacked (its PHONENUMBER_VERSION), protobuf and absl from their -dev
# packages. It is found by its versioned file name, as no -dev package is
# installed to give the unversioned link.
file(STRINGS "${CMAKE_SOURCE_DIR}/scripts/install-deps" _deps_phone REGEX "^PHONENUMBER_VERSION=")
string(REGEX REPLACE "^PHONENUMBER_VERSION=\"([0-9.]+).*$" "\\1" TARVO_PHONENUMBER_VERSION "${_deps_phone}")
set(PHONENUMBER_ROOT "${TARVO_THIRD_PARTY}/libphonenumber-${TARVO_PHONENUMBER_VERSION}")
find_library(PHONENUMBER_LIBRARY NAMES libphonenumber.so.8 phonenumber REQUIRED)
if(NOT EXISTS "${PHONENUMBER_ROOT}/include/phonenumbers/phonenumberutil.h")
  message(FATAL_ERROR "The phone-number library's headers are missing: run scripts/install-deps")
endif()
find_package(Protobuf REQUIRED)
add_library(phonenumber_c SHARED IMPORTED GLOBAL)
set_target_properties(phonenumber_c PROPERTIES
  IMPORTED_LOCATION "${PHONENUMBER_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${PHONENUMBER_ROOT}/include"
  INTERFACE_LINK_LIBRARIES protobuf::libprotobuf)
