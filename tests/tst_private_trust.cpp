// ~/.vexatool as another local user may have left it: a folder or file of theirs, one they can
// write, a symbolic link into a folder of the user's, a hard link to a file of the user's, a
// FIFO, a backup they planted. The real vexactl refuses each with a message that names it and
// says how to fix it, and changes nothing it did not create; what others may only read is
// narrowed to the user alone. Files of another user are made with chown, so the cases that
// need one run where the tests run as root (as CI does).

#include "core/local/history.h"
#include "support/vexactl_rig.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace vexa;
using namespace vexa::test;

namespace {

constexpr uid_t OTHER_USER = 54321;

mode_t mode_of(const QString &path)
{
    struct stat st = {};
    return ::lstat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool write_file(const QString &path, const QByteArray &bytes, mode_t mode)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() && f.flush()
        && ::chmod(path.toLocal8Bit().constData(), mode) == 0;
}

bool give_away(const QString &path)
{
    return ::lchown(path.toLocal8Bit().constData(), OTHER_USER, OTHER_USER) == 0;
}

const QByteArray PLANTED_LINE
    = R"({"time":"2026-01-01T00:00:00Z","operation":"upgrade",)"
      R"("serial":"0102030405060708090A0B0C","from":"5.6.0","to":"9.9.9",)"
      R"("result":"ok","error":"","duration_ms":1})"
      "\n";

} // namespace

class TstPrivateTrust : public QObject
{
    Q_OBJECT

private slots:
    void untrusted_private_folder_is_refused_data();
    void untrusted_private_folder_is_refused();
    void what_others_may_read_is_narrowed();
};

void TstPrivateTrust::untrusted_private_folder_is_refused_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("said"); // in the refusal, after the path
    QTest::addColumn<QString>("path"); // what the refusal names, under HOME
    QTest::addColumn<bool>("needs_root");
    QTest::newRow("folder of another user") << "foreign-root"
                                            << "belongs to another user"
                                            << "/.vexatool" << true;
    QTest::newRow("folder others may write") << "open-root"
                                             << "can be written by other users"
                                             << "/.vexatool" << false;
    QTest::newRow("logs others may write") << "open-logs"
                                           << "can be written by other users"
                                           << "/.vexatool/logs" << false;
    QTest::newRow("logs a link to a folder of the user's") << "linked-logs"
                                                           << "is a symbolic link"
                                                           << "/.vexatool/logs" << false;
    QTest::newRow("history a hard link to a file of the user's")
        << "hard-linked-history"
        << "has 2 names"
        << "/.vexatool/history.jsonl" << false;
    QTest::newRow("history of another user") << "foreign-history"
                                             << "belongs to another user"
                                             << "/.vexatool/history.jsonl" << true;
    QTest::newRow("history a FIFO") << "fifo-history"
                                    << "is not a regular file"
                                    << "/.vexatool/history.jsonl" << false;
    QTest::newRow("backup of another user")
        << "foreign-backup"
        << "belongs to another user"
        << "/.vexatool/backups/0102030405060708090A0B0C/block1_20260101T000000Z.bin" << true;
}

