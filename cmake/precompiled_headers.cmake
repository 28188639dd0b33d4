# Precompiled headers. Qt's headers and the JSON library take much of a translation unit's
# compile time: they are parsed once per library and once for all the test programs. A library's
# header holds only what most of its files include (a larger one costs every file more to load
# than it saves), and only the libraries whose files mostly read JSON gain from one; the test
# programs include the whole of QtTest anyway, so theirs holds Qt's whole modules. Off with -DVEXA_PRECOMPILE=OFF; not in the Windows build, whose few targets
# gain little.
option(VEXA_PRECOMPILE "Precompile Qt's and the JSON library's headers" ON)
if(WIN32)
    set(VEXA_PRECOMPILE OFF)
endif()

set(VEXA_PCH_STANDARD <algorithm> <array> <chrono> <functional> <map> <memory> <mutex> <optional>
    <stdexcept> <string> <vector>)
set(VEXA_PCH_CORE ${VEXA_PCH_STANDARD} <QByteArray> <QDir> <QFile> <QObject> <QString>
    <QStringList> <nlohmann/json.hpp>)
set(VEXA_PCH_TESTS_CORE ${VEXA_PCH_STANDARD} <QtCore> <QtNetwork> <QtTest> <nlohmann/json.hpp>)
set(VEXA_PCH_TESTS_WIDGETS ${VEXA_PCH_TESTS_CORE} <QtGui> <QtWidgets>)

# vexa_precompile(<target> CORE): the target's own precompiled header.
function(vexa_precompile target set)
    if(VEXA_PRECOMPILE)
        target_precompile_headers(${target} PRIVATE ${VEXA_PCH_${set}})
    endif()
endfunction()
