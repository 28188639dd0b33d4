// vexactl against hostile input, as the real binary runs: catalogue texts, history lines and a
// download key carrying terminal sequences, forged log lines and bidi overrides reach standard
// output, standard error, the log file and the diagnostic report only as text (no control
// character but a newline, no record that does not start as ours); a local image is a bounded
// regular file; a catalogue entry whose version the device cannot hold is never offered. An
// answer that cannot be written is a failure, and a refusal is recorded with its reason.

#include "core/local/json_file.h"
#include "support/vexactl_rig.h"

#include <QtTest>

#include <sys/stat.h>

using namespace vexa;
using namespace vexa::test;

namespace {

const QString ESC = QStringLiteral("\x1b");
// Every hostile form at once: OSC title, CSI clear and move, C1 CSI, CR and backspace, a bidi
// override, a zero-width space and a newline followed by a forged record.
const QString HOSTILE = ESC + QStringLiteral("]0;owned\x07") + ESC + QStringLiteral("[2J") + ESC
    + QStringLiteral("[1;1H")
    + QString::fromUtf8("\xc2\x9b"
                        "31m")
    + QStringLiteral("ok\rX\b") + QString::fromUtf8("\u202E\u200B")
    + QStringLiteral("\n12:00:00  INFO      core.device_flash: 固件升级完成: v9.9.9");
const QRegularExpression RECORD_START(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  [A-Z]+ +[a-z_.]+: "));

// The bytes hold no control character but a newline, nothing that reorders text, and no line
// that starts like a record of the forger's.
QString clean(const QByteArray &bytes)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if ((b < 0x20 && b != '\n') || b == 0x7F)
            return QStringLiteral("control byte 0x%1 at %2").arg(b, 2, 16, QLatin1Char('0')).arg(i);
    }
    const QString text = QString::fromUtf8(bytes);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x80 && u <= 0x9F) || (u >= 0x202A && u <= 0x202E) || u == 0x200B)
            return QStringLiteral("character U+%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
    if (text.contains(QStringLiteral("固件升级完成: v9.9.9"))) {
        for (const QString &line : text.split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("v9.9.9"))
                && line.startsWith(QStringLiteral("12:00:00")))
                return QStringLiteral("a forged record: ") + line;
    }
    return {};
}

} // namespace

class TstVexactlHostile : public QObject
{
    Q_OBJECT

private slots:
    void hostile_texts_stay_text();
    void local_image_is_bounded_data();
    void local_image_is_bounded();
    void answer_that_cannot_be_written_fails_data();
    void answer_that_cannot_be_written_fails();
    void refusal_keeps_its_reason_in_history();
};

