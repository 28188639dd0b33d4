# The cloud client, its settings and the .ebf cache format, tested against a local HTTPS server.
# The tests' cloud is the vexa_test_cloud library (tests/cloud/CMakeLists.txt).
vexa_add_qtest(NAME tst_ebf SOURCES tst_ebf.cpp LIBS vexa_core)
vexa_add_qtest(NAME tst_fw_entry SOURCES tst_fw_entry.cpp LIBS vexa_core)
vexa_add_qtest(NAME tst_settings SOURCES tst_settings.cpp LIBS vexa_test_cloud)
target_compile_definitions(tst_settings PRIVATE
    VEXA_SETTINGS_TEMPLATE="${PROJECT_SOURCE_DIR}/src/vexatool.json")
vexa_add_qtest(NAME tst_cloud_manifest SOURCES tst_cloud_manifest.cpp LIBS vexa_test_cloud)
# (The emulator stands in for hidapi, which the operations layer links.)
vexa_add_qtest(NAME tst_cloud_firmware SOURCES tst_cloud_firmware.cpp
               LIBS vexa_test_cloud vexa_core vexa_hid_emulator)
vexa_add_qtest(NAME tst_cloud_transport SOURCES tst_cloud_transport.cpp LIBS vexa_test_cloud)
