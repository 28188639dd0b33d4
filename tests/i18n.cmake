# Localisation: catalogue lookup, substitution, language setting, the shipped catalogue and the
# keys the sources look up (read from src/).
vexa_add_qtest(NAME tst_i18n SOURCES tst_i18n.cpp LIBS vexa_i18n TIMEOUT 60)
target_compile_definitions(tst_i18n PRIVATE VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}/src")
# Every character the window can show has a glyph in the fonts the package brings.
vexa_add_qtest(NAME tst_catalogue_fonts SOURCES tst_catalogue_fonts.cpp LIBS vexa_i18n Qt6::Gui
               TIMEOUT 120)
target_compile_definitions(tst_catalogue_fonts PRIVATE VEXA_SOURCE_DIR="${PROJECT_SOURCE_DIR}/src")
