# kivo_add_fuzz(<name> SOURCES ... [LIBS ...] [DICT <file>])
#
# One libFuzzer target per parser of outside input. Its source defines
# LLVMFuzzerTestOneInput (and optionally LLVMFuzzerInitialize); its seed corpus,
# with the reproducer of every fault found, lives in tests/fuzz/corpus/<name>/.
# - In the fuzz preset (KIVO_FUZZ, clang) it builds fuzz_<name>, a libFuzzer
#   program, and lists it in ${CMAKE_BINARY_DIR}/fuzz-targets.txt
#   ("name<TAB>program<TAB>corpus<TAB>dict") for scripts/fuzz.sh and CI.
# - In every other build it builds fuzz_replay_<name> with a small replay main
#   and registers the test Fuzz.<name>, which runs every corpus file through
#   the target (under the emulator in the cross build).
set(KIVO_FUZZ_CORPUS_ROOT ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus)

function(kivo_add_fuzz name)
  cmake_parse_arguments(F "" "DICT" "SOURCES;LIBS" ${ARGN})
  set(corpus ${KIVO_FUZZ_CORPUS_ROOT}/${name})
  set(dict "")
  if(F_DICT)
    set(dict ${PROJECT_SOURCE_DIR}/tests/fuzz/${F_DICT})
  endif()
  if(KIVO_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
    target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt
      "${name}\t${CMAKE_CURRENT_BINARY_DIR}/fuzz_${name}\t${corpus}\t${dict}\n")
  else()
    add_executable(fuzz_replay_${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(fuzz_replay_${name} PRIVATE ${F_LIBS})
    target_include_directories(fuzz_replay_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_test(NAME Fuzz.${name} COMMAND fuzz_replay_${name} ${corpus})
    set(timeout 120)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      set(timeout 480)
    endif()
    set_tests_properties(Fuzz.${name} PROPERTIES LABELS unit TIMEOUT ${timeout})
  endif()
endfunction()
