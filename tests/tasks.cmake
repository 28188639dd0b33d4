# The device presence monitor and the background tasks on their real threads, against the
# device emulator (and the local HTTPS test cloud for the upgrade's download).
# The two ui sources are compiled in directly rather than through vexa_ui, so these tests do
# not depend on the window's files; to be switched to vexa_ui later.
set(VEXA_TASKS_UI_SOURCES ${PROJECT_SOURCE_DIR}/src/ui/usb_monitor.cpp
                          ${PROJECT_SOURCE_DIR}/src/ui/usb_monitor.h
                          ${PROJECT_SOURCE_DIR}/src/ui/tasks.cpp
                          ${PROJECT_SOURCE_DIR}/src/ui/tasks.h)

vexa_add_qtest(NAME tst_usb_monitor SOURCES tst_usb_monitor.cpp ${VEXA_TASKS_UI_SOURCES}
               LIBS vexa_core vexa_hid_emulator TIMEOUT 120)
vexa_add_qtest(NAME tst_tasks SOURCES tst_tasks.cpp ${VEXA_TASKS_UI_SOURCES}
               LIBS vexa_core vexa_hid_emulator vexa_test_cloud TIMEOUT 180)
