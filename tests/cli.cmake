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
