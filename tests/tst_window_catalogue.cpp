// The window's catalogue, device and language events, end to end: the real window with its
// manifest loader and device monitor on their threads, a local HTTPS cloud, the device
// emulator, a temporary HOME. Start-up to `update_avail`, no network and no cache, the cached
// manifest, the version list and its beta filter, the beta unlock, device arrival and removal,
// the target and language choices, and boot-mode reports that must not start a write.

#include "core/local/durable_file.h"
#include "tst_window_fixture.h"
#include "ui/window_parts.h"

#include <QSignalSpy>
#include <QTextDocumentFragment>
#include <QtTest>

using namespace vexa;
using namespace vexa::test;
using i18n::t;

namespace {

// The two texts differ so that a check on the notes pane also tells which language was picked. An
// entry given just the English text shows that text in a German window too, which the German row
// of beta_unlock() relies on.
const QString NOTE_EN = QStringLiteral("Faster pairing");
const QString NOTE_DE = QStringLiteral("Schnellere Kopplung");

// Takes the entry by value and returns the changed copy, so calls can be nested around entry().
// Any "info" the entry already had is replaced as a whole, not merged.
JsonEntry with_notes(JsonEntry entry, const QString &en, const QString &de = {})
{
    JsonEntry info = JsonEntry::object();
    info["en-US"] = en.toStdString();
    // The German key is left out rather than stored empty: a missing translation is the case that
    // makes the window fall back to English.
    if (!de.isEmpty())
        info["de-DE"] = de.toStdString();
    entry["info"] = info;
    return entry;
}

// The image is a small one, because no test in this class starts an upgrade; what matters here is
// the version and the channel. An empty channel string can be passed as well and counts as not
// beta.
JsonEntry entry(const QString &version, const QString &channel = QStringLiteral("stable"))
{
    return firmware_entry(version, make_image(64), channel);
}

// Built as a complete entry first and then stripped of its version, so that the missing key is its
// one defect and the version list must drop it for that reason.
JsonEntry entry_without_version()
{
    JsonEntry e = entry(QStringLiteral("5.9.0"));
    e.erase("version");
    return e;
}

} // namespace

// Qt Test runs the private slots as tests, in the order declared. A slot whose name ends in _data
// fills the table for the test of the same name, which then runs once per row. Each test builds
// its own WindowFlow on the stack, so the cloud, the device and the window of one row do not carry
// over into the next.
class TstWindowCatalogue : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once, before the first test, so the shared preparation is done before any
    // WindowFlow exists.
    void initTestCase() { init_window_tests(); }

    void startup_reaches_update_avail();
    void no_catalogue_says_why_data();
    void no_catalogue_says_why();
    void known_device_without_entry_data();
    void known_device_without_entry();
    void cached_manifest_shows_indicator_and_hint();
    void mirror_is_named_data();
    void mirror_is_named();
    void version_list_data();
    void version_list();
    void beta_unlock_data();
    void beta_unlock();
    void beta_unlock_derives_state_at_once();
    void device_arrival_and_removal();
    void several_adapters_are_counted_in_the_hint();
    void device_report_clears_failure();
    void language_change_rerenders_and_keeps_selection();
    void target_change_follows_selection();
};

