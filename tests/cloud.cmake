# The cloud client, its settings and the .ebf cache format, tested against a local HTTPS server.
find_package(ZLIB REQUIRED)

# The local HTTPS test server (tests/cloud/test_cloud_server.h), for every test that needs a
# cloud: start it, script its answers, point the settings at it.
add_library(vexa_test_cloud STATIC
    ${CMAKE_CURRENT_LIST_DIR}/cloud/test_cloud_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cloud/test_certificates.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cloud/gzip.cpp)
target_include_directories(vexa_test_cloud PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vexa_test_cloud PUBLIC vexa_core Qt6::Core Qt6::Network ZLIB::ZLIB)

vexa_add_qtest(NAME tst_ebf SOURCES tst_ebf.cpp LIBS vexa_core)
vexa_add_qtest(NAME tst_settings SOURCES tst_settings.cpp LIBS vexa_test_cloud)
target_compile_definitions(tst_settings PRIVATE
    VEXA_SETTINGS_TEMPLATE="${PROJECT_SOURCE_DIR}/src/vexatool.json")
vexa_add_qtest(NAME tst_cloud_manifest SOURCES tst_cloud_manifest.cpp LIBS vexa_test_cloud)
# (The emulator stands in for hidapi, which the operations layer links.)
vexa_add_qtest(NAME tst_cloud_firmware SOURCES tst_cloud_firmware.cpp
               LIBS vexa_test_cloud vexa_core vexa_hid_emulator)
vexa_add_qtest(NAME tst_cloud_transport SOURCES tst_cloud_transport.cpp LIBS vexa_test_cloud)
