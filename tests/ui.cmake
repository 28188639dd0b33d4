# The application window (construction, layout, style, rendering) and the log format.
# The window's library references the device layer; the emulator stands in for hidapi.
vexa_add_qtest(NAME tst_main_window SOURCES tst_main_window.cpp
               LIBS vexa_ui vexa_core vexa_hid_emulator TIMEOUT 120)
vexa_add_qtest(NAME tst_logging SOURCES tst_logging.cpp LIBS vexa_core TIMEOUT 60)