void TstWindowCatalogue::several_adapters_are_counted_in_the_hint()
{
    WindowFlow flow;
    flow.attach(QStringLiteral("5.6.0"), 0);
    emu::DeviceSetup other;
    // The serial has to differ from that of the first device: the hint is compared with
    // DEVICE_SERIAL below, which would prove nothing if both adapters reported the same one.
    other.serial = { 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39, 0x4A, 0x5B };
    auto second = emu::attach(other);
    flow.serve_manifest({ entry(QStringLiteral("5.7.0")) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());

    // The first adapter is the one shown; the hint says that there are more.
    const QString serial_line = t(QStringLiteral("label.sn_prefix")) + DEVICE_SERIAL;
    // Polled, because the wait above is for the window's state and says nothing about how many
    // adapters have been counted.
    QTRY_COMPARE_WITH_TIMEOUT(part::hint_label(w)->text(),
        serial_line + QLatin1Char('\n')
            + t(QStringLiteral("msg.many_adapters"), { { QStringLiteral("count"), "2" } }),
        FLOW_WAIT_MS);
    // The same label once more, now against the literal English text. The comparison above builds
    // its expected value with t(), so it would still pass if the wording or the filled-in count
    // were wrong on both sides.
    QCOMPARE(part::hint_label(w)->text(),
        serial_line
            + QStringLiteral("\n2 devices attached: the first is shown; use vexactl for the "
                             "others"));
    // An adapter is counted by being present. Opening the second one to count it would show up
    // here as an exchange and could disturb vexactl working on it.
    QVERIFY(second->exchanges().empty()); // the second one is not opened

    // Down to one: the serial line alone.
    emu::detach(second);
    QTRY_COMPARE_WITH_TIMEOUT(part::hint_label(w)->text(), serial_line, FLOW_WAIT_MS);
    // The departure of an adapter that is not the one shown must not be taken for the removal of
    // the shown device, which would bring the state back to waiting.
    QCOMPARE(w.state(), State::update_avail);
}

void TstWindowCatalogue::startup_reaches_update_avail()
{
    WindowFlow flow;
    // Boot mode 2 and not 0, because 0 is what the scene holds without a device. Index 2 in the
    // combo box further down can therefore come from the device's report alone.
    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 2);
    flow.serve_manifest({ with_notes(entry(QStringLiteral("5.7.0")), NOTE_EN) });
    MainWindow &w = flow.open();

    // Right after construction nothing has answered yet.
    QCOMPARE(w.state(), State::waiting);
    // This check and the one before it must stay ahead of wait_ready(), which lets the answers of
    // the manifest loader and the device monitor in.
    QVERIFY(w.scene().manifest_loading);

    // QVERIFY leaves the test function when it fails, so the checks below read a window that has
    // settled, not one still loading.
    QVERIFY(flow.wait_ready());
    QCOMPARE(part::ver_current(w)->text(), QStringLiteral("v5.6.0"));
    QCOMPARE(items_of(part::ver_target(w)), QStringList { QStringLiteral("v5.7.0") });
    QCOMPARE(part::notes_text(w)->toPlainText(), NOTE_EN);
    QCOMPARE(part::notes_header(w)->text(), t(QStringLiteral("label.notes")));
    QCOMPARE(part::net_label(w)->text(), t(QStringLiteral("net.online")));
    QCOMPARE(text_colour(part::net_label(w)), QStringLiteral("#2D7931"));
    QCOMPARE(part::hint_label(w)->text(), t(QStringLiteral("label.sn_prefix")) + DEVICE_SERIAL);
    QVERIFY(part::upgrade_btn(w)->isEnabled());
    QVERIFY(part::delete_btn(w)->isEnabled());
    // Blue means that the target differs from the installed version, here 5.6.0 to 5.7.0. Equal
    // versions turn the arrow grey, see target_change_follows_selection().
    QCOMPARE(text_colour(part::arrow_label(w)), QStringLiteral("#1976D2"));

    // The device's boot mode is shown, and showing it wrote nothing.
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 2);
    QCOMPARE(w.scene().boot_mode, 2);
    QVERIFY(part::boot_mode_combo(w)->isEnabled());
    // Five poll intervals give the monitor time for further reports. Setting the combo box from a
    // report could be mistaken for a choice by the user, and such a mistake would write to the
    // device now.
    QTest::qWait(5 * int(FAST_POLL.count()));
    QCOMPARE(boot_mode_writes(device), 0);
    QCOMPARE(device.erase_count(), 0);

    // One catalogue request, with the bearer secret.
    QCOMPARE(flow.server.count(TEST_MANIFEST_PATH), 1);
    QCOMPARE(flow.server.requests(TEST_MANIFEST_PATH).first().authorization,
        QByteArray("Bearer ") + TEST_APP_SECRET);
}

void TstWindowCatalogue::known_device_without_entry_data()
{
    QTest::addColumn<QString>("catalogue");
    QTest::newRow("catalogue unreachable") << "down";
    // The test compares the value with "down" and takes its other branch for anything else, so
    // this text is just a readable label.
    QTest::newRow("only beta entries: the placeholder") << "beta only";
}

void TstWindowCatalogue::known_device_without_entry()
{
    QFETCH(QString, catalogue);
    WindowFlow flow;
    if (catalogue == QLatin1String("down"))
        flow.server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json("{}", 500));
    else
        flow.serve_manifest({ entry(QStringLiteral("5.8.0"), QStringLiteral("beta")) });
    flow.attach();
    MainWindow &w = flow.open();
    // State::waiting stands both for no device and for a device without an entry to offer. The
    // picture, the serial and the two buttons checked below tell the second case from the first.
    QVERIFY(flow.wait_ready(State::waiting));

    // The device that is there is shown as itself, with its serial, not asked for.
    QCOMPARE(items_of(part::ver_target(w)), QStringList { QStringLiteral("---") });
    // Repeats the scaling that the picture label is expected to apply, with the same size, aspect
    // and smoothing. The result is a QImage because QPixmap cannot be compared by content.
    const auto fitted = [](const QPixmap &picture) {
        return picture
            .scaled(QSize(MainWindow::IMG_W, MainWindow::IMG_H), Qt::KeepAspectRatio,
                Qt::SmoothTransformation)
            .toImage();
    };
    const QImage shown = part::img_label(w)->pixmap().toImage();
    QCOMPARE(shown, fitted(w.scene().device_picture));
    // Rules out the picture that asks for a device. It would also fail if both pictures were the
    // same, in which case the comparison above would prove nothing.
    QVERIFY(shown != fitted(w.scene().guide_picture));
    QCOMPARE(part::hint_label(w)->text(), t(QStringLiteral("label.sn_prefix")) + DEVICE_SERIAL);
    QCOMPARE(part::ver_current(w)->text(), QStringLiteral("v5.6.0"));
    // The two buttons depend on different things: an upgrade needs an entry to write, while the
    // reset needs a known device and no catalogue.
    QVERIFY(!part::upgrade_btn(w)->isEnabled());
    QVERIFY(part::delete_btn(w)->isEnabled());
}

