# Instrumented trees.
#
# HARBROOK_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer on every
#                    target; the first report ends the process (ASan always
#                    does, UBSan because recovery is switched off), so a test
#                    that trips one fails instead of printing and passing.
# HARBROOK_FUZZ      the same sanitizers plus libFuzzer coverage on every
#                    target, and the fuzz/ executables linked with libFuzzer's
#                    driver. Needs clang: GCC has no libFuzzer.
if(HARBROOK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HARBROOK_FUZZ needs clang (configure with CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  # RapidJSON's internal stack adds to its null pointer before its first
  # allocation (harmless, but clang reports it); RapidJSON is only compiled
  # into the JSON reader.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/core/json.cpp PROPERTIES
                              COMPILE_OPTIONS -fno-sanitize=pointer-overflow)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    add_compile_options(-include ${CMAKE_SOURCE_DIR}/fuzz/source_location_shim.h)
  endif()
  add_link_options(-fsanitize=address,undefined)
elseif(HARBROOK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis under ASan reports libstdc++'s own <regex> states as
  # maybe-uninitialized; the normal build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
