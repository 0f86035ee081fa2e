# Warnings are errors on our own code only; third-party headers come in as SYSTEM.
add_library(quorvane_warnings INTERFACE)
target_compile_options(quorvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  # g++ 12 misreports the frame allocator of Asio coroutines at -O2.
  -Wno-mismatched-new-delete)

# quorvane_module(<name> DIRS <dir>... [DEPS <target>...])
# Builds library quorvane_<name> from the sources in DIRS and, when any
# *_test.cpp exists, one test binary whose CTest names start with "<name>.".
function(quorvane_module name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(file IN LISTS dir_sources)
      if(file MATCHES "_test\\.cpp$")
        list(APPEND tests ${file})
      elseif(NOT file MATCHES "_testkit\\.cpp$")
        list(APPEND sources ${file})
      endif()
    endforeach()
  endforeach()
  set(target quorvane_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE quorvane_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(tests AND QUORVANE_BUILD_TESTS AND NOT QUORVANE_FUZZ)
    set(test_target ${target}_tests)
    file(GLOB kits CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/testkit/*.cpp)
    add_executable(${test_target} ${tests} ${kits})
    target_link_libraries(${test_target} PRIVATE ${target} quorvane_warnings GTest::gtest GTest::gtest_main GTest::gmock)
    target_include_directories(${test_target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    # Tests find their data files from here; __FILE__ is relative under ccache.
    target_compile_definitions(${test_target} PRIVATE QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}/src")
    gtest_discover_tests(${test_target} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QUORVANE_TEST=1")
  endif()
endfunction()