void TstPrivateTrust::untrusted_private_folder_is_refused()
{
    QFETCH(QString, setup);
    QFETCH(QString, said);
    QFETCH(QString, path);
    QFETCH(bool, needs_root);
    if (needs_root && ::geteuid() != 0)
        QSKIP("needs root, to make a file of another user");
    Rig rig;
    rig.device_kind(NeedsRepair); // a repair would write a backup to the device
    const QByteArray flash = rig.flash();
    const QString home = rig.home();
    const QString root = home + QStringLiteral("/.vexatool");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/logs")));
    QVERIFY(::chmod(root.toLocal8Bit().constData(), 0700) == 0);
    // A folder and a file of the user's own, outside the tool's folder, that links may reach.
    const QString own_folder = home + QStringLiteral("/own");
    const QString own_file = home + QStringLiteral("/own-secret");
    QVERIFY(QDir().mkpath(own_folder) && ::chmod(own_folder.toLocal8Bit().constData(), 0755) == 0);
    QVERIFY(write_file(own_file, "the user's own\n", 0600));
    const QString history_file = root + QStringLiteral("/history.jsonl");
    const QByteArray native = (home + path).toLocal8Bit();

    if (setup == QLatin1String("foreign-root")) {
        QVERIFY(write_file(history_file, PLANTED_LINE, 0644));
        QVERIFY(give_away(history_file) && give_away(root));
    } else if (setup == QLatin1String("open-root")) {
        QVERIFY(::chmod(root.toLocal8Bit().constData(), 0777) == 0);
    } else if (setup == QLatin1String("open-logs")) {
        QVERIFY(::chmod(native.constData(), 0777) == 0);
    } else if (setup == QLatin1String("linked-logs")) {
        QVERIFY(QDir(root + QStringLiteral("/logs")).removeRecursively());
        QVERIFY(QFile::link(own_folder, root + QStringLiteral("/logs")));
    } else if (setup == QLatin1String("hard-linked-history")) {
        QVERIFY(::link(own_file.toLocal8Bit().constData(), native.constData()) == 0);
    } else if (setup == QLatin1String("foreign-history")) {
        QVERIFY(write_file(history_file, PLANTED_LINE, 0644) && give_away(history_file));
    } else if (setup == QLatin1String("fifo-history")) {
        QVERIFY(::mkfifo(native.constData(), 0600) == 0);
    } else if (setup == QLatin1String("foreign-backup")) {
        QVERIFY(QDir().mkpath(QFileInfo(home + path).absolutePath()));
        QVERIFY(
            write_file(home + path, QByteArray(16 * 1024, '\x55'), 0600) && give_away(home + path));
    }

    for (const QStringList &command :
        { QStringList { QStringLiteral("--json"), QStringLiteral("history") },
            QStringList { QStringLiteral("--json"), QStringLiteral("upgrade"),
                QStringLiteral("--file"), QStringLiteral("IMAGE"), QStringLiteral("--as"),
                QStringLiteral("5.7.1"), QStringLiteral("--yes") } }) {
        QStringList args = command;
        QVERIFY(rig.put_local_image(args, make_image(8 * 1024, 3)));
        const Run run = rig.run(args);
        QCOMPARE(run.exit, 1);
        const QString error = QString::fromStdString(run.result().value("error", ""));
        QVERIFY2(error.startsWith(QStringLiteral("~") + path + QStringLiteral(" ") + said),
            qPrintable(error));
        // It says how to fix it: a command to run.
        QVERIFY2(error.contains(QRegularExpression(QStringLiteral("\\((rm|mv|chmod) "))),
            qPrintable(error));
    }
    // Nothing was written to the adapter, and nothing the tool did not make was changed.
    QCOMPARE(rig.flash(), flash);
    QCOMPARE(Rig::read_file(own_file), QByteArray("the user's own\n"));
    QCOMPARE(mode_of(own_file), mode_t(0600));
    QCOMPARE(mode_of(own_folder), mode_t(0755));
    QVERIFY(QDir(own_folder)
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                .isEmpty());
    if (setup == QLatin1String("open-root") || setup == QLatin1String("open-logs"))
        QCOMPARE(mode_of(home + path), mode_t(0777)); // the user decides, as told
    if (setup.startsWith(QLatin1String("foreign")) && QFile::exists(history_file))
        QCOMPARE(Rig::read_file(history_file), PLANTED_LINE);
}

void TstPrivateTrust::what_others_may_read_is_narrowed()
{
    // Readable by others is no planting: the folder is narrowed to the user alone, through
    // descriptors that follow no link, and used.
    Rig rig;
    rig.device_kind(Standard);
    const QString root = rig.home() + QStringLiteral("/.vexatool");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/logs")));
    for (const QString &folder : { root, root + QStringLiteral("/logs") })
        QVERIFY(::chmod(folder.toLocal8Bit().constData(), 0755) == 0);
    const QString history_file = root + QStringLiteral("/history.jsonl");
    QVERIFY(write_file(history_file, PLANTED_LINE, 0644));

    const Run run = rig.run({ QStringLiteral("--json"), QStringLiteral("history") });
    QCOMPARE(run.exit, 0);
    QCOMPARE(run.of("history").size(), std::size_t(1));
    QCOMPARE(mode_of(root), mode_t(0700));
    QCOMPARE(mode_of(root + QStringLiteral("/logs")), mode_t(0700));
    QCOMPARE(mode_of(history_file), mode_t(0600));
}

QTEST_GUILESS_MAIN(TstPrivateTrust)
#include "tst_private_trust.moc"
