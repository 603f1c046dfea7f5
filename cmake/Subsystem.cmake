# harbrook_subsystem(<name> DEPS <targets...>)
# Declares the library harbrook_<name> from every .cpp under src/<name>.
# A subsystem without sources yet is an interface library so that dependants link.
function(harbrook_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(target harbrook_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(TARGET harbrook_pch)
      target_precompile_headers(${target} REUSE_FROM harbrook_pch)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# harbrook_test_code(<target>)
# Test suites, their helpers and the simulator are compiled with less
# optimisation than the program: their speed matters little, their compile
# time a lot. The program's own code, which they link, keeps its flags.
function(harbrook_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# harbrook_test_suite(<name> [NEEDS_BINARY] DEPS <targets...>)
# One GoogleTest executable per subsystem from tests/<name>/*_test.cpp.
function(harbrook_test_suite name)
  cmake_parse_arguments(ARG "NEEDS_BINARY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(target ${name}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} harbrook_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
  harbrook_test_code(${target})
  if(TARGET harbrook_pch)
    target_precompile_headers(${target} REUSE_FROM harbrook_pch)
  endif()
  # The executable's path is spelled out rather than taken from the target so
  # that a test binary does not wait for the whole program to build; suites that
  # run the program declare that with NEEDS_BINARY.
  if(ARG_NEEDS_BINARY)
    add_dependencies(${target} Harbrook)
  endif()
  # The separator is escaped because discovery passes properties on as a list.
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "HARBROOK_BINARY=${CMAKE_BINARY_DIR}/Harbrook\\;HARBROOK_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