void TstWindowCatalogue::no_catalogue_says_why_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("hint_key");
    QTest::addColumn<QString>("value"); // the hint's {host}, {status} or {path}
    QTest::addColumn<QString>("net_key");
    QTest::addColumn<int>("requests"); // what the test cloud receives

    // HOME here and SETTINGS in a row below are markers. The test body replaces them with real
    // paths after its WindowFlow has been set up.
    const QString cache = QStringLiteral("HOME/.vexatool/cache");
    // clang-format off
    QTest::newRow("the cloud answers with an error") << "500" << "msg.cloud_error" << "500" << "net.cloud_error" << 3;
    // The network's own absence keeps the offline look.
    QTest::newRow("nothing listens") << "refused" << "msg.cloud_unreachable" << "127.0.0.1" << "net.error" << 0;
    // The request count in the last column is that of the flow's own server. The server with the
    // untrusted certificate is a second one and is checked separately in the test body.
    QTest::newRow("a certificate nothing vouches for") << "tls" << "msg.cloud_unreachable" << "127.0.0.1" << "net.error" << 0;
    // The hint names the file to put the settings into.
    QTest::newRow("settings with placeholders") << "placeholders" << "msg.not_configured" << "SETTINGS" << "net.not_configured" << 0;
    // The manifest address still points at the working test server in this row, so a count of 0
    // shows that the loader gives up on the folder before it asks the network.
    QTest::newRow("the cache folder cannot be made") << "folder" << "msg.folder_not_writable" << cache << "net.folder_error" << 0;
    // clang-format on
}

