# Mirrors of the catalogue: the reader's parts in one process (addresses, SHA256SUMS, the client
# against a folder and the local HTTPS server).
vexa_add_qtest(NAME tst_mirror_source SOURCES tst_mirror_source.cpp
               LIBS vexa_core vexa_test_cloud TIMEOUT 120)
