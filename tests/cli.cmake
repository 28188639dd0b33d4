# vexactl run as a subprocess against the preload emulator and the local cloud program.
# The cloud program is defined later (tools/); generator expressions resolve it anyway.
vexa_add_qtest(NAME tst_vexactl SOURCES tst_vexactl.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 240)
vexa_use_vexactl_rig(tst_vexactl)
# Outside text made safe to show, the one function behind vexactl's output and the log.
vexa_add_qtest(NAME tst_display_text SOURCES tst_display_text.cpp LIBS vexa_core)
# vexactl against hostile texts and unbounded local files.
vexa_add_qtest(NAME tst_vexactl_hostile SOURCES tst_vexactl_hostile.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 240)
vexa_use_vexactl_rig(tst_vexactl_hostile)
# Proxies: the choice as curl makes it, vexactl and the window through the tests' CONNECT proxy.
vexa_add_qtest(NAME tst_proxy SOURCES tst_proxy.cpp tst_window_fixture.h
               LIBS vexa_ui vexa_core vexa_hid_emulator vexa_test_cloud TIMEOUT 240)
vexa_use_vexactl_rig(tst_proxy)
# ~/.vexatool that another user owns, can write or has linked elsewhere, refused by the real
# vexactl; the lock of an adapter that another user holds.
vexa_add_qtest(NAME tst_private_trust SOURCES tst_private_trust.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 240)
vexa_use_vexactl_rig(tst_private_trust)
