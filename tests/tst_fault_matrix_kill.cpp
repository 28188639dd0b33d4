// The fault matrix for whole vexactl processes: the real binary, its adapter the preload
// emulator over a flash file, its cloud the local vexa-fake-cloud, killed (SIGKILL) or cut off
// (the cable pulled) in every phase of every operation, at an exact request (VEXA_EMU_KILL_AT,
// VEXA_EMU_PULL_AT) or at the rename of the Block 1 backup (VEXA_EMU_KILL_AT_RENAME). For each
// case, whatever the flash was left holding:
//   - `--json history` shows the attempt with its target, interrupted (killed) or failed (cut);
//   - `--json list` shows the adapter as needing repair, and why;
//   - one `upgrade` repairs it (an interrupted upgrade run again without naming its version,
//     from the image the attempt had cached);
//   - history then shows the repair after the attempt, the file having only grown;
//   - and no temporary file of ours is left in ~/.vexatool.
// And a kill at each rename of a file the tool replaces leaves its temporary file, which the
// next run removes.

#include "core/device/flash_map.h"
#include "emulator/emulator.h"
#include "support/device_fixture.h"
#include "support/test_support.h"
#include "support/vexactl_rig.h"

#include <QDirIterator>
#include <QtTest>

#include <nlohmann/json.hpp>

using namespace vexa;
using namespace vexa::test;
using Json = nlohmann::ordered_json;

namespace {

const QString TARGET = QStringLiteral("5.7.0"); // the catalogue's, from the device's 5.6.0
constexpr std::uint32_t ERASE = CODE_ERASE;
constexpr std::uint32_t READ = CODE_READ;
constexpr std::uint32_t WRITE = CODE_WRITE;
// The 101st chunk of Block 1, well inside its write and its read-back.
constexpr std::uint32_t INSIDE_BLOCK1 = BLOCK1_ADDR + 100 * std::uint32_t(CHUNK);
// The second chunk of the image in Block 6.
constexpr std::uint32_t INSIDE_BLOCK6 = BLOCK6_ADDR + std::uint32_t(CHUNK);

// A request as VEXA_EMU_KILL_AT and VEXA_EMU_PULL_AT name it.
QString request(std::uint32_t code, std::uint32_t addr, int nth = 0)
{
    return QStringLiteral("%1@%2#%3").arg(code, 0, 16).arg(addr, 0, 16).arg(nth);
}

// One phase of one operation, and the request (or the rename) that falls inside it.
struct Phase
{
    const char *name;
    QStringList command;
    QString operation; // as history names it
    QString to; // the version it was to leave
    QString at; // a request; empty: the rename of the backup
};

QList<Phase> phases()
{
    const QStringList upgrade = { QStringLiteral("upgrade"), TARGET };
    const QStringList reset = { QStringLiteral("reset-data"), QStringLiteral("--yes") };
    const QStringList boot = { QStringLiteral("boot-mode"), QStringLiteral("3") };
    const QString up = QStringLiteral("upgrade");
    const QString rd = QStringLiteral("reset-data");
    const QString bm = QStringLiteral("boot-mode");
    const QString old = QStringLiteral("5.6.0");
    return {
        { "upgrade, Block 1 backup", upgrade, up, TARGET, {} },
        { "upgrade, Block 6 erase", upgrade, up, TARGET, request(ERASE, 0, 0) },
        { "upgrade, Block 6 write", upgrade, up, TARGET, request(WRITE, INSIDE_BLOCK6) },
        { "upgrade, Block 6 read-back", upgrade, up, TARGET, request(READ, INSIDE_BLOCK6) },
        { "upgrade, Block 1 erase", upgrade, up, TARGET, request(ERASE, 0, 1) },
        { "upgrade, Block 1 write", upgrade, up, TARGET, request(WRITE, INSIDE_BLOCK1) },
        // The first read there is the connection's own.
        { "upgrade, Block 1 read-back", upgrade, up, TARGET, request(READ, INSIDE_BLOCK1, 1) },
        { "reset, erase", reset, rd, old, request(ERASE, 0, 0) },
        { "reset, Block 1 write", reset, rd, old, request(WRITE, INSIDE_BLOCK1) },
        // Block 1 is whole again by then: only the journal knows the reset did not end.
        { "reset, Block 4 write", reset, rd, old, request(WRITE, BLOCK4_ADDR) },
        { "boot mode, Block 1 write", boot, bm, old, request(WRITE, INSIDE_BLOCK1) },
    };
}

// Our temporary files under ~/.vexatool.
QStringList temporary_files(const Rig &rig)
{
    QStringList found;
    QDirIterator it(rig.home() + QStringLiteral("/.vexatool"),
        QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().contains(QStringLiteral(".tmp-")))
            found << path;
    }
    return found;
}

