# The local firmware cloud (tools/fake_cloud), run as a process and used through the real
# cloud client.
vexa_add_qtest(NAME tst_fake_cloud SOURCES tst_fake_cloud.cpp LIBS vexa_core TIMEOUT 120)
target_compile_definitions(tst_fake_cloud PRIVATE
    VEXA_FAKE_CLOUD_EXE="$<TARGET_FILE:vexa-fake-cloud>")
add_dependencies(tst_fake_cloud vexa-fake-cloud)
