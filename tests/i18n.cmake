# Localisation: catalogue lookup, substitution, language setting and the shipped catalogue.
vexa_add_qtest(NAME tst_i18n SOURCES tst_i18n.cpp LIBS vexa_i18n TIMEOUT 60)
