# Nothing lost: every file write proved on a real full file system, private files, no writing
# through links or into FIFOs; one program at a time per adapter, with real processes racing.
vexa_add_qtest(NAME tst_durable_files SOURCES tst_durable_files.cpp
               LIBS vexa_test_cloud vexa_core vexa_i18n vexa_hid_emulator)
vexa_add_qtest(NAME tst_adapter_lock SOURCES tst_adapter_lock.cpp
               LIBS vexa_ui vexa_core vexa_hid_emulator TIMEOUT 240)
vexa_use_vexactl_rig(tst_adapter_lock)
