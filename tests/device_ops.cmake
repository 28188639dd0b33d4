# The three device operations (upgrade, user-data reset, boot-mode write) against the emulator.
vexa_add_qtest(NAME tst_device_ops SOURCES tst_device_ops.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 120)
# Every phase of every operation under every fault the emulator can inject.
vexa_add_qtest(NAME tst_fault_matrix SOURCES tst_fault_matrix.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 120)
# The same for whole vexactl processes: killed or cut off in each phase, then repaired.
vexa_add_qtest(NAME tst_fault_matrix_kill SOURCES tst_fault_matrix_kill.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 600)
vexa_use_vexactl_rig(tst_fault_matrix_kill NO_WINDOW)
# Block 1 backups, the operations stopped by a backup that cannot be written, and the repair of a
# device whose Block 1 an interrupted write left incomplete.
vexa_add_qtest(NAME tst_block1_safety SOURCES tst_block1_safety.cpp
               LIBS vexa_core vexa_hid_emulator)
# The journal of intent in the update history (started, completed, interrupted; what needs
# repair) and the removal of the temporary files that killed writers left.
vexa_add_qtest(NAME tst_journal SOURCES tst_journal.cpp LIBS vexa_core vexa_hid_emulator)
# Around a device write: the sleep inhibitor (a private D-Bus daemon and a stand-in logind) and
# the update history.
vexa_add_qtest(NAME tst_write_trust SOURCES tst_write_trust.cpp support/fake_logind.h
               LIBS vexa_core vexa_hid_emulator Qt6::DBus)