void TstWindowCatalogue::no_catalogue_says_why()
{
    QFETCH(QString, fault);
    QFETCH(QString, hint_key);
    QFETCH(QString, value);
    QFETCH(QString, net_key);
    QFETCH(int, requests);
    WindowFlow flow;
    // This answer is what the "500" row is about. The other rows either redirect the manifest
    // address or stop before the request, so they leave this server with a count of 0.
    flow.server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json("{}", 500));
    // It serves a valid, empty catalogue on purpose. If the certificate were accepted, the window
    // would end in State::waiting, as for any empty catalogue, and the wait for no_net_no_cache
    // would fail.
    TestCloudServer untrusted(TestCloudServer::Certificate::SelfSigned);
    untrusted.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(R"({"firmware": []})"));
    Settings s = Settings::get();
    // The chain changes a copy of the settings. The "500" row matches no branch and keeps the
    // address it was given.
    if (fault == QLatin1String("refused"))
        s.manifest_url = QStringLiteral("https://127.0.0.1:1/manifest");
    else if (fault == QLatin1String("tls"))
        s.manifest_url = untrusted.url(TEST_MANIFEST_PATH).toString();
    else if (fault == QLatin1String("placeholders")) {
        s.manifest_url = QStringLiteral("https://firmware.example.invalid/manifest");
        s.app_secret = QStringLiteral("CHANGE-ME");
    } else if (fault == QLatin1String("folder")) {
        // A plain file where the tool's folder belongs.
        QDir(QDir::homePath() + QStringLiteral("/.vexatool")).removeRecursively();
        // The folder is removed first because a directory cannot be opened for writing. The empty
        // file stays behind when blocker goes out of scope, and no cache folder can be created
        // beneath a plain file.
        QFile blocker(QDir::homePath() + QStringLiteral("/.vexatool"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    // The settings must be in force before flow.open(), since the window starts loading the
    // catalogue as soon as it is constructed.
    Settings::set(s);
    // Rows without a marker pass through both replacements unchanged: "500" stays "500".
    value.replace(QStringLiteral("HOME"), QDir::homePath());
    value.replace(QStringLiteral("SETTINGS"), durable::shown_path(Settings::default_path()));
    MainWindow &w = flow.open();

    QVERIFY(flow.wait_ready(State::no_net_no_cache));
    // Each message has its own placeholder name, so the name is chosen by the key: msg.cloud_error
    // with the value 500 fills {status}, msg.cloud_unreachable fills {host}, and the remaining two
    // keys fill {path}. A new row whose message uses another name needs its own case here.
    const QString hint = hint_key == QLatin1String("msg.cloud_unreachable")
        ? t(hint_key.toUtf8().constData(), { { QStringLiteral("host"), value } })
        : hint_key == QLatin1String("msg.cloud_error")
        ? t(hint_key.toUtf8().constData(), { { QStringLiteral("status"), value } })
        : t(hint_key.toUtf8().constData(), { { QStringLiteral("path"), value } });
    QCOMPARE(part::hint_label(w)->text(), hint);
    // The label was compared with a text built the same way, so a placeholder left unfilled would
    // appear on both sides and go unnoticed without this check.
    QVERIFY(!hint.contains(QLatin1Char('{')));
    // Catches a translation that has lost its placeholder altogether; such a text has no brace in
    // it and would pass the two checks above.
    if (!value.isEmpty())
        QVERIFY(hint.contains(value));
    QCOMPARE(text_colour(part::hint_label(w)), QStringLiteral("#C62828"));
    QCOMPARE(part::net_label(w)->text(), t(net_key.toUtf8().constData()));
    QCOMPARE(text_colour(part::net_label(w)), QStringLiteral("#C62828"));
    QCOMPARE(items_of(part::ver_target(w)), QStringList { QStringLiteral("---") });
    QCOMPARE(part::notes_text(w)->toPlainText(), QString());
    QVERIFY(!part::upgrade_btn(w)->isEnabled());
    // No device is attached yet, so the reset has nothing to act on. The same button is expected
    // to be enabled after the attach below.
    QVERIFY(!part::delete_btn(w)->isEnabled());
    // The client's three attempts, no more; none at all where nothing could answer.
    QCOMPARE(flow.server.count(TEST_MANIFEST_PATH), requests);
    if (fault == QLatin1String("tls"))
        QCOMPARE(untrusted.count(TEST_MANIFEST_PATH), 0); // refused before any request

    // A device still works: the window waits with the reset offered, no upgrade.
    flow.attach();
    // Waits for the device itself and not for a state, because the window has to leave
    // no_net_no_cache as a consequence of the device being known.
    QTRY_VERIFY_WITH_TIMEOUT(w.scene().device_known(), FLOW_WAIT_MS);
    QCOMPARE(w.state(), State::waiting);
    QVERIFY(part::delete_btn(w)->isEnabled());
    QVERIFY(!part::upgrade_btn(w)->isEnabled());
    QCOMPARE(flow.server.count(TEST_MANIFEST_PATH), requests); // the catalogue is not asked again
    // The hint shows the device now; the indicator still tells why there is no catalogue, in
    // full, to the pointer and to a screen reader.
    QCOMPARE(part::hint_label(w)->text(), t(QStringLiteral("label.sn_prefix")) + DEVICE_SERIAL);
    QCOMPARE(part::net_label(w)->text(), t(net_key.toUtf8().constData()));
    // The tool tip reads the hint's words as they are, never as markup.
    QCOMPARE(QTextDocumentFragment::fromHtml(part::net_label(w)->toolTip()).toPlainText(), hint);
    // Just the beginning is compared: the reason must come first and end its line, and whatever
    // follows it is left open.
    QVERIFY(part::net_label(w)->accessibleDescription().startsWith(hint + QLatin1Char('\n')));
}

void TstWindowCatalogue::cached_manifest_shows_indicator_and_hint()
{
    WindowFlow flow;
    const QString cache_dir = QDir::homePath() + QStringLiteral("/.vexatool/cache");
    QVERIFY(QDir().mkpath(cache_dir));
    QFile cache(cache_dir + QStringLiteral("/manifest.json"));
    QVERIFY(cache.open(QIODevice::WriteOnly));
    cache.write(manifest_json({ with_notes(entry(QStringLiteral("5.7.0")), NOTE_EN) }));
    // Closed by hand because QFile buffers its writes. With the file still open, the loader could
    // find an empty or partial manifest once the window starts.
    cache.close();
    flow.server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json("{}", 503));
    flow.attach();
    MainWindow &w = flow.open();

    // The same failing cloud without a saved catalogue ends in no_net_no_cache. With one, the
    // window becomes as usable as it is online, and the checks below look for the signs that tell
    // the user of the difference.
    QVERIFY(flow.wait_ready());
    QVERIFY(w.scene().from_cache);
    QCOMPARE(part::net_label(w)->text(), t(QStringLiteral("net.cached")));
    QCOMPARE(text_colour(part::net_label(w)), QStringLiteral("#BB4200"));
    QCOMPARE(part::notes_header(w)->text(),
        t(QStringLiteral("msg.cache_hint")) + QLatin1Char(' ') + t(QStringLiteral("label.notes")));
    QCOMPARE(items_of(part::ver_target(w)), QStringList { QStringLiteral("v5.7.0") });
    QCOMPARE(part::notes_text(w)->toPlainText(), NOTE_EN);
}

void TstWindowCatalogue::mirror_is_named_data()
{
    QTest::addColumn<QString>("mirror");
    QTest::newRow("read") << "read";
    QTest::newRow("cannot be read") << "unreadable";
    QTest::newRow("cannot be read, a catalogue saved") << "saved";
}

// With a mirror set, the catalogue comes from it and the indicator says so, naming it to the
// pointer and to a screen reader, whatever became of it; the cloud is never asked.
void TstWindowCatalogue::mirror_is_named()
{
    QFETCH(QString, mirror);
    WindowFlow flow;
    // A plain folder path is used as the mirror address. The folder is created in the "read" row
    // alone, and its absence is what makes the mirror unreadable in the other two.
    const QString folder = QDir::homePath() + QStringLiteral("/mirror");
    if (mirror == QLatin1String("read"))
        QVERIFY(write_mirror(folder, { entry(QStringLiteral("5.7.0")) }, { make_image(64) }));
    // The block also limits the life of the QFile: its destructor flushes and closes the manifest
    // before the window is opened.
    if (mirror == QLatin1String("saved")) {
        const QString cache_dir = QDir::homePath() + QStringLiteral("/.vexatool/cache");
        QVERIFY(QDir().mkpath(cache_dir));
        QFile cache(cache_dir + QStringLiteral("/manifest.json"));
        QVERIFY(cache.open(QIODevice::WriteOnly));
        cache.write(manifest_json({ entry(QStringLiteral("5.7.0")) }));
    }
    Settings s = Settings::get();
    s.mirror_url = folder;
    Settings::set(s);
    // The unreadable row stays without a device because a known device would take the window out
    // of no_net_no_cache and put its serial where the reason is expected.
    if (mirror != QLatin1String("unreadable"))
        flow.attach();
    MainWindow &w = flow.open();

    QVERIFY(flow.wait_ready(
        mirror == QLatin1String("unreadable") ? State::no_net_no_cache : State::update_avail));
    // Counted over all paths, not just the manifest's, so falling back to the cloud for anything
    // would fail here, including in the rows where the mirror could not be read.
    QCOMPARE(flow.server.requests().size(), 0);
    const QString named
        = t(QStringLiteral("net.mirror_tip"), { { QStringLiteral("mirror"), folder } });
    const QString unreadable
        = t(QStringLiteral("msg.mirror_unreadable"), { { QStringLiteral("mirror"), folder } });
    const QString tip
        = QTextDocumentFragment::fromHtml(part::net_label(w)->toolTip()).toPlainText();
    QVERIFY(part::net_label(w)->accessibleDescription().startsWith(named + QLatin1Char('\n')));
    if (mirror == QLatin1String("read")) {
        QCOMPARE(part::net_label(w)->text(), t(QStringLiteral("net.mirror")));
        QCOMPARE(tip, named);
        QCOMPARE(items_of(part::ver_target(w)), QStringList { QStringLiteral("v5.7.0") });
    } else if (mirror == QLatin1String("saved")) {
        QCOMPARE(part::net_label(w)->text(), t(QStringLiteral("net.cached")));
        QCOMPARE(tip, named);
    } else {
        QCOMPARE(part::net_label(w)->text(), t(QStringLiteral("net.mirror_error")));
        QCOMPARE(part::hint_label(w)->text(), unreadable);
        // With nothing to show, the tool tip adds the reason on a second line. In the "saved" row
        // the catalogue comes from the cache, and the tip is the mirror's name alone.
        QCOMPARE(tip, named + QLatin1Char('\n') + unreadable);
    }
}

void TstWindowCatalogue::version_list_data()
{
    QTest::addColumn<JsonEntries>("entries");
    QTest::addColumn<QStringList>("items");

    const QStringList none { QStringLiteral("---") };
    // Of 5.7.0 stable, 5.8.0 beta and 5.6.5 without a channel, just the beta entry is dropped. The
    // others keep the order of the catalogue.
    QTest::newRow("beta hidden, no channel is stable") << JsonEntries {
        entry(QStringLiteral("5.7.0")), entry(QStringLiteral("5.8.0"), QStringLiteral("beta")),
        entry(QStringLiteral("5.6.5"), QString())
    } << QStringList { QStringLiteral("v5.7.0"), QStringLiteral("v5.6.5") };
    QTest::newRow("only beta") << JsonEntries {
        entry(QStringLiteral("5.8.0"), QStringLiteral("beta"))
    } << none;
    QTest::newRow("empty catalogue") << JsonEntries {} << none;
    // The channel is compared exactly: "Beta" is not "beta", so the entry is neither hidden nor
    // marked with the β suffix.
    QTest::newRow("channel in other case")
        << JsonEntries { entry(QStringLiteral("5.8.0"), QStringLiteral("Beta")) }
        << QStringList { QStringLiteral("v5.8.0") };
    // An entry whose version the device could not hold is never offered.
    QTest::newRow("missing version")
        << JsonEntries { entry_without_version() } << QStringList { QStringLiteral("---") };
    // Each part of a version has to fit into one byte, so 300 is over the limit of 255 and the
    // entry is dropped, not cut down to a smaller number.
    QTest::newRow("version beyond a byte") << JsonEntries { entry(QStringLiteral("300.1.2")) }
                                           << QStringList { QStringLiteral("---") };
    // One unusable entry must not spoil the catalogue: 5.7.9x goes, while 5.7.0 next to it is
    // still offered.
    QTest::newRow("version with a letter") << JsonEntries { entry(QStringLiteral("5.7.9x")),
        entry(QStringLiteral("5.7.0")) } << QStringList { QStringLiteral("v5.7.0") };
    // The list puts a "v" before the version, and one already there must not be doubled to
    // "vv5.7.0".
    QTest::newRow("leading v kept") << JsonEntries { entry(QStringLiteral("v5.7.0")) }
                                    << QStringList { QStringLiteral("v5.7.0") };
}

void TstWindowCatalogue::version_list()
{
    QFETCH(JsonEntries, entries);
    QFETCH(QStringList, items);
    WindowFlow flow;
    flow.attach();
    flow.serve_manifest(entries);
    MainWindow &w = flow.open();
    // Derived from the expected items, so a new row needs no extra column: anything but the lone
    // placeholder means that the state, the item data and the upgrade button must all show an
    // entry on offer.
    const bool listed = items != QStringList { QStringLiteral("---") };

    // A loaded catalogue, even an empty one, never means "no network".
    QVERIFY(flow.wait_ready(listed ? State::update_avail : State::waiting));
    QCOMPARE(items_of(part::ver_target(w)), items);
    QCOMPARE(part::ver_target(w)->currentIndex(), 0);
    QCOMPARE(part::ver_target(w)->currentData().isValid(), listed); // an entry, not "---"
    QCOMPARE(part::net_label(w)->text(), t(QStringLiteral("net.online")));
    QCOMPARE(part::upgrade_btn(w)->isEnabled(), listed);
    QVERIFY(part::delete_btn(w)->isEnabled());
    if (!listed)
        QCOMPARE(part::notes_text(w)->toPlainText(), QString());
}

void TstWindowCatalogue::beta_unlock_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("unlocked");

    const QString en = QStringLiteral("en-US");
    QTest::newRow("right code") << BETA_CODE << BETA_CODE << true << en << true;
    QTest::newRow("right code, German dialog")
        << BETA_CODE << BETA_CODE << true << QStringLiteral("de-DE") << true;
    QTest::newRow("wrong code") << BETA_CODE << QStringLiteral("K7BETA41") << true << en << false;
    QTest::newRow("other case") << BETA_CODE << QStringLiteral("k7beta42") << true << en << false;
    // Input is compared as typed: a blank that slipped in is not trimmed away.
    QTest::newRow("trailing blank")
        << BETA_CODE << BETA_CODE + QLatin1Char(' ') << true << en << false;
    // The code is right but the dialog is dismissed, so the way the dialog ends has to be looked
    // at, not just the text left in it.
    QTest::newRow("cancelled") << BETA_CODE << BETA_CODE << false << en << false;
    // What is typed equals what is configured here, so a bare comparison would unlock. Without a
    // configured code there must be no way in.
    QTest::newRow("no code configured") << QString() << QString() << true << en << false;
}

