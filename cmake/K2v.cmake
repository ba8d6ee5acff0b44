# Shared helpers for the component folders.

# k2v_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# A GoogleTest executable whose cases are discovered when CTest runs
# (not at build time, so that cross builds need no emulator while building).
# LABELS default to "unit"; "integration" marks tests that start services, and
# "realtime" those that check audio timing, which scripts/test --armhf leaves
# out because code under emulation runs far slower than real time.
function(k2v_add_test name)
  if(NOT K2V_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(labels unit)
  if(T_LABELS)
    set(labels ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()

# k2v_add_fuzzer(<name> SOURCES ... [LIBS ...] CORPUS <dir>)
# A fuzz target defining LLVMFuzzerTestOneInput. With K2V_FUZZ (clang) it links
# libFuzzer; otherwise it is an ordinary executable that runs every file named
# on its command line (directories are walked), and CTest replays the seed
# corpus and every crash input ever found (<dir>/../crashes) through it.
function(k2v_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  if(NOT K2V_TESTS AND NOT K2V_FUZZ)
    # Nothing replays them in such a tree (a package build): only `fuzzers`
    # builds them then.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  get_filename_component(F_CORPUS ${F_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(K2V_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE k2v_fuzz_driver)
  endif()
  set_property(GLOBAL APPEND PROPERTY K2V_FUZZERS ${name})
  set_property(GLOBAL APPEND PROPERTY K2V_FUZZER_CORPORA "${name}=${F_CORPUS}")
  if(K2V_TESTS AND NOT K2V_FUZZ)
    set(inputs ${F_CORPUS})
    get_filename_component(crashes ${F_CORPUS}/../crashes ABSOLUTE)
    if(EXISTS ${crashes})
      list(APPEND inputs ${crashes})
    endif()
    add_test(NAME ${name}.replay COMMAND ${name} ${inputs})
    set_tests_properties(${name}.replay PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()
