# vexactl run as a subprocess against the preload emulator and the local cloud program.
# The cloud program is defined later (tools/); generator expressions resolve it anyway.
vexa_add_qtest(NAME tst_vexactl SOURCES tst_vexactl.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 240)
target_compile_definitions(tst_vexactl PRIVATE
    VEXA_VEXACTL_EXE="$<TARGET_FILE:vexactl>"
    VEXA_WINDOW_EXE="$<TARGET_FILE:vexa-firmware-tool>"
    VEXA_PRELOAD_LIBRARY="$<TARGET_FILE:vexa_hid_preload>"
    VEXA_FAKE_CLOUD_EXE="$<TARGET_FILE:vexa-fake-cloud>")
add_dependencies(tst_vexactl vexactl vexa-firmware-tool vexa_hid_preload vexa-fake-cloud)