void TstWindowCatalogue::beta_unlock()
{
    QFETCH(QString, configured);
    QFETCH(QString, typed);
    QFETCH(bool, accept);
    QFETCH(QString, language);
    QFETCH(bool, unlocked);

    WindowFlow flow;
    Settings s = Settings::get();
    s.beta_code = configured;
    Settings::set(s);
    // Set before the window opens, so that window and dialog use it from the start. The t() calls
    // below follow the same language and expect German texts in the German row.
    i18n::set_language(language);
    flow.attach();
    flow.serve_manifest({ with_notes(entry(QStringLiteral("5.7.0")), NOTE_EN),
        with_notes(entry(QStringLiteral("5.8.0"), QStringLiteral("beta")), QStringLiteral("Beta")),
        entry(QStringLiteral("5.6.5")) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    // While beta is hidden, index 1 is v5.6.5. After the unlock the same index belongs to v5.8.0
    // β, so keeping the bare number would silently select a beta version.
    part::ver_target(w)->setCurrentIndex(1); // a refill must not keep this selection

    DialogHelper dialogs;
    // The answer has to be in place before the double-click that brings up the dialog.
    dialogs.answer(DialogHelper::type(typed, accept));
    QTest::mouseDClick(part::net_label(w), Qt::LeftButton);
    QTRY_COMPARE(dialogs.count(), 1);
    QCOMPARE(dialogs.unexpected(), 0);

    // The dialog as it opened: empty title, the prompt, hidden input, translated buttons.
    const SeenDialog seen = dialogs.seen().first();
    QCOMPARE(seen.kind, SeenDialog::Kind::input);
    QCOMPARE(seen.title, QString());
    QCOMPARE(seen.text, t(QStringLiteral("dialog.beta_code_prompt")));
    QCOMPARE(seen.echo_mode, QLineEdit::Password);
    QCOMPARE(seen.ok_text, t(QStringLiteral("dialog.ok")));
    QCOMPARE(seen.cancel_text, t(QStringLiteral("dialog.cancel")));

    QCOMPARE(w.scene().beta_mode, unlocked);
    if (unlocked) {
        // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
        // commas inside the braces.
        QCOMPARE(items_of(part::ver_target(w)),
            (QStringList {
                QStringLiteral("v5.7.0"), QStringLiteral("v5.8.0 β"), QStringLiteral("v5.6.5") }));
        QCOMPARE(part::ver_target(w)->currentIndex(), 0);
        // These are the notes of the entry now at index 0. The entry has no German text, so the
        // German row expects the English one as well.
        QCOMPARE(part::notes_text(w)->toPlainText(), NOTE_EN);
        QCOMPARE(
            part::net_label(w)->text(), t(QStringLiteral("net.online")) + QStringLiteral("  [β]"));
    } else {
        QCOMPARE(items_of(part::ver_target(w)),
            (QStringList { QStringLiteral("v5.7.0"), QStringLiteral("v5.6.5") }));
        QCOMPARE(part::ver_target(w)->currentIndex(), 1); // untouched
        QCOMPARE(part::net_label(w)->text(), t(QStringLiteral("net.online")));
    }
}

void TstWindowCatalogue::beta_unlock_derives_state_at_once()
{
    WindowFlow flow;
    flow.attach();
    flow.serve_manifest({ entry(QStringLiteral("5.8.0"), QStringLiteral("beta")) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready(State::waiting));
    QVERIFY(!part::upgrade_btn(w)->isEnabled());

    DialogHelper dialogs;
    dialogs.answer(DialogHelper::type(BETA_CODE));
    QTest::mouseDClick(part::net_label(w), Qt::LeftButton);
    QTRY_COMPARE(dialogs.count(), 1);

    // The beta entry can be upgraded to at once, without waiting for another device report.
    QCOMPARE(w.state(), State::update_avail);
    QCOMPARE(items_of(part::ver_target(w)), QStringList { QStringLiteral("v5.8.0 β") });
    QVERIFY(part::upgrade_btn(w)->isEnabled());
    QCOMPARE(text_colour(part::arrow_label(w)), QStringLiteral("#1976D2"));
}

void TstWindowCatalogue::device_arrival_and_removal()
{
    WindowFlow flow;
    flow.serve_manifest({ entry(QStringLiteral("5.7.0")) });
    MainWindow &w = flow.open();
    // The state cannot serve as the signal here, because the window is in State::waiting both
    // before and after the catalogue arrives without a device.
    QTRY_VERIFY_WITH_TIMEOUT(!w.scene().manifest_loading, FLOW_WAIT_MS);
    QCOMPARE(w.state(), State::waiting);
    QCOMPARE(part::ver_current(w)->text(), t(QStringLiteral("label.no_device")));
    QVERIFY(!part::delete_btn(w)->isEnabled());

    emu::Device &device = flow.attach(QStringLiteral("5.6.0"), 1);
    QVERIFY(flow.wait_ready());
    QCOMPARE(part::ver_current(w)->text(), QStringLiteral("v5.6.0"));
    QCOMPARE(w.device_serial(), DEVICE_SERIAL);
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 1);
    QCOMPARE(boot_mode_writes(device), 0);

    emu::detach(flow.device);
    QTRY_VERIFY_WITH_TIMEOUT(!w.scene().device_known(), FLOW_WAIT_MS);
    QCOMPARE(w.state(), State::waiting);
    QCOMPARE(w.device_serial(), QString());
    // The scene forgets the mode together with the device, while the combo box keeps showing the
    // last one. The two differ on purpose until the next report, so neither may be used to correct
    // the other.
    QCOMPARE(w.scene().boot_mode, 0);
    QCOMPARE(part::boot_mode_combo(w)->currentIndex(), 1); // kept, but disabled
    QVERIFY(!part::boot_mode_combo(w)->isEnabled());
    QCOMPARE(part::ver_current(w)->text(), t(QStringLiteral("label.no_device")));
    QCOMPARE(part::hint_label(w)->text(), t(QStringLiteral("label.waiting")));
    QVERIFY(!part::delete_btn(w)->isEnabled());
    QVERIFY(!part::upgrade_btn(w)->isEnabled());
}

void TstWindowCatalogue::device_report_clears_failure()
{
    WindowFlow flow;
    flow.attach();
    flow.serve_manifest({ entry(QStringLiteral("5.7.0")) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());

    // A failure on screen ends with the next device report: here a removal...
    part::restage(w, [](auto &s) { s.flash_failed = true; });
    // restage() changes the fields of the scene; the state follows when derive() works it out from
    // them. The check after it makes sure that the failure really was on screen before the device
    // event.
    part::derive(w);
    QCOMPARE(w.state(), State::flash_failed);
    emu::detach(flow.device);
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), State::waiting, FLOW_WAIT_MS);
    QVERIFY(!w.scene().flash_failed);

    // ...and here an arrival.
    part::restage(w, [](auto &s) { s.flash_failed = true; });
    part::derive(w);
    QCOMPARE(w.state(), State::flash_failed);
    // The first half left the window without a device but with its catalogue loaded, so this
    // arrival leads straight to update_avail once the failure has been cleared.
    flow.attach();
    QTRY_COMPARE_WITH_TIMEOUT(w.state(), State::update_avail, FLOW_WAIT_MS);
    QVERIFY(!w.scene().flash_failed);
}

void TstWindowCatalogue::language_change_rerenders_and_keeps_selection()
{
    WindowFlow flow;
    flow.attach();
    flow.serve_manifest({ with_notes(entry(QStringLiteral("5.7.0")), NOTE_EN, NOTE_DE),
        with_notes(entry(QStringLiteral("5.6.5")), QStringLiteral("Fixes"),
            QStringLiteral("Korrekturen")) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());
    QVERIFY(!QFile::exists(flow.settings_file())); // start-up writes nothing
    // The second entry is selected because index 0 is also where a refilled list starts; staying
    // at 1 proves that the selection was kept.
    part::ver_target(w)->setCurrentIndex(1);
    QCOMPARE(part::notes_text(w)->toPlainText(), QStringLiteral("Fixes"));

    pick(part::lang_combo(w), i18n::lang_index(QStringLiteral("de-DE")));

    QCOMPARE(i18n::current_language(), QStringLiteral("de-DE"));
    QCOMPARE(part::ver_target(w)->currentIndex(), 1);
    QCOMPARE(part::notes_text(w)->toPlainText(), QStringLiteral("Korrekturen"));
    QCOMPARE(part::upgrade_btn(w)->text(), t(QStringLiteral("btn.upgrade")));
    QCOMPARE(part::net_label(w)->text(), t(QStringLiteral("net.online")));
    QCOMPARE(part::notes_header(w)->text(), t(QStringLiteral("label.notes")));
    // The comparison with t() above would pass even if the German text were missing and English
    // came back. This one shows that the label really changed.
    QVERIFY(part::upgrade_btn(w)->text() != QStringLiteral("Upgrade firmware"));

    QFile settings(flow.settings_file());
    // Read without waiting, so the choice must have been saved by the time pick() returns. A file
    // that is not valid JSON, or that lacks the key, makes the lines below throw and fails the
    // test.
    QVERIFY(settings.open(QIODevice::ReadOnly));
    const auto saved = nlohmann::json::parse(settings.readAll().toStdString());
    QCOMPARE(
        QString::fromStdString(saved.at("language").get<std::string>()), QStringLiteral("de-DE"));
}

void TstWindowCatalogue::target_change_follows_selection()
{
    WindowFlow flow;
    flow.attach(QStringLiteral("5.6.0"));
    // The second entry is the installed version written with a leading "v". It has to count as
    // equal to the device's 5.6.0, which the grey arrow below shows.
    flow.serve_manifest({ with_notes(entry(QStringLiteral("5.7.0")), NOTE_EN),
        with_notes(entry(QStringLiteral("v5.6.0")), QStringLiteral("Same")) });
    MainWindow &w = flow.open();
    QVERIFY(flow.wait_ready());

    part::ver_target(w)->setCurrentIndex(1);
    QCOMPARE(part::notes_text(w)->toPlainText(), QStringLiteral("Same"));
    QCOMPARE(text_colour(part::arrow_label(w)), QStringLiteral("#8D8D8D"));
    QVERIFY(part::upgrade_btn(w)->isEnabled()); // the same firmware may be written again

    // Going back proves that the arrow and the notes follow the selection in both directions and
    // are not set once when the list is filled.
    part::ver_target(w)->setCurrentIndex(0);
    QCOMPARE(part::notes_text(w)->toPlainText(), NOTE_EN);
    QCOMPARE(text_colour(part::arrow_label(w)), QStringLiteral("#1976D2"));
}

// Provides main() with an application object and runs the class. The .moc file has to be included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TstWindowCatalogue)
#include "tst_window_catalogue.moc"
