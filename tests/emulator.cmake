# The device emulator: hidapi's C functions over an emulated Vexa. One set of position-independent
# objects builds two libraries:
#   vexa_hid_emulator  static; test executables link it in place of libhidapi and drive it
#                      through tests/emulator/emulator.h
#   vexa_hid_preload   libvexa_hid_preload.so; LD_PRELOAD gives the unchanged application an
#                      emulated device configured from the environment (preload_config.h)
find_package(Threads REQUIRED)
set(VEXA_EMU_DIR ${CMAKE_CURRENT_SOURCE_DIR}/emulator)

add_library(vexa_hid_emulator_objects OBJECT
    ${VEXA_EMU_DIR}/device_image.cpp
    ${VEXA_EMU_DIR}/emu_device.cpp
    ${VEXA_EMU_DIR}/flash.cpp
    ${VEXA_EMU_DIR}/hidapi_emu.cpp
    ${VEXA_EMU_DIR}/preload_config.cpp
    ${VEXA_EMU_DIR}/registry.cpp
    ${VEXA_EMU_DIR}/state_file.cpp
    ${VEXA_EMU_DIR}/transport.cpp)
target_include_directories(vexa_hid_emulator_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vexa_hid_emulator_objects PUBLIC vexa_hidapi_headers Threads::Threads)
set_target_properties(vexa_hid_emulator_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(vexa_hid_emulator STATIC ${VEXA_EMU_DIR}/front_end_tests.cpp)
target_link_libraries(vexa_hid_emulator PUBLIC vexa_hid_emulator_objects)
set_target_properties(vexa_hid_emulator PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(vexa_hid_preload SHARED ${VEXA_EMU_DIR}/preload_front_end.cpp)
target_link_libraries(vexa_hid_preload PRIVATE vexa_hid_emulator_objects)
target_link_options(vexa_hid_preload PRIVATE -Wl,--version-script=${VEXA_EMU_DIR}/preload.map)
# Every symbol resolved inside the library, except in a sanitizer build: there the sanitizer
# runtime is linked into the application and found there at run time.
if(NOT VEXA_SANITIZE AND NOT VEXA_FUZZ)
    target_link_options(vexa_hid_preload PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(vexa_hid_preload PROPERTIES LINK_DEPENDS ${VEXA_EMU_DIR}/preload.map)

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
