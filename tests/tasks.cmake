# The device presence monitor and the background tasks on their real threads, against the
# device emulator (and the local HTTPS test cloud for the upgrade's download).
vexa_add_qtest(NAME tst_usb_monitor SOURCES tst_usb_monitor.cpp
               LIBS vexa_ui vexa_core vexa_hid_emulator TIMEOUT 120)
vexa_add_qtest(NAME tst_tasks SOURCES tst_tasks.cpp
               LIBS vexa_ui vexa_core vexa_hid_emulator vexa_test_cloud TIMEOUT 180)
