# Fuzz targets for every parser of outside input (tests/fuzz/fuzz_*.cpp). Always built: one
# replay program per target that runs the target's seed corpus (and any crash reproducer kept
# there) under CTest, in seconds. With clang and -DVEXA_FUZZ=ON also the libFuzzer programs
# fuzz_<target>; the whole build is then instrumented (see the top CMakeLists.txt).
#   fuzz_<target> -max_total_time=120 tests/fuzz/corpus/<target>
set(VEXA_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
set(VEXA_FUZZ_LIBS_json_files vexa_core vexa_i18n)
set(VEXA_FUZZ_LIBS_image_cache vexa_core)
set(VEXA_FUZZ_LIBS_versions vexa_core)
set(VEXA_FUZZ_LIBS_device vexa_core vexa_hid_emulator)
foreach(target json_files image_cache versions device)
    add_executable(replay_${target} ${VEXA_FUZZ_DIR}/fuzz_${target}.cpp
                   ${VEXA_FUZZ_DIR}/replay_main.cpp)
    target_include_directories(replay_${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(replay_${target} PRIVATE ${VEXA_FUZZ_LIBS_${target}})
    add_test(NAME fuzz_replay_${target}
             COMMAND replay_${target} ${VEXA_FUZZ_DIR}/corpus/${target})
    set_tests_properties(fuzz_replay_${target} PROPERTIES TIMEOUT 60
                         ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    if(VEXA_FUZZ)
        add_executable(fuzz_${target} ${VEXA_FUZZ_DIR}/fuzz_${target}.cpp)
        target_include_directories(fuzz_${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
        target_link_libraries(fuzz_${target} PRIVATE ${VEXA_FUZZ_LIBS_${target}})
        target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
    endif()
endforeach()
