// vexactl as a script runs it: the real binary as a subprocess, its device the preload emulator
// over a flash file, its cloud the local vexa-fake-cloud program, its HOME a temporary folder,
// standard input not a terminal. Per command: the exit code, the JSON lines (parsed), the flash
// afterwards (byte for byte where the image is known), the offline path and the refusals, which
// leave the flash untouched; Ctrl-C during a download and during a write; and that the binary
// links nothing from QtGui or QtWidgets.

#include "core/device/flash_map.h"
#include "emulator/emulator.h"
#include "support/device_fixture.h"
#include "support/test_support.h"
#include "support/vexactl_rig.h"

#include "version.h"
#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>

#include <QtTest>

#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexa;
using namespace vexa::test;
using Json = nlohmann::ordered_json;

namespace {

const QString BETA = QStringLiteral("VEXA2025"); // the fake cloud's code
// Both --help texts list where the settings come from, the administrator's file before the one
// beside the program.
const QString SETTINGS_ORDER_HELP
    = QStringLiteral("  2. /etc/vexa-firmware-tool/vexatool.json (the package's settings file)\n"
                     "  3. vexatool.json beside the program, read only where the /etc file does "
                     "not exist\n");

// The state of the cloud for one row of commands(). Up starts the fake cloud with no options, Down
// starts none, and the other three start it with an option that makes one answer bad. The rows
// stream these as int() because Qt Test compares the type of a streamed value with its column's
// type at run time.
enum Cloud { Up, Down, BadMd5, Broken, ImageError };
// What commands() and all_adapters_at_once() compare once the command has ended. Most values name
// an expected flash built from the flash read before the run. Ignore compares no flash, for rows
// that have no adapter or no known expected image.
enum Check { Untouched, UpgradedTo570, UpgradedTo600, LocalImage, BootMode3, ResetDone, Ignore };

// The device holds catalogue version `version` (major, minor, patch) whose image matches the
// published MD5, with the settings it had before.
void verify_catalogue_upgrade(
    const Rig &rig, const QByteArray &before, const QByteArray &after, const QString &version)
{
    const Json entry = rig.published(version);
    // A failed QVERIFY in this helper returns from the helper alone. The failure is recorded and
    // the test counts as failed, but the calling test goes on with its next line.
    QVERIFY(!entry.is_null());
    const emu::Bytes b1 = bytes(block(after, BLOCK1_ADDR, int(BLOCK1_BYTES)));
    // The image length comes from the device's own block 1, a little-endian 32-bit number at
    // offset 8, and not from the manifest. The MD5 below therefore covers the length as well: a
    // wrong size would hash a different range and give another digest.
    const std::uint32_t size = emu::get_le32(b1, 8);
    const QByteArray image = block(after, BLOCK6_ADDR, int(size));
    // toHex() gives lower-case digits, so the manifest's MD5 has to be lower case to match. An
    // entry without one reads as an empty string, which cannot equal 32 digits.
    QCOMPARE(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex().toStdString(),
        entry.value("md5", ""));
    // Turns "5.7.0" into { 5, 7, 0 }. toInt() gives 0 for text that is not a number, so callers
    // pass the version without a leading "v": "v5.7.0" would become { 0, 7, 0 }.
    const QList<int> ver = [&] {
        QList<int> v;
        for (const QString &p : version.split(u'.'))
            v << p.toInt();
        return v;
    }();
    // The expected block is made from the block as it was before the upgrade, with the new version
    // and size put in. A setting that the upgrade lost or altered shows up as a difference here.
    QVERIFY(b1 == upgraded_block1(bytes(block(before, BLOCK1_ADDR, int(BLOCK1_BYTES))), ver, size));
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once per row. The tests that touch a device build a
// Rig of their own, so one row's flash, settings and history do not reach the next. The class
// needs the moc output included at the end, because it is declared in a source file.
class TstVexactl : public QObject
{
    Q_OBJECT

private slots:
    void links_no_gui()
    {
        // ldd resolves dependencies of dependencies too, so a GUI library drawn in by some other
        // library fails the test just like one that is linked directly.
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), { VEXACTL });
        QVERIFY(ldd.waitForFinished(10000));
        const QString libs = QString::fromUtf8(ldd.readAllStandardOutput());
        // This positive check gives the next two their meaning. If ldd failed and printed nothing,
        // the searches for the GUI libraries would find nothing and pass.
        QVERIFY2(libs.contains(QStringLiteral("libQt6Core")), qPrintable(libs));
        QVERIFY2(!libs.contains(QStringLiteral("libQt6Gui")), qPrintable(libs));
        QVERIFY2(!libs.contains(QStringLiteral("libQt6Widgets")), qPrintable(libs));
    }