QByteArray history_file(const Rig &rig)
{
    return Rig::read_file(rig.home() + QStringLiteral("/.vexatool/history.jsonl"));
}

} // namespace

class TstFaultMatrixKill : public QObject
{
    Q_OBJECT

private slots:
    void cut_off_in_each_phase_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("killed");

        for (const Phase &p : phases()) {
            for (const bool killed : { true, false }) {
                if (p.at.isEmpty() && !killed)
                    continue; // no cable runs to the disk
                const QString variable = p.at.isEmpty() ? QStringLiteral("VEXA_EMU_KILL_AT_RENAME")
                    : killed                            ? QStringLiteral("VEXA_EMU_KILL_AT")
                                                        : QStringLiteral("VEXA_EMU_PULL_AT");
                const QString value = p.at.isEmpty() ? QStringLiteral("/backups/") : p.at;
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(p.name),
                    killed ? QStringLiteral("killed") : QStringLiteral("cut"))))
                    << p.command << p.operation << p.to << variable << value << killed;
            }
        }
    }

    void cut_off_in_each_phase()
    {
        QFETCH(QStringList, command);
        QFETCH(QString, operation);
        QFETCH(QString, to);
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(bool, killed);

        Rig rig;
        rig.device_kind(Standard);
        QVERIFY(rig.start_cloud());

        // The attempt, cut off.
        rig.env().insert(variable, value);
        const Run attempt = rig.run(QStringList { QStringLiteral("--json") } + command);
        rig.env().remove(variable);
        if (killed)
            QVERIFY2(attempt.exit == -1, qPrintable(attempt.err)); // died of the signal
        else
            QVERIFY2(attempt.exit != 0 && attempt.exit != -1, qPrintable(attempt.err));

        // History shows it, with what it was to write.
        Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("history") });
        QCOMPARE(r.exit, 0);
        std::vector<Json> shown = r.of("history");
        QCOMPARE(shown.size(), std::size_t(1));
        QCOMPARE(shown[0].value("operation", ""), operation.toStdString());
        QCOMPARE(shown[0].value("serial", ""), DEFAULT_SERIAL.toStdString());
        QCOMPARE(shown[0].value("to", ""), to.toStdString());
        QCOMPARE(shown[0].value("state", ""), std::string(killed ? "interrupted" : "failed"));
        if (operation == QLatin1String("upgrade"))
            QCOMPARE(shown[0].value("md5", ""), rig.published(TARGET).value("md5", ""));

        // The adapter needs repair, whatever its Block 1 says.
        r = rig.run({ QStringLiteral("--json"), QStringLiteral("list") });
        QCOMPARE(r.exit, 0);
        QCOMPARE(r.of("device").size(), std::size_t(1));
        const Json listed = r.of("device")[0];
        QVERIFY2(listed.value("needs_repair", false), r.out.toUtf8().constData());
        // An upgrade or a reset says what was cut off; a boot-mode write shows in Block 1 alone.
        QCOMPARE(listed["repair"].is_string(), operation != QLatin1String("boot-mode"));
        if (operation == QLatin1String("upgrade"))
            QCOMPARE(QString::fromStdString(listed.value("repair", "")),
                QStringLiteral("the upgrade to %1 was %2; upgrade again to repair")
                    .arg(TARGET,
                        killed ? QStringLiteral("interrupted") : QStringLiteral("cut short")));
        QVERIFY(temporary_files(rig).isEmpty());

        // One upgrade repairs it. An interrupted upgrade is run again as it was, without naming
        // the version, from the image the attempt had cached.
        const QByteArray before_repair = history_file(rig);
        QStringList repair = { QStringLiteral("--json"), QStringLiteral("upgrade") };
        if (operation != QLatin1String("upgrade"))
            repair << TARGET;
        r = rig.run(repair);
        QVERIFY2(r.exit == 0, qPrintable(r.err));
        r = rig.run({ QStringLiteral("--json"), QStringLiteral("list") });
        QCOMPARE(r.of("device")[0].value("needs_repair", true), false);
        QCOMPARE(r.of("device")[0].value("version", ""), TARGET.toStdString());
        QCOMPARE(r.of("device")[0]["repair"], Json());

        // History keeps the attempt as it ended and shows the repair after it; the file only
        // grew.
        r = rig.run({ QStringLiteral("--json"), QStringLiteral("history") });
        shown = r.of("history");
        QCOMPARE(shown.size(), std::size_t(2));
        QCOMPARE(shown[0].value("state", ""), std::string(killed ? "interrupted" : "failed"));
        QCOMPARE(shown[0].value("to", ""), to.toStdString());
        QCOMPARE(shown[1].value("operation", ""), std::string("upgrade"));
        QCOMPARE(shown[1].value("state", ""), std::string("ok"));
        QCOMPARE(shown[1].value("to", ""), TARGET.toStdString());
        QCOMPARE(shown[1].value("source", ""),
            std::string(operation == QLatin1String("upgrade") ? "cache" : "catalogue"));
        QVERIFY(history_file(rig).startsWith(before_repair));
        QVERIFY(temporary_files(rig).isEmpty());
    }

    // A kill as a replaced file is renamed into place leaves its temporary file; the next run,
    // whatever it is, removes it.
    void kill_at_each_rename_leaves_nothing_data()
    {
        QTest::addColumn<QString>("renamed");
        QTest::addColumn<QString>("folder"); // where its temporary file lies, in ~/.vexatool
        QTest::newRow("the saved catalogue") << "/cache/manifest.json"
                                             << "cache";
        QTest::newRow("a cached image") << "/cache/firmware/"
                                        << "cache/firmware";
        QTest::newRow("a Block 1 backup") << "/backups/"
                                          << "backups/" + DEFAULT_SERIAL;
    }

    void kill_at_each_rename_leaves_nothing()
    {
        QFETCH(QString, renamed);
        QFETCH(QString, folder);
        Rig rig;
        rig.device_kind(Standard);
        QVERIFY(rig.start_cloud());
        rig.env().insert(QStringLiteral("VEXA_EMU_KILL_AT_RENAME"), renamed);
        const Run killed = rig.run({ QStringLiteral("--json"), QStringLiteral("upgrade"), TARGET });
        rig.env().remove(QStringLiteral("VEXA_EMU_KILL_AT_RENAME"));
        QVERIFY2(killed.exit == -1, qPrintable(killed.err));
        const QStringList left = temporary_files(rig);
        QCOMPARE(left.size(), 1);
        QCOMPARE(QFileInfo(left[0]).path(), rig.home() + QStringLiteral("/.vexatool/") + folder);

        const Run next = rig.run({ QStringLiteral("--json"), QStringLiteral("history") });
        QCOMPARE(next.exit, 0);
        QCOMPARE(temporary_files(rig), QStringList());
        // And the upgrade goes through now.
        QCOMPARE(rig.run({ QStringLiteral("--json"), QStringLiteral("upgrade"), TARGET }).exit, 0);
    }
};

QTEST_GUILESS_MAIN(TstFaultMatrixKill)
#include "tst_fault_matrix_kill.moc"
