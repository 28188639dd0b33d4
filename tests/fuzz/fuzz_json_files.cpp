// The JSON files and answers the tool reads: the house reader itself, a manifest as the
// window's loader and vexactl pick its entries, the settings file (vexatool.json), the
// translation catalogue and the language setting (settings.json).

#include "core/cloud/fw_entry.h"
#include "core/local/json_file.h"
#include "core/local/settings.h"
#include "fuzz/fuzz_common.h"
#include "i18n/i18n.h"
#include "i18n/notes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

void write(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
}

// What the front ends read of a manifest.
void walk_manifest(const QByteArray &text)
{
    nlohmann::ordered_json manifest;
    try {
        manifest = vexa::json_file::parse(text);
    } catch (const std::exception &) {
        return;
    }
    if (!manifest.is_object())
        return;
    const auto firmware = manifest.find("firmware");
    if (firmware == manifest.end() || !firmware->is_array())
        return;
    for (const nlohmann::ordered_json &e : *firmware) {
        (void)vexa::_note_text(vexa::FwEntry::from_json(e));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_json_files";
    static char *argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    const QByteArray text = vexa::fuzz::bytes(data, size);
    walk_manifest(text);

    const QString settings = home.path() + QStringLiteral("/vexatool.json");
    write(settings, text);
    (void)vexa::Settings::load(settings);

    const QString catalogue = home.path() + QStringLiteral("/translations.json");
    write(catalogue, text);
    vexa::i18n::_load_translations(catalogue);
    (void)vexa::i18n::t("label.waiting");

    QDir().mkpath(home.path() + QStringLiteral("/.vexatool"));
    write(vexa::i18n::_settings_file(), text);
    vexa::i18n::_load_settings();
    vexa::i18n::set_language(QStringLiteral("de-DE")); // writes the file back
    return 0;
}
