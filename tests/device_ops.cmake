# The three device operations (upgrade, user-data reset, boot-mode write) against the emulator.
vexa_add_qtest(NAME tst_device_ops SOURCES tst_device_ops.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 120)
# Every phase of every operation under every fault the emulator can inject.
vexa_add_qtest(NAME tst_fault_matrix SOURCES tst_fault_matrix.cpp
               LIBS vexa_core vexa_hid_emulator TIMEOUT 120)
