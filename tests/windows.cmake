# The tests of the Windows build, run under wine (tests/windows/wine_run.sh; CTest starts every
# test program through it): the device link and the operations against the emulator linked in,
# and, run by scripts/test on the portable folder, the real programs against the stand-in
# hidapi.dll and the Linux build's local cloud (tests/windows/programs_under_wine.sh).
set(VEXA_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/windows/wine_run.sh)
set(VEXA_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(VEXA_WINE_HOMES ${CMAKE_BINARY_DIR}/test-homes)
enable_testing()

# wine's own prefix, made once for all the tests (wineboot --init).
add_test(NAME wine_prefix COMMAND bash ${VEXA_WINE_RUN} --prefix ${VEXA_WINE_PREFIX})
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP vexa_wine TIMEOUT 180)

foreach(name tst_hid_protocol tst_vexa_device tst_device_ops tst_block1_safety)
    add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
    target_link_libraries(${name} PRIVATE Qt6::Test vexa_core vexa_hid_emulator)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    add_test(NAME ${name} COMMAND bash ${VEXA_WINE_RUN} --qtest ${VEXA_WINE_PREFIX}
                                  ${VEXA_WINE_HOMES}/${name} $<TARGET_FILE:${name}>)
    # Each test keeps its files in a home folder of its own (VEXA_HOME, made by the test), not in
    # the prefix's profile, and its adapters' lock files there too (VEXA_LOCK_DIR).
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED vexa_wine TIMEOUT 300
                         ENVIRONMENT "VEXA_WIN_TOOLCHAIN_ROOT=${VEXA_WIN_TOOLCHAIN_ROOT}")
endforeach()