void TstVexactlHostile::hostile_texts_stay_text()
{
    Rig rig;
    rig.device_kind(Standard);
    // A saved catalogue (the cloud is nowhere) whose texts and download key are hostile, and
    // an entry whose version no device can hold.
    const QByteArray image = make_image(2000);
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    nlohmann::ordered_json good = firmware_entry("5.7.0", image, QStringLiteral("stable"),
        nlohmann::ordered_json { { "en-US", HOSTILE.toStdString() } },
        QStringLiteral("firmware/Vexa") + HOSTILE + QStringLiteral(".bin"));
    manifest["firmware"] = nlohmann::ordered_json::array(
        { good, firmware_entry("v5.7.1" + (ESC + QStringLiteral("[31m")).toStdString(), image),
            firmware_entry("300.1.2", image) });
    const QString cache = rig.home() + QStringLiteral("/.vexatool/cache");
    QVERIFY(QDir().mkpath(cache));
    json_file::write_atomic(cache + QStringLiteral("/manifest.json"), manifest);
    // A history line a hostile hand wrote.
    QFile history(rig.home() + QStringLiteral("/.vexatool/history.jsonl"));
    QVERIFY(history.open(QIODevice::WriteOnly));
    Json line = { { "time", "2026-12-16T03:04:05.678Z" }, { "operation", "upgrade" },
        { "serial", HOSTILE.toStdString() }, { "from", "5.6.0" }, { "to", HOSTILE.toStdString() },
        { "result", "failed" }, { "error", HOSTILE.toStdString() } };
    history.write(QByteArray::fromStdString(line.dump()) + '\n');
    history.close();

    const Run catalogue = rig.run({ QStringLiteral("catalogue") });
    QCOMPARE(catalogue.exit, 0);
    // Only the entry a device can hold is offered.
    QVERIFY2(catalogue.out.contains(QStringLiteral("5.7.0")), qPrintable(catalogue.out));
    QVERIFY2(!catalogue.out.contains(QStringLiteral("300.1.2")), qPrintable(catalogue.out));
    QVERIFY2(!catalogue.out.contains(QStringLiteral("5.7.1")), qPrintable(catalogue.out));
    const Run upgrade
        = rig.run({ QStringLiteral("upgrade"), QStringLiteral("5.7.0"), QStringLiteral("--yes") });
    QCOMPARE(upgrade.exit, 4); // the image cannot be had: the cloud is nowhere
    const Run listed = rig.run({ QStringLiteral("history") });
    const Run report = rig.run({ QStringLiteral("diagnose") });
    const Run json = rig.run({ QStringLiteral("--json"), QStringLiteral("catalogue") });

    const struct
    {
        const char *what;
        QByteArray bytes;
    } outputs[] = {
        { "catalogue stdout", catalogue.out.toUtf8() },
        { "catalogue stderr", catalogue.err.toUtf8() },
        { "upgrade stdout", upgrade.out.toUtf8() },
        { "upgrade stderr", upgrade.err.toUtf8() },
        { "history stdout", listed.out.toUtf8() },
        { "diagnose stdout", report.out.toUtf8() },
        { "json stdout", json.out.toUtf8() },
        { "log file", Rig::read_file(rig.home() + QStringLiteral("/.vexatool/logs/vexatool.log")) },
    };
    for (const auto &o : outputs) {
        const QString problem = clean(o.bytes);
        QVERIFY2(
            problem.isEmpty(), qPrintable(QLatin1String(o.what) + QStringLiteral(": ") + problem));
    }
    // The log file has records only: each of its lines starts as one of ours.
    const QByteArray log
        = Rig::read_file(rig.home() + QStringLiteral("/.vexatool/logs/vexatool.log"));
    QVERIFY(!log.isEmpty());
    for (const QString &l : QString::fromUtf8(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        QVERIFY2(RECORD_START.match(l).hasMatch(), qPrintable(l));
    // The notes are still there for a script to read, escaped as JSON escapes them.
    QVERIFY2(json.out.contains(QStringLiteral("ok\\rX\\b")), qPrintable(json.out));
}

void TstVexactlHostile::local_image_is_bounded_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("says");
    QTest::newRow("/dev/zero") << "/dev/zero"
                               << "not a regular file";
    QTest::newRow("a FIFO") << "FIFO"
                            << "not a regular file";
    QTest::newRow("empty") << "EMPTY"
                           << "the image is empty";
    QTest::newRow("one byte over the largest image") << "LARGE"
                                                     << "over the limit";
}

void TstVexactlHostile::local_image_is_bounded()
{
    QFETCH(QString, file);
    QFETCH(QString, says);
    Rig rig;
    rig.device_kind(Standard);
    const QByteArray flash = rig.flash();
    QString path = file;
    if (file == QLatin1String("FIFO")) {
        path = rig.home() + QStringLiteral("/image.fifo");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (file != QLatin1String("/dev/zero")) {
        path = rig.home() + QStringLiteral("/image.bin");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        if (file == QLatin1String("LARGE"))
            QVERIFY(f.resize(qint64(MAX_FIRMWARE_SIZE) + 1));
    }
    const Run r = rig.run({ QStringLiteral("upgrade"), QStringLiteral("--file"), path,
        QStringLiteral("--as"), QStringLiteral("5.7.0"), QStringLiteral("--yes") });
    QCOMPARE(r.exit, 2);
    QVERIFY2(r.err.contains(says), qPrintable(r.err));
    QVERIFY(rig.flash() == flash); // nothing was written (a read without end would time out)
}

void TstVexactlHostile::answer_that_cannot_be_written_fails_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("list") << QStringList { QStringLiteral("list") };
    QTest::newRow("--json list") << QStringList { QStringLiteral("--json"),
        QStringLiteral("list") };
    QTest::newRow("--version") << QStringList { QStringLiteral("--version") };
}

void TstVexactlHostile::answer_that_cannot_be_written_fails()
{
    // Standard output on a full disk: the answer is lost, so the command fails and says so,
    // as ls and git do.
    QFETCH(QStringList, args);
    Rig rig;
    rig.device_kind(Standard);
    QProcess p;
    p.setProcessEnvironment(rig.env());
    p.setStandardOutputFile(QStringLiteral("/dev/full"));
    p.start(VEXACTL, args);
    QVERIFY(p.waitForFinished(RUN_MS));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("vexactl: write error: No space left on device")),
        qPrintable(err));
}

void TstVexactlHostile::refusal_keeps_its_reason_in_history()
{
    // A boot-mode change refused because the adapter needs repair is recorded with that reason.
    Rig rig;
    rig.device_kind(NeedsRepair);
    const Run run = rig.run(
        { QStringLiteral("--json"), QStringLiteral("boot-mode"), QStringLiteral("SWITCH") });
    QCOMPARE(run.exit, 1);
    const Run history = rig.run({ QStringLiteral("--json"), QStringLiteral("history") });
    const std::vector<Json> entries = history.of("history");
    QCOMPARE(entries.size(), std::size_t(1));
    const QString error = QString::fromStdString(entries.front().value("error", ""));
    QVERIFY2(error.contains(QStringLiteral("needs repair")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TstVexactlHostile)
#include "tst_vexactl_hostile.moc"
