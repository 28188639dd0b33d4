# The end-to-end test: the real application on a private X server (Xvfb), driven with xdotool,
# against the preload emulator and the local firmware cloud. Screenshots go to <build>/e2e.
# Needs Xvfb, xdotool, ImageMagick's import and curl; without them the test is not registered.
find_program(VEXA_XVFB Xvfb)
find_program(VEXA_XDOTOOL xdotool)
find_program(VEXA_IMPORT import)
find_program(VEXA_CURL curl)
if(VEXA_XVFB AND VEXA_XDOTOOL AND VEXA_IMPORT AND VEXA_CURL AND TARGET vexa-firmware-tool)
    # The cloud's target is defined later (tools/); generator expressions resolve it anyway.
    add_test(NAME e2e_upgrade
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/upgrade_e2e.sh
                     $<TARGET_FILE:vexa-firmware-tool> $<TARGET_FILE:vexa_hid_preload>
                     $<TARGET_FILE:vexa-fake-cloud> ${CMAKE_BINARY_DIR}/e2e)
    set_tests_properties(e2e_upgrade PROPERTIES LABELS e2e TIMEOUT 240 RUN_SERIAL TRUE)
    # The cable pulled in the middle of Block 1's rewrite, the device plugged in again, shown as
    # needing repair and repaired from its backup.
    add_test(NAME e2e_repair
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/repair_e2e.sh
                     $<TARGET_FILE:vexa-firmware-tool> $<TARGET_FILE:vexa_hid_preload>
                     $<TARGET_FILE:vexa-fake-cloud> ${CMAKE_BINARY_DIR}/e2e-repair)
    set_tests_properties(e2e_repair PROPERTIES LABELS e2e TIMEOUT 240 RUN_SERIAL TRUE)
    # A screen reader on the real stack (Orca on the AT-SPI bus), in English and in German. Not
    # in the sanitizer build: what it adds there is Qt's and Orca's code, at a minute or two a
    # run.
    find_program(VEXA_ORCA orca)
    find_program(VEXA_DBUS_RUN_SESSION dbus-run-session)
    if(VEXA_ORCA AND VEXA_DBUS_RUN_SESSION AND NOT VEXA_SANITIZE)
        foreach(language en-US de-DE)
            add_test(NAME e2e_screen_reader_${language}
                     COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/screen_reader_e2e.sh
                             $<TARGET_FILE:vexa-firmware-tool> $<TARGET_FILE:vexa_hid_preload>
                             $<TARGET_FILE:vexa-fake-cloud>
                             ${CMAKE_BINARY_DIR}/e2e-screen-reader-${language} ${language})
            # Alone: Orca drops notifications when its event queue floods, which a machine busy
            # with other tests (another Orca among them) brings about.
            set_tests_properties(e2e_screen_reader_${language} PROPERTIES LABELS e2e TIMEOUT 300
                                 RUN_SERIAL TRUE)
        endforeach()
    else()
        message(STATUS "screen-reader tests not registered: needs orca and dbus-run-session")
    endif()
else()
    message(STATUS "e2e tests not registered: needs Xvfb, xdotool, import and curl")
endif()
