# The device link: packet and reply formats, transport, connection and flash primitives,
# exercised against the device emulator.
vexa_add_qtest(NAME tst_hid_protocol SOURCES tst_hid_protocol.cpp
               LIBS vexa_core vexa_hid_emulator)
vexa_add_qtest(NAME tst_vexa_device SOURCES tst_vexa_device.cpp
               LIBS vexa_core vexa_hid_emulator)
