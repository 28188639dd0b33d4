# The window's flows end to end: the real window with its monitor and tasks on their threads,
# the device emulator in place of hidapi, the local HTTPS test cloud, a temporary HOME and a
# helper that answers the modal dialogs. Split in five programs so that ctest -j spreads them.
foreach(flow catalogue upgrade device_ops close repair)
    vexa_add_qtest(NAME tst_window_${flow} SOURCES tst_window_${flow}.cpp tst_window_fixture.h
                   support/dialog_helper.h
                   LIBS vexa_ui vexa_core vexa_hid_emulator vexa_test_cloud TIMEOUT 120)
endforeach()
# Keyboard, screen reader, focus, contrast and fitting the screen, on the real window.
vexa_add_qtest(NAME tst_window_access SOURCES tst_window_access.cpp tst_window_fixture.h
               support/dialog_helper.h
               LIBS vexa_ui vexa_core vexa_hid_emulator vexa_test_cloud TIMEOUT 180)
