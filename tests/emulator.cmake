# The device emulator's own tests. Its libraries (vexa_hid_emulator for the test executables,
# vexa_hid_preload for LD_PRELOAD) are defined in tests/emulator/CMakeLists.txt.

# The self-test drives the emulator through hidapi alone; vexa_core only backs the device tests'
# shared helpers (support/device_fixture.h).
vexa_add_qtest(NAME tst_emulator SOURCES tst_emulator.cpp LIBS vexa_core vexa_hid_emulator)

# A small program built like the application (vexa_core over the real libhidapi); the test
# runs it under LD_PRELOAD to see the preload library stand in for the device.
add_executable(preload_probe preload_probe.cpp)
target_link_libraries(preload_probe PRIVATE vexa_core PkgConfig::HIDAPI)
vexa_add_qtest(NAME tst_preload SOURCES tst_preload.cpp LIBS vexa_core vexa_hid_emulator
               TIMEOUT 120)
target_compile_definitions(tst_preload PRIVATE
    VEXA_PRELOAD_LIBRARY="$<TARGET_FILE:vexa_hid_preload>"
    VEXA_PRELOAD_PROBE="$<TARGET_FILE:preload_probe>")
add_dependencies(tst_preload vexa_hid_preload preload_probe)
