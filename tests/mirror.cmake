# Mirrors of the catalogue: the reader's parts in one process (addresses, SHA256SUMS, the client
# against a folder and the local HTTPS server), then the real vexactl writing a mirror from the
# local cloud program and upgrading emulated adapters from it through Debian's nginx (a process
# of the test's own) and from a read-only folder, and refusing damaged mirrors.
vexa_add_qtest(NAME tst_mirror_source SOURCES tst_mirror_source.cpp
               LIBS vexa_core vexa_test_cloud TIMEOUT 120)
find_program(VEXA_NGINX_PROGRAM nginx PATHS /usr/sbin /usr/local/sbin)
if(NOT VEXA_NGINX_PROGRAM)
    message(STATUS "nginx not found: tst_mirror skips its nginx cases (scripts/setup --dev)")
    set(VEXA_NGINX_PROGRAM "")
endif()
vexa_add_qtest(NAME tst_mirror SOURCES tst_mirror.cpp support/nginx.h
               LIBS vexa_core vexa_hid_emulator TIMEOUT 240)
vexa_use_vexactl_rig(tst_mirror NO_WINDOW)
target_compile_definitions(tst_mirror PRIVATE VEXA_NGINX="${VEXA_NGINX_PROGRAM}")
