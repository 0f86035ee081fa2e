# Every third-party library comes from the distribution; see scripts/install-deps.sh.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

if(QUORVANE_BUILD_TESTS AND NOT QUORVANE_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if((QUORVANE_BUILD_BENCH OR QUORVANE_BUILD_TESTS) AND NOT QUORVANE_FUZZ)
  find_package(benchmark REQUIRED)
endif()