    // The window's own binary answers on the command line and never aborts without a display.
    void window_binary_without_display_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("says");
        // The window's help has to send the reader on to the command-line program, so the row
        // looks for that program's name and not for the window's own.
        QTest::newRow("help") << QStringList { "--help" } << 0 << "vexactl --help";
        QTest::newRow("help names the settings files in order")
            << QStringList { "--help" } << 0 << SETTINGS_ORDER_HELP;
        QTest::newRow("version") << QStringList { "--version" } << 0 << "vexa-firmware-tool 4.0.1";
        // With no arguments the program tries to open its window. The expected text holds the
        // display number that the test sets, which shows that the message names the display it
        // tried.
        QTest::newRow("no display")
            << QStringList {} << 1 << "cannot open a display (DISPLAY=:987)";
    }
    void window_binary_without_display()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit);
        QFETCH(QString, says);
        const TempHome home;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The platform is pinned to X11 and pointed at a display number where no server is
        // expected, and the Wayland variable is taken away. Without this the row with no arguments
        // could open a real window on a developer's desktop and wait there until the time limit.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":987"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        p.setProcessEnvironment(env);
        p.start(WINDOW, args);
        QVERIFY(p.waitForFinished(RUN_MS));
        // Qt ends a program through qFatal(), an abort, when its platform plugin cannot start, and
        // QProcess reports that as a crash. The status is checked before the code because
        // exitCode() has a meaning only after a normal exit.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit); // no abort
        QCOMPARE(p.exitCode(), exit);
        // The rows do not say which stream carries the text, so the two are joined before the
        // search: help goes to one and a failure may go to the other.
        const QString all = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
        QVERIFY2(all.contains(says), qPrintable(all));
    }

    void usage_data()
    {
        // Help and version rows end with 0, and the refused command lines with 2. The refusals are
        // decided from the arguments, and usage() starts no cloud for them.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("says"); // on standard output (help) or error
        QTest::newRow("help") << QStringList { "--help" } << 0 << "Exit codes:";
        QTest::newRow("help names the settings files in order")
            << QStringList { "--help" } << 0 << SETTINGS_ORDER_HELP;
        // The option may follow the command, and the text is then the one for that command:
        // "--file IMAGE" belongs to upgrade.
        QTest::newRow("command help after the command")
            << QStringList { "upgrade", "--help" } << 0 << "--file IMAGE";
        QTest::newRow("version") << QStringList { "--version" } << 0 << "vexactl 4.0.1";
        QTest::newRow("no command") << QStringList {} << 2 << "no command given";
        QTest::newRow("unknown command") << QStringList { "flash" } << 2 << "unknown command";
        // The option itself exists, as upgrade and reset-data take it. The row pins that a command
        // names an option it does not use and stops, where it could have ignored it.
        QTest::newRow("unknown option")
            << QStringList { "list", "--serial", "X" } << 2 << "list does not take --serial";
        QTest::newRow("value missing")
            << QStringList { "upgrade", "--file" } << 2 << "needs a value";
        QTest::newRow("both version and file")
            << QStringList { "upgrade", "5.7.0", "--file", "x.bin" } << 2 << "either VERSION";
        QTest::newRow("unknown language")
            << QStringList { "list", "--lang", "xx-XX" } << 2 << "unknown language";
        QTest::newRow("no such boot mode")
            << QStringList { "boot-mode", "PS9" } << 2 << "no boot mode";
    }
    // Runs one command line against a healthy adapter, so that a refused or purely informative
    // call has a flash it could have damaged.
    void usage()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exit);
        QFETCH(QString, says);
        Rig rig;
        rig.device_kind(Standard);
        const QByteArray before = rig.flash();
        // start() is used in place of run() because these rows read plain text from both streams
        // and have no JSON events to parse. The test deletes the process itself once its output
        // has been read.
        QProcess *p = rig.start(args);
        p->waitForFinished(RUN_MS);
        const QString all
            = QString::fromUtf8(p->readAllStandardOutput() + p->readAllStandardError());
        QCOMPARE(p->exitCode(), exit);
        QVERIFY2(all.contains(says), qPrintable(all));
        delete p;
        QVERIFY(rig.flash() == before);
    }

    void commands_data()
    {
        // The exit codes in the rows follow one scheme: 0 done, 1 the device or the operation
        // refused, 2 the command line, the beta code or a missing confirmation, 3 no matching
        // adapter, 4 the catalogue or the download.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("device");
        QTest::addColumn<int>("cloud");
        QTest::addColumn<int>("exit");
        QTest::addColumn<int>("check");
        QTest::addColumn<QString>("error"); // a part of the result's error; empty: ok

        QTest::newRow("list") << QStringList { "list" } << int(Standard) << int(Down) << 0
                              << int(Untouched) << "";
        // Exit 3 is kept for a missing adapter, so that a script can tell it from a failed
        // operation (1). With no adapter there is no flash worth comparing.
        QTest::newRow("list, no adapter") << QStringList { "list" } << int(Absent) << int(Down) << 3
                                          << int(Ignore) << "no adapter is attached";
        QTest::newRow("catalogue")
            << QStringList { "catalogue" } << int(Standard) << int(Up) << 0 << int(Untouched) << "";
        QTest::newRow("catalogue, wrong beta code")
            << QStringList { "catalogue", "--beta", "nope" } << int(Standard) << int(Up) << 2
            << int(Untouched) << "wrong beta access code";
        QTest::newRow("catalogue, no cloud and nothing saved")
            << QStringList { "catalogue" } << int(Standard) << int(Down) << 4 << int(Untouched)
            << "no catalogue";
        // The error column is empty although the exit code is 4. commands() then skips the check
        // of the wording, but still expects "ok" to be false, since it asks for an empty error and
        // exit 0 together.
        QTest::newRow("catalogue, broken manifest") << QStringList { "catalogue" } << int(Standard)
                                                    << int(Broken) << 4 << int(Untouched) << "";
        QTest::newRow("upgrade") << QStringList { "upgrade", "5.7.0" } << int(Standard) << int(Up)
                                 << 0 << int(UpgradedTo570) << "";
        // Two liberties in one row: a leading "v" on the version, and --json after the command.
        // commands() sees that --json is there and does not put a second one in front.
        QTest::newRow("upgrade, global option after the command")
            << QStringList { "upgrade", "v5.7.0", "--json" } << int(Standard) << int(Up) << 0
            << int(UpgradedTo570) << "";
        // The adapter starts at 5.6.0, so 6.0.0 changes the major version from 5 to 6 and needs a
        // confirmation. The row gives none and expects exit 2 with the flash as it was.
        QTest::newRow("upgrade, major version without --yes")
            << QStringList { "upgrade", "6.0.0" } << int(Standard) << int(Up) << 2 << int(Untouched)
            << "different major version";
        QTest::newRow("upgrade, major version with --yes")
            << QStringList { "upgrade", "6.0.0", "--yes" } << int(Standard) << int(Up) << 0
            << int(UpgradedTo600) << "";
        // list reports no version for a device that needs repair, so there is no major version to
        // differ from and 6.0.0 goes through without --yes. The flash is not compared here; the
        // row pins the exit code and the absence of an error.
        QTest::newRow("upgrade, a device that needs repair asks nothing")
            << QStringList { "upgrade", "6.0.0" } << int(NeedsRepair) << int(Up) << 0 << int(Ignore)
            << "";
        QTest::newRow("upgrade, not in the catalogue")
            << QStringList { "upgrade", "9.9.9" } << int(Standard) << int(Up) << 4 << int(Untouched)
            << "not in the catalogue";
        // The expected text stops at "expected=" because the digests follow it. The Chinese words
        // cover a failed download and a wrong MD5 alike, so the part in brackets is what tells
        // this row from the next one.
        QTest::newRow("upgrade, MD5 mismatch")
            << QStringList { "upgrade", "5.7.0" } << int(Standard) << int(BadMd5) << 4
            << int(Untouched)
            << "固件下载失败或 MD5 不匹配 (image download: MD5 mismatch: expected=";
        QTest::newRow("upgrade, the image store fails")
            << QStringList { "upgrade", "5.7.0" } << int(Standard) << int(ImageError) << 4
            << int(Untouched) << "固件下载失败或 MD5 不匹配 (image download: HTTP 500)";
        QTest::newRow("upgrade, no cloud") << QStringList { "upgrade", "5.7.0" } << int(Standard)
                                           << int(Down) << 4 << int(Untouched) << "no catalogue";
        QTest::newRow("upgrade, no adapter")
            << QStringList { "upgrade", "5.7.0" } << int(Absent) << int(Up) << 3 << int(Ignore)
            << "no adapter is attached";
        // The refusal lists the serials that are attached, so that the user can copy the right
        // one. An unknown serial counts as a missing adapter and gives 3.
        QTest::newRow("upgrade, unknown serial")
            << QStringList { "upgrade", "5.7.0", "--serial", "FFFFFFFFFFFFFFFFFFFFFFFF" }
            << int(Standard) << int(Up) << 3 << int(Untouched) << "attached: " + DEFAULT_SERIAL;
        // The serial is given in lower case and must still match. The check for 5.7.0 then expects
        // the result to report it in its usual spelling, not as it was typed.
        QTest::newRow("upgrade, by serial")
            << QStringList { "upgrade", "5.7.0", "--serial", DEFAULT_SERIAL.toLower() }
            << int(Standard) << int(Up) << 0 << int(UpgradedTo570) << "";
        // 5.4.9 lies below 5.5.0, the lowest version the message accepts. --yes is given to show
        // that this refusal is no question that can be confirmed away, and so it ends with 1 and
        // not 2.
        QTest::newRow("upgrade, below the v2 layout")
            << QStringList { "upgrade", "--file", "IMAGE", "--as", "5.4.9", "--yes" }
            << int(Standard) << int(Down) << 1 << int(Untouched) << "5.5.0";
        // IMAGE stands for a file that put_local_image() supplies. The cloud is down in this row,
        // which proves that a local upgrade needs no catalogue.
        QTest::newRow("upgrade, local image")
            << QStringList { "upgrade", "--file", "IMAGE", "--as", "5.9.1" } << int(Standard)
            << int(Down) << 0 << int(LocalImage) << "";
        QTest::newRow("reset-data without --yes")
            << QStringList { "reset-data" } << int(Standard) << int(Down) << 2 << int(Untouched)
            << "user data";
        QTest::newRow("reset-data") << QStringList { "reset-data", "--yes" } << int(Standard)
                                    << int(Down) << 0 << int(ResetDone) << "";
        // The confirmation is present, so the refusal comes from the state of the device and gives
        // 1 where the unconfirmed row gives 2.
        QTest::newRow("reset-data, needs repair")
            << QStringList { "reset-data", "--yes" } << int(NeedsRepair) << int(Down) << 1
            << int(Untouched) << "needs repair";
        QTest::newRow("boot-mode shown") << QStringList { "boot-mode" } << int(Standard)
                                         << int(Down) << 0 << int(Untouched) << "";
        // A mode may be given by its label in any case: "switch" selects mode 3, and the result
        // reports the label as "SWITCH".
        QTest::newRow("boot-mode by label")
            << QStringList { "boot-mode", "switch" } << int(Standard) << int(Down) << 0
            << int(BootMode3) << "";
        QTest::newRow("boot-mode, firmware too old")
            << QStringList { "boot-mode", "3" } << int(OldFirmware) << int(Down) << 1
            << int(Untouched) << "no boot modes";
    }
    void commands()
    {
        QFETCH(QStringList, args);
        QFETCH(int, device);
        QFETCH(int, cloud);
        QFETCH(int, exit);
        QFETCH(int, check);
        QFETCH(QString, error);

        Rig rig;
        rig.device_kind(device);
        // Broken uses the same option that catalogue_faults_are_named() uses for 500 and 503, but
        // with status 200. The answer then looks like a success by its status, and the command
        // still has to reject it with exit 4. Down has no branch because it starts nothing.
        if (cloud == Up)
            QVERIFY(rig.start_cloud());
        else if (cloud == BadMd5)
            QVERIFY(rig.start_cloud({ QStringLiteral("--bad-md5"), QStringLiteral("5.7.0") }));
        else if (cloud == ImageError)
            QVERIFY(rig.start_cloud({ QStringLiteral("--oss-status"), QStringLiteral("500") }));
        else if (cloud == Broken)
            QVERIFY(
                rig.start_cloud({ QStringLiteral("--manifest-status"), QStringLiteral("200") }));
        // 70001 bytes is 17 times 4096 plus 369, so the image does not end on a 4096-byte boundary
        // and its last piece is a short one. A write that handled whole pieces only would fail the
        // comparison further down.
        const QByteArray image = make_image(70001, 4);
        // This runs for every row, so it has to succeed as well for arguments that hold no IMAGE.
        QVERIFY(rig.put_local_image(args, image));
        if (!args.contains(QStringLiteral("--json")))
            args.prepend(QStringLiteral("--json"));
        // The snapshot is taken after device_kind() has set up the flash and before the command
        // runs. Earlier it would not hold the starting state, and later it would already hold the
        // result.
        const QByteArray before = rig.flash();

        const Run r = rig.run(args);
        // QVERIFY2 is used in place of QCOMPARE so that a wrong exit code is reported together
        // with what the program wrote to standard error.
        QVERIFY2(r.exit == exit, qPrintable(QStringLiteral("exit %1: %2").arg(r.exit).arg(r.err)));
        // A discarded value is a line that did not parse as JSON. One stray text line on standard
        // output would break a script that reads the stream, so it fails the row.
        for (const Json &e : r.events)
            QVERIFY2(!e.is_discarded() && e.contains("event"), qPrintable(r.err));
        const Json result = r.result();
        // value() with a literal as its fallback returns a std::string, and QCOMPARE wants the
        // same type on both sides, hence the std::string around the expected text here and below.
        QCOMPARE(result.value("event", ""), std::string("result"));
        QCOMPARE(result.value("ok", false), error.isEmpty() && exit == 0);
        if (!error.isEmpty())
            QVERIFY2(QString::fromStdString(result.value("error", "")).contains(error),
                result.dump().c_str());

        const QByteArray after = rig.flash();
        switch (check) {
        case Untouched:
            QVERIFY(after == before);
            break;
        case UpgradedTo570:
            verify_catalogue_upgrade(rig, before, after, QStringLiteral("5.7.0"));
            QCOMPARE(result.value("from", ""), std::string("5.6.0"));
            QCOMPARE(result.value("to", ""), std::string("5.7.0"));
            QCOMPARE(result.value("serial", ""), DEFAULT_SERIAL.toStdString());
            // With --json the progress has to arrive as events too, so that a script can follow a
            // long write.
            QVERIFY(!r.of("progress").empty());
            break;
        case UpgradedTo600:
            verify_catalogue_upgrade(rig, before, after, QStringLiteral("6.0.0"));
            break;
        case LocalImage: {
            // The two bytes 55 AA must follow the image directly, so 70003 bytes are compared for
            // an image of 70001. The length 2 is passed to QByteArray to make the marker's size
            // explicit.
            QCOMPARE(
                block(after, BLOCK6_ADDR, image.size() + 2), image + QByteArray("\x55\xAA", 2));
            QVERIFY(bytes(block(after, BLOCK1_ADDR, int(BLOCK1_BYTES)))
                == upgraded_block1(bytes(block(before, BLOCK1_ADDR, int(BLOCK1_BYTES))),
                    { 5, 9, 1 }, u32(image.size())));
            break;
        }
        case BootMode3:
            // Only block 1 is compared for a boot mode, against the old block with mode 3 put in,
            // so any other setting that changed in that block is caught.
            QVERIFY(bytes(block(after, BLOCK1_ADDR, int(BLOCK1_BYTES)))
                == boot_mode_block1(bytes(block(before, BLOCK1_ADDR, int(BLOCK1_BYTES))), 3));
            QCOMPARE(result.value("to", ""), std::string("SWITCH"));
            break;
        case ResetDone:
            QVERIFY(bytes(block(after, BLOCK1_ADDR, int(BLOCK1_BYTES)))
                == reset_block1(bytes(block(before, BLOCK1_ADDR, int(BLOCK1_BYTES)))));
            break;
        case Ignore:
            break;
        }
    }

    void adapter_this_user_may_not_open_is_named_with_its_fix()
    {
        // The adapter is plugged in, but its node is not this user's to open: no udev rule
        // gave it to the user at the desk (root's node, mode 0600, for a program run as
        // another user; a node of mode 0 for a test that is not root).
        Rig rig;
        // The node has to exist and the flash has to be read before access is taken away, because
        // the final comparison needs a starting state.
        rig.device_kind(Standard);
        const QByteArray before = rig.flash();
        const QString node = rig.home() + QStringLiteral("/device.bin.node");
        rig.run_as_unprivileged_user();
        {
            QFile::remove(node); // made again as this test's own, after HOME was handed over
            QFile f(node);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // When the test runs as root, vexactl runs as another user and 0600 shuts it out.
        // Otherwise both are the same user, whom 0600 would let in as the owner, so the mode has
        // to be 0.
        QVERIFY(::chmod(node.toLocal8Bit().constData(), ::geteuid() == 0 ? 0600 : 0) == 0);
        const QString fix = QStringLiteral("This user may not open the Vexa device. Install the "
                                           "package’s udev rule (/usr/lib/udev/rules.d/70-vexa.rules)");

        const Run list = rig.run({ QStringLiteral("list") });
        // An adapter that is present but closed to the user gives 1 even for list. Ending with 3
        // would tell a script that nothing is plugged in.
        QVERIFY2(list.exit == 1, qPrintable(list.out + list.err));
        QVERIFY2(list.out.startsWith(node + QStringLiteral("  (may not be opened by this user: "))
                && list.out.contains(QStringLiteral("Permission denied")),
            qPrintable(list.out));
        QVERIFY2(list.err.contains(fix), qPrintable(list.err));
        // "Not answering" would send the user looking for a hardware fault. The device was never
        // opened, so nothing can be said about its answers.
        QVERIFY(!list.out.contains(QStringLiteral("not answering")));

        for (const QStringList &args : { QStringList { QStringLiteral("reset-data"), QStringLiteral("--yes") },
                 QStringList { QStringLiteral("boot-mode"), QStringLiteral("2") } }) {
            const Run refused = rig.run(args);
            QCOMPARE(refused.exit, 1); // a failure to act on, not "no adapter" (3)
            QVERIFY2(refused.err.contains(fix) && refused.err.contains(node), qPrintable(refused.err));
        }
        QCOMPARE(rig.flash(), before);

        // Once the node is the user's to open, the same command works.
        QVERIFY(::chmod(node.toLocal8Bit().constData(), 0666) == 0);
        // This is the control for the refusals above: the same command on the same adapter
        // succeeds once the mode alone has changed. The mode is 0666 because vexactl may be
        // running as a user who does not own the node.
        const Run written = rig.run({ QStringLiteral("boot-mode"), QStringLiteral("2") });
        QVERIFY2(written.exit == 0, qPrintable(written.err));
    }

    void list_and_catalogue_report_what_they_see()
    {
        Rig rig;
        rig.device_kind(NeedsRepair);
        QVERIFY(rig.start_cloud());
        Run r = rig.run({ QStringLiteral("list"), QStringLiteral("--json") });
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.of("device").size(), std::size_t(1));
        const Json d = r.of("device").front();
        QCOMPARE(d.value("serial", ""), DEFAULT_SERIAL.toStdString());
        // The key must be present with a null value. For a const object operator[] does not add a
        // missing key; it requires the key to exist.
        QVERIFY(d["version"].is_null());
        QCOMPARE(d.value("needs_repair", false), true);

        // Online with the beta code: every entry, notes in the language asked for.
        r = rig.run({ QStringLiteral("--json"), QStringLiteral("catalogue"),
            QStringLiteral("--beta"), BETA, QStringLiteral("--lang"), QStringLiteral("de-DE") });
        QCOMPARE(r.exit, 0);
        // The fallback is the opposite of the expected value, so an event that lacks the key fails
        // the check. The checks of "cached" and "needs_repair" in this test work the same way.
        QCOMPARE(r.result().value("offline", true), false);
        const auto online = r.of("firmware");
        QCOMPARE(online.size(), std::size_t(4));
        for (const Json &f : online) {
            // The manifest entry is looked up by the version that the event reports, so the order
            // of the events does not matter, but their notes must be the German ones of that very
            // version.
            const Json entry = rig.published(QString::fromStdString(f.value("version", "")));
            QCOMPARE(f.value("notes", ""), entry["info"].value("de-DE", ""));
            QCOMPARE(f.value("cached", true), false);
        }

        // An upgrade caches its image; then, without the cloud, the saved catalogue says so.
        QCOMPARE(rig.run({ QStringLiteral("upgrade"), QStringLiteral("5.7.0") }).exit, 0);
        rig.stop_cloud();
        // Port 1 on the local machine is a place where no server is expected, so the manifest
        // request is refused at once and the command has to fall back to the catalogue it saved
        // earlier.
        rig.env().insert(
            QStringLiteral("VEXA_MANIFEST_URL"), QStringLiteral("https://127.0.0.1:1/m"));
        r = rig.run({ QStringLiteral("catalogue"), QStringLiteral("--json") });
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.result().value("offline", false), true);
        int cached = 0;
        // Adds 1 for an event that is both cached and version 5.7.0. The sum of 1 shows that the
        // upgraded version is marked and that it is listed once.
        for (const Json &f : r.of("firmware"))
            cached += f.value("cached", false) && f.value("version", "") == "5.7.0";
        QCOMPARE(cached, 1);
        // Text mode marks it too.
        const Run text = rig.run({ QStringLiteral("catalogue") });
        QCOMPARE(text.exit, 0);
        QVERIFY2(text.out.startsWith(QStringLiteral("Catalogue (offline")), qPrintable(text.out));
        // The spaces are the padding of the text table, so a change of a column's width has to be
        // made here too.
        QVERIFY(text.out.contains(QStringLiteral("v5.7.0     stable  cached")));
    }

    void catalogue_faults_are_named_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error"); // HOME stands for the temporary home
        QTest::newRow("nothing listens")
            << "refused"
            << "no catalogue: the cloud 127.0.0.1 cannot be reached: network error: Connection "
               "refused";
        QTest::newRow("the cloud's certificate is not trusted")
            << "untrusted"
            << "no catalogue: the cloud 127.0.0.1 cannot be reached: TLS failure: SSL handshake "
               "failed";
        QTest::newRow("the cloud answers with a server error")
            << "500"
            << "no catalogue: the cloud answered with an error (HTTP 500)";
        QTest::newRow("settings with placeholders")
            << "placeholders"
            << "no catalogue: the tool is not configured: its settings";
        QTest::newRow("the cloud answers with an error")
            << "503"
            << "no catalogue: the cloud answered with an error (HTTP 503)";
        // This fault is local, yet it ends with 4 like the network ones, because the catalogue
        // cannot be had without its folder.
        QTest::newRow("the cache folder cannot be made")
            << "folder"
            << "the folder HOME/.vexatool/cache cannot be written";
    }
    void catalogue_faults_are_named()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        Rig rig;
        rig.device_kind(Standard);
        if (fault == QLatin1String("placeholders")) {
            // Names under .invalid are reserved and never resolve, so a tool that simply tried the
            // address would report an unreachable cloud. The row expects it to recognise the
            // placeholder and say that it is not configured.
            rig.env().insert(QStringLiteral("VEXA_MANIFEST_URL"),
                QStringLiteral("https://firmware.example.invalid/manifest"));
        } else if (fault == QLatin1String("503") || fault == QLatin1String("500")) {
            QVERIFY(rig.start_cloud({ QStringLiteral("--manifest-status"), fault }));
        } else if (fault == QLatin1String("untrusted")) {
            QVERIFY(rig.start_cloud());
            // The variable is set to an empty value rather than removed, since an empty variable
            // still counts as a setting and hides the files. It is set after start_cloud(), so
            // that this value stands whatever the start put there.
            rig.env().insert(QStringLiteral("VEXA_CA_FILE"), QString()); // the system store alone
        } else if (fault == QLatin1String("folder")) {
            // A plain file takes the place of the .vexatool folder, so no folder can be made below
            // it. This stops root as well, whom permission bits would not. The folder has to go
            // first, because a directory cannot be opened for writing.
            QDir(rig.home() + QStringLiteral("/.vexatool")).removeRecursively();
            QFile blocker(rig.home() + QStringLiteral("/.vexatool"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        }
        // The path of the temporary home is known only at run time, so the table writes HOME and
        // the real path is put in here.
        error.replace(QStringLiteral("HOME"), rig.home());
        const Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("catalogue") });
        QCOMPARE(r.exit, 4);
        const QString said = QString::fromStdString(r.result().value("error", ""));
        QVERIFY2(said.contains(error), qPrintable(said));
        // In text mode the same words reach the terminal.
        const Run text = rig.run({ QStringLiteral("catalogue") });
        QCOMPARE(text.exit, 4);
        QVERIFY2(text.err.contains(error), qPrintable(text.err));
    }

    void history_and_diagnose_tell_what_happened()
    {
        Rig rig;
        rig.device_kind(Standard);
        QVERIFY(rig.start_cloud());
        // Three commands prepare the history: an upgrade, a boot mode and an upgrade that fails in
        // the catalogue. The first two change the device, and everything below is measured against
        // them.
        QCOMPARE(rig.run({ QStringLiteral("upgrade"), QStringLiteral("5.7.0") }).exit, 0);
        QCOMPARE(rig.run({ QStringLiteral("boot-mode"), QStringLiteral("3") }).exit, 0);
        QCOMPARE(rig.run({ QStringLiteral("upgrade"), QStringLiteral("9.9.9") }).exit, 4);

        // One line per operation that reached for a device, field by field.
        Run r = rig.run({ QStringLiteral("history"), QStringLiteral("--json") });
        QCOMPARE(r.exit, 0);
        const auto lines = r.of("history");
        QCOMPARE(lines.size(), std::size_t(2)); // a version not in the catalogue never starts
        const Json upgrade = lines[0];
        QCOMPARE(upgrade.value("operation", ""), std::string("upgrade"));
        QCOMPARE(upgrade.value("serial", ""), DEFAULT_SERIAL.toStdString());
        QCOMPARE(upgrade.value("from", ""), std::string("5.6.0"));
        QCOMPARE(upgrade.value("to", ""), std::string("5.7.0"));
        QCOMPARE(upgrade.value("source", ""), std::string("catalogue"));
        // The two fallbacks differ, "" and "x", so the check fails if the digest is missing on
        // both sides instead of comparing two equal blanks.
        QCOMPARE(
            upgrade.value("md5", ""), rig.published(QStringLiteral("5.7.0")).value("md5", "x"));
        // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits. The length is checked
        // and not the value.
        QCOMPARE(upgrade.value("sha256", "").size(), std::size_t(64));
        QCOMPARE(upgrade.value("result", ""), std::string("ok"));
        QCOMPARE(upgrade.value("tool_version", ""), std::string(APP_VERSION));
        QCOMPARE(lines[1].value("operation", ""), std::string("boot-mode"));
        QCOMPARE(lines[1].value("boot_mode", -1), 3);
        QCOMPARE(r.result().value("count", -1), 2);

        // Text, and another serial's history.
        r = rig.run({ QStringLiteral("history") });
        QCOMPARE(r.exit, 0);
        // The expected text ends just before the digest, so this line does not depend on the image
        // that the fake cloud serves.
        QVERIFY2(r.out.contains(QStringLiteral("upgrade 5.6.0 -> 5.7.0 (catalogue, MD5 ")),
            qPrintable(r.out));
        QVERIFY(r.out.contains(QStringLiteral("boot-mode 3 SWITCH  ok")));
        r = rig.run(
            { QStringLiteral("history"), QStringLiteral("--serial"), QStringLiteral("FF") });
        // A serial with no history is an answer and not an error: the exit code stays 0 and the
        // text says so.
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.out.trimmed(), QStringLiteral("no operations recorded for FF"));

        // The records went to the log file as well.
        QFile log(rig.home() + QStringLiteral("/.vexatool/logs/vexatool.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("firmware downloaded:"));

        // The report for support: versions, the adapter, masked settings, history, log.
        r = rig.run({ QStringLiteral("diagnose") });
        QCOMPARE(r.exit, 0);
        const QString report = r.out;
        // The device line has to show 5.7.0 and mode 3, the state after the two writes above. The
        // adapter started at 5.6.0, so the report must reflect the device as it is now.
        for (const QString &part : { QStringLiteral("Vexa Firmware Tool diagnostic report"),
                 QStringLiteral("tool: ") + QString::fromLatin1(APP_VERSION),
                 QStringLiteral("Qt: "), QStringLiteral("hidapi: "), QStringLiteral("OpenSSL: "),
                 QStringLiteral("serial %1  firmware 5.7.0  boot mode 3 (SWITCH)")
                     .arg(DEFAULT_SERIAL),
                 QStringLiteral("app_secret: ***"), QStringLiteral("cache_key: ***"),
                 QStringLiteral("\"operation\":\"boot-mode\""),
                 QStringLiteral("firmware downloaded:") })
            QVERIFY2(report.contains(part),
                qPrintable(part + QStringLiteral(" missing in:\n") + report));
        const QString secret = rig.env().value(QStringLiteral("VEXA_APP_SECRET"));
        // An empty string is found in any text, and one of a few characters could turn up in the
        // report by chance. The length is checked first so that the search below says something.
        QVERIFY(secret.size() > 3);
        QVERIFY(!report.contains(secret));
        QVERIFY(!report.contains(QStringLiteral("CliTestCacheKey1")));
        r = rig.run({ QStringLiteral("diagnose"), QStringLiteral("--json") });
        QCOMPARE(r.exit, 0);
        // In JSON mode the whole text report travels as one string in the result, line breaks
        // included, so the same lines can be looked for in it.
        const QString in_json = QString::fromStdString(r.result().value("report", ""));
        QVERIFY(in_json.startsWith(QStringLiteral("Vexa Firmware Tool diagnostic report\n")));
        QVERIFY(in_json.contains(
            QStringLiteral("serial %1  firmware 5.7.0  boot mode 3 (SWITCH)").arg(DEFAULT_SERIAL)));
    }

    // diagnose names, for each setting, the variable, the file or the default it came from,
    // and the order in which they are looked at; secrets stay masked.
    void diagnose_names_where_each_setting_came_from_data()
    {
        // The administrator's file (empty: none), variables changed as NAME=value or removed
        // as -NAME, and lines the report must hold; BESIDE and ETC stand for the two files.
        QTest::addColumn<QByteArray>("etc");
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<QStringList>("lines");
        // The address and the app secret are also set by the Rig's variables, while the beta code
        // and the timeout are not. That lets the rows show both who wins and what falls through to
        // the file.
        const QByteArray etc = "{\"manifest_url\": \"https://etc.example/m\", "
                               "\"beta_code\": \"EtcBetaCode7\", \"timeout\": 9, "
                               "\"app_secret\": \"EtcSecret99\"}";
        // The address and secret come from the variables although the file has them too. ca_file
        // shows the default: the file beside the program does set it, as the last row shows, but
        // that file is not read while the administrator's exists.
        QTest::newRow("variables over the administrator's file")
            << etc << QStringList {}
            << QStringList { "manifest_url: https://127.0.0.1:1/m  (from the environment: "
                             "VEXA_MANIFEST_URL)",
                   "app_secret: ***  (from the environment: VEXA_APP_SECRET)",
                   "cache_key: ***  (from the environment: VEXA_CACHE_KEY)",
                   "beta_code: ***  (from ETC)", "timeout_s: 9  (from ETC)",
                   "ca_file: (none)  (default)" };
        // With two variables removed, the file's values for them come into view. download_url
        // still comes from its variable, so the source is chosen for each setting separately and
        // not for the whole set.
        QTest::newRow("the administrator's file alone")
            << etc << QStringList { "-VEXA_MANIFEST_URL", "-VEXA_APP_SECRET" }
            << QStringList { "manifest_url: https://etc.example/m  (from ETC)",
                   "app_secret: ***  (from ETC)",
                   "download_url: https://127.0.0.1:1/d  (from the environment: "
                   "VEXA_DOWNLOAD_URL)",
                   "ca_file: (none)  (default)" };
        // With no administrator's file the one beside the program is read. VEXA_BETA_CODE is set
        // but empty, and that still counts: the report shows "(empty)" from the environment and
        // does not look further.
        QTest::newRow("the file beside the program")
            << QByteArray() << QStringList { "-VEXA_DOWNLOAD_URL", "VEXA_BETA_CODE=" }
            << QStringList { "download_url: https://firmware.example.invalid/download  (from "
                             "BESIDE)",
                   "timeout_s: 20  (from BESIDE)", "ca_file: (none)  (from BESIDE)",
                   "beta_code: (empty)  (from the environment: VEXA_BETA_CODE)" };
    }
    void diagnose_names_where_each_setting_came_from()
    {
        QFETCH(QByteArray, etc);
        QFETCH(QStringList, variables);
        QFETCH(QStringList, lines);
        Rig rig;
        // No adapter is attached, and diagnose must still end with 0: a user who cannot get the
        // device seen is the one who needs the report.
        rig.device_kind(Absent);
        if (!etc.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(rig.system_settings()).path()));
            // The file object lives in this block alone, so it is closed, and its contents written
            // out, before vexactl starts and reads the settings.
            QFile f(rig.system_settings());
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(etc), etc.size());
        }
        // section() with 0, 0 gives the text before the first "=" and with 1 all the text after
        // it, so a value may itself contain "=". "VEXA_BETA_CODE=" sets an empty value, while
        // "-VEXA_BETA_CODE" would remove the variable.
        for (const QString &v : variables) {
            if (v.startsWith(QLatin1Char('-')))
                rig.env().remove(v.mid(1));
            else
                rig.env().insert(v.section(QLatin1Char('='), 0, 0), v.section(QLatin1Char('='), 1));
        }
        const Run r = rig.run({ QStringLiteral("diagnose") });
        QCOMPARE(r.exit, 0);
        const QString beside
            = QFileInfo(VEXACTL).absoluteDir().filePath(QStringLiteral("vexatool.json"));
        // The report is split so that contains() below compares whole lines. A line with the right
        // beginning but a different source at its end does not match.
        const QStringList report = r.out.split(QLatin1Char('\n'));
        QVERIFY2(report.contains(QStringLiteral("order: VEXA_* variables, then %1, then (only "
                                                "without that file) %2")
                                     .arg(rig.system_settings(), beside)),
            qPrintable(r.out));
        for (QString line : lines) {
            // The replacement is case-sensitive, so "ETC" becomes the path while "etc.example" in
            // an address stays as it is. The loop takes each line by value because it changes it.
            line.replace(QStringLiteral("ETC"), rig.system_settings());
            line.replace(QStringLiteral("BESIDE"), beside);
            QVERIFY2(
                report.contains(line), qPrintable(line + QStringLiteral(" missing in:\n") + r.out));
        }
        // The secrets are searched for in all rows, also where a variable overrides the file's
        // value. A value that is not in use must not be printed either.
        for (const char *secret : { "EtcBetaCode7", "EtcSecret99", "CliTestCacheKey1" })
            QVERIFY2(!r.out.contains(QLatin1String(secret)), secret);
    }

    void several_adapters_need_a_serial()
    {
        Rig rig;
        rig.device_kind(Standard);
        const QString other = QStringLiteral("A0B1C2D3E4F5061728394A5B");
        // The twelve bytes are the serial that `other` spells as 24 upper-case hexadecimal digits,
        // so the two have to be changed together.
        rig.add_device({ 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39, 0x4A, 0x5B });
        const QByteArray first = rig.flash();
        const QByteArray second = rig.flash(true);

        Run r = rig.run({ QStringLiteral("list"), QStringLiteral("--json") });
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.of("device").size(), std::size_t(2));
        QCOMPARE(r.of("device").at(1).value("serial", ""), other.toStdString());

        // --yes confirms the reset but does not choose an adapter. With two attached the command
        // must stop with 2 and name both serials, and neither flash may change.
        r = rig.run(
            { QStringLiteral("reset-data"), QStringLiteral("--yes"), QStringLiteral("--json") });
        QCOMPARE(r.exit, 2);
        const QString error = QString::fromStdString(r.result().value("error", ""));
        QVERIFY2(error.contains(DEFAULT_SERIAL) && error.contains(other), qPrintable(error));
        QVERIFY(rig.flash() == first && rig.flash(true) == second);

        r = rig.run({ QStringLiteral("reset-data"), QStringLiteral("--yes"),
            QStringLiteral("--serial"), other, QStringLiteral("--json") });
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.result().value("serial", ""), other.toStdString());
        QVERIFY(rig.flash() == first); // the other adapter is left alone
        QVERIFY(bytes(block(rig.flash(true), BLOCK1_ADDR, int(BLOCK1_BYTES)))
            == reset_block1(bytes(block(second, BLOCK1_ADDR, int(BLOCK1_BYTES)))));
    }

    void all_adapters_at_once_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("unplug_first"); // the first adapter's cable is pulled mid-way
        QTest::addColumn<int>("exit");
        QTest::addColumn<int>("check");

        const QStringList upgrade = { "upgrade", "--file", "IMAGE", "--as", "5.9.1", "--all" };
        QTest::newRow("upgrade") << upgrade + QStringList { "--yes" } << false << 0
                                 << int(LocalImage);
        QTest::newRow("upgrade from the catalogue") << QStringList { "upgrade", "5.7.0", "--all",
            "--yes" } << false << 0 << int(UpgradedTo570);
        // One failed adapter makes the exit code 1, but the check still applies to the other two:
        // they have to be fully upgraded in spite of the failure before them.
        QTest::newRow("upgrade, the first unplugged mid-way")
            << upgrade + QStringList { "--yes" } << true << 1 << int(LocalImage);
        QTest::newRow("boot mode")
            << QStringList { "boot-mode", "3", "--all" } << false << 0 << int(BootMode3);
        QTest::newRow("reset") << QStringList { "reset-data", "--all", "--yes" } << false << 0
                               << int(ResetDone);
        QTest::newRow("reset, the first unplugged mid-way")
            << QStringList { "reset-data", "--all", "--yes" } << true << 1 << int(ResetDone);
        QTest::newRow("reset not confirmed")
            << QStringList { "reset-data", "--all" } << false << 2 << int(Untouched);
        // The serial belongs to the second adapter of the bench, so the refusal is not about an
        // unknown device. --all and --serial contradict each other, and the command does not pick
        // one of them.
        QTest::newRow("with --serial")
            << upgrade + QStringList { "--serial", "0102030405060708090A0B0D" } << false << 2
            << int(Untouched);
        // Without a mode boot-mode only shows the current one, which the single-adapter table
        // accepts. Together with --all it is refused as a usage error.
        QTest::newRow("boot mode without a mode")
            << QStringList { "boot-mode", "--all" } << false << 2 << int(Untouched);
    }
    void all_adapters_at_once()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, unplug_first);
        QFETCH(int, exit);
        QFETCH(int, check);
        Rig rig;
        const QStringList files = rig.bench(3);
        const QStringList serials = { "0102030405060708090A0B0C", "0102030405060708090A0B0D",
            "0102030405060708090A0B0E" };
        // The emulator makes the three adapters, each with its own serial.
        Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("list") });
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.of("device").size(), std::size_t(3));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(r.of("device").at(i).value("serial", ""), serials[i].toStdString());
        // The snapshots are taken after the list run, so they also hold anything that making the
        // adapters wrote to the files.
        QList<QByteArray> before;
        for (const QString &f : files)
            before << Rig::read_file(f);

        const QByteArray image = make_image(70001, 4);
        QVERIFY(rig.put_local_image(args, image));
        if (check == UpgradedTo570)
            QVERIFY(rig.start_cloud());
        // The variable is set after the list run above, so that the cable is pulled during the
        // command under test.
        if (unplug_first) // a write request of the first adapter's image or of its blocks
            rig.env().insert(QStringLiteral("VEXA_EMU_UNPLUG_AT_WRITE"), QStringLiteral("40"));
        r = rig.run(QStringList { QStringLiteral("--json") } + args);
        QVERIFY2(r.exit == exit, qPrintable(QStringLiteral("exit %1: %2").arg(r.exit).arg(r.err)));
        const Json result = r.result();
        QCOMPARE(result.value("ok", true), exit == 0);

        if (check == Untouched) {
            for (int i = 0; i < 3; ++i)
                QVERIFY(Rig::read_file(files[i]) == before[i]);
            // No progress event at all means that the command was refused before it began on any
            // adapter. The refusals return here, since the checks below read a summary with one
            // entry per adapter.
            QVERIFY(r.of("progress").empty());
            return;
        }
        // The image was asked for and downloaded once, for all of them.
        if (check == UpgradedTo570) {
            // (The cloud logs a request once it has answered it.)
            QTRY_COMPARE_WITH_TIMEOUT(rig.cloud_requests(QStringLiteral("/oss/")), 1, 5000);
            QCOMPARE(rig.cloud_requests(QStringLiteral("/download")), 1);
        }
        // Every adapter is in the summary, in order, with its own result.
        const Json devices = result.value("devices", Json::array());
        QCOMPARE(devices.size(), std::size_t(3));
        QCOMPARE(result.value("failed", -1), unplug_first ? 1 : 0);
        for (int i = 0; i < 3; ++i) {
            const Json &d = devices.at(std::size_t(i));
            const bool failed = unplug_first && i == 0;
            QCOMPARE(d.value("serial", ""), serials[i].toStdString());
            // The fallback is `failed`, the opposite of what is expected in either case, so an
            // entry without "ok" fails both for the adapter that broke and for those that did not.
            QCOMPARE(d.value("ok", failed), !failed);
            // at() throws when the key is missing, so each entry must carry "error": a string for
            // the adapter that failed and something other than a string for the rest.
            QCOMPARE(d.at("error").is_string(), failed);
            // A pulled cable is named as such, the device layer's own text after it.
            if (failed)
                QVERIFY2(QString::fromStdString(d.value("error", ""))
                             .startsWith(QStringLiteral("The connection to the device was lost. "
                                                        "It may have been unplugged. (HID ")),
                    d.dump().c_str());
            // Each adapter's progress comes under its own serial (a boot-mode write reports none).
            const auto events = r.of("progress");
            // This holds for the unplugged adapter as well: it had reported progress before the
            // cable was pulled, so its events must be there under its serial.
            QCOMPARE(std::any_of(events.begin(), events.end(),
                         [&](const Json &e) {
                             return e.value("serial", "") == serials[i].toStdString();
                         }),
                check != BootMode3);
            if (failed)
                continue; // the cable was pulled: nothing to compare
            const QByteArray after = Rig::read_file(files[i]);
            const emu::Bytes b1 = bytes(block(before[i], BLOCK1_ADDR, int(BLOCK1_BYTES)));
            const emu::Bytes now = bytes(block(after, BLOCK1_ADDR, int(BLOCK1_BYTES)));
            if (check == UpgradedTo570) {
                verify_catalogue_upgrade(rig, before[i], after, QStringLiteral("5.7.0"));
            } else if (check == LocalImage) {
                QCOMPARE(
                    block(after, BLOCK6_ADDR, image.size() + 2), image + QByteArray("\x55\xAA", 2));
                QVERIFY(now == upgraded_block1(b1, { 5, 9, 1 }, u32(image.size())));
                QCOMPARE(d.value("to", ""), std::string("5.9.1"));
            } else if (check == BootMode3) {
                QVERIFY(now == boot_mode_block1(b1, 3));
            } else {
                // ResetDone is the check left for this branch, because Untouched has returned
                // above and the table uses no other.
                QVERIFY(now == reset_block1(b1));
            }
        }
    }

    // On a terminal each adapter has a progress line of its own, redrawn in place.
    void all_adapters_progress_on_a_terminal()
    {
        Rig rig;
        // The number of adapters fixes the escape sequence looked for below: two lines drawn means
        // moving up by two, "[2A".
        rig.bench(2);
        QStringList args = { "upgrade", "--file", "IMAGE", "--as", "5.9.1", "--all", "--yes" };
        QVERIFY(rig.put_local_image(args, make_image(3000, 4)));
        // `script` runs the command on a pseudo-terminal of its own. Only vexactl gets the
        // emulator: `script` and its shell are left as they are.
        QProcessEnvironment env = rig.env();
        env.remove(QStringLiteral("LD_PRELOAD"));
        QProcess p;
        p.setProcessEnvironment(env);
        // -e makes `script` return the exit code of the command, which the check below relies on,
        // and /dev/null takes its recording. The command passes through a shell: the two program
        // paths are quoted, the arguments are not, so the image path must not contain spaces.
        p.start(QStringLiteral("script"),
            { QStringLiteral("-qec"),
                QStringLiteral("LD_PRELOAD='%1' '%2' %3").arg(PRELOAD, VEXACTL, args.join(u' ')),
                QStringLiteral("/dev/null") });
        // Closing the channel gives `script` an end of input, so that it does not sit waiting for
        // keys that nobody will press.
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(RUN_MS));
        QCOMPARE(p.exitCode(), 0);
        const QString screen = QString::fromUtf8(p.readAllStandardOutput());
        // Back up over the two lines, then both again: each "\r", cleared, serial, step, percent.
        const QString redraw = QStringLiteral("\x1b[2A\r\x1b[K0102030405060708090A0B0C  ");
        // More than ten redraws show that the lines moved along with the work. A single drawing at
        // the end would contain the sequence too few times.
        QVERIFY2(screen.count(redraw) > 10, qPrintable(screen.right(400)));
        QVERIFY(screen.contains(QStringLiteral("\r\x1b[K0102030405060708090A0B0C  verify   100%")));
        QVERIFY(screen.contains(QStringLiteral("\r\x1b[K0102030405060708090A0B0D  verify   100%")));
        // The summary stands below the last drawing, one adapter a line.
        const qsizetype summary
            = screen.lastIndexOf(QStringLiteral("0102030405060708090A0B0C  v5.6.0"));
        // lastIndexOf() gives -1 when the summary is missing, and that fails the comparison too.
        // The summary has to come after the last redraw, or moving the cursor up would overwrite
        // it.
        QVERIFY(summary > screen.lastIndexOf(redraw));
        // The search starts at the first adapter's summary line, so this finds the second
        // adapter's line only if it stands after it.
        QVERIFY(
            screen.indexOf(QStringLiteral("0102030405060708090A0B0D  v5.6.0 -> v5.9.1"), summary)
            > 0);
    }

    void ctrl_c_data()
    {
        QTest::addColumn<bool>("during_write");
        QTest::newRow("during the download: stops at once") << false;
        QTest::newRow("during the write: waits for it") << true;
    }
    void ctrl_c()
    {
        QFETCH(bool, during_write);
        Rig rig;
        rig.device_kind(Standard);
        if (during_write) {
            QVERIFY(rig.start_cloud());
            // The delay stretches the write, so that it is still running when the signal arrives.
            // Without it a quick write could end first, and the test would see an ordinary
            // success.
            rig.env().insert(QStringLiteral("VEXA_EMU_LATENCY_US"), QStringLiteral("400"));
        } else {
            // The image store is made to hang, so the download stays open for as long as the test
            // needs and cannot finish before the signal.
            QVERIFY(rig.start_cloud({ QStringLiteral("--hang"), QStringLiteral("oss") }));
        }
        const QByteArray before = rig.flash();
        // start() returns while the program is still running, which the signal needs. run() would
        // come back after the end.
        QProcess *p = rig.start(
            { QStringLiteral("--json"), QStringLiteral("upgrade"), QStringLiteral("5.7.0") });
        QByteArray out;
        const QByteArray wait_for = during_write ? "\"step\":\"write\"" : "\"step\":\"download\"";
        // The output is collected in `out` because the text looked for may arrive in two reads.
        // The wait ends after 30 seconds if the step never comes.
        QVERIFY(QTest::qWaitFor(
            [&] {
                p->waitForReadyRead(50);
                out += p->readAllStandardOutput();
                return out.contains(wait_for);
            },
            30000));
        // The short wait puts the signal inside the step and not at the moment of its first event.
        // In the write case the added latency has to outlast it.
        QTest::qWait(200);
        ::kill(pid_t(p->processId()), SIGINT);
        QVERIFY(p->waitForFinished(RUN_MS));
        // 130 is 128 plus 2, the number of SIGINT, as shells report it. It is expected in the
        // write case as well, although that upgrade ends with "ok" true: the code says that the
        // run was interrupted, the result says what became of the device.
        QCOMPARE(p->exitCode(), 130);
        const QString err = QString::fromUtf8(p->readAllStandardError());
        // The result line is written after the signal, so the rest of the output has to be added
        // before it is searched, and before the process is deleted.
        out += p->readAllStandardOutput();
        delete p;
        if (during_write) {
            QVERIFY2(
                err.contains(QStringLiteral("stopping when the write has ended")), qPrintable(err));
            // The interrupted run must leave the same flash as an undisturbed upgrade: image, size
            // and block 1 complete.
            verify_catalogue_upgrade(rig, before, rig.flash(), QStringLiteral("5.7.0"));
            QVERIFY(out.contains("\"ok\":true"));
        } else {
            QVERIFY(rig.flash() == before);
            QVERIFY(out.contains("\"ok\":false"));
        }
    }
};

// The guiless main creates a QCoreApplication, so the test itself runs without a display, while
// the programs it starts get their own environment.
QTEST_GUILESS_MAIN(TstVexactl)
#include "tst_vexactl.moc"
