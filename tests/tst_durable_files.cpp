// No write of ours is believed before it is proved. On a real full file system (a small tmpfs
// that the test mounts when it runs as root, as CI does; skipped otherwise), every file the
// tool writes hits "no space left" at its first byte and part-way: the device is not changed,
// the old files stay as they were, no temporary file is left behind, and the message names the
// disk. Then: private permissions whatever the umask, and links and FIFOs standing where our
// files belong, which are never written through and never block.

#include "cloud/cloud_fixture.h"
#include "core/cloud/ebf.h"
#include "core/device/block1_backup.h"
#include "core/local/durable_file.h"
#include "core/local/history.h"
#include "core/local/json_file.h"
#include "core/local/logging.h"
#include "core/operations.h"
#include "emulator/emulator.h"
#include "i18n/i18n.h"

#include <QDirIterator>
#include <QTimeZone>
#include <QtTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

using namespace vexa;
using namespace vexa::test;

namespace {

const QString SERIAL = QStringLiteral("0102030405060708090A0B0C");
const QString KEY = QStringLiteral("firmware/Vexa_v5.7.0.bin");
constexpr qint64 DISK_BYTES = 1024 * 1024;
const QString NO_SPACE = QStringLiteral("no space left on the disk that holds ~/.vexatool");

// A tmpfs of its own at `folder`, which becomes HOME; filled up to a few bytes on request.
class FullDisk
{
public:
    explicit FullDisk(const QString &folder)
        : _folder(folder)
    {
        QDir().mkpath(folder);
        const QByteArray options = "size=" + QByteArray::number(DISK_BYTES) + ",mode=0755";
        _mounted = ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0,
                       options.constData())
            == 0;
        if (_mounted) {
            _home = qgetenv("HOME");
            qputenv("HOME", folder.toUtf8());
        }
    }
    ~FullDisk()
    {
        if (!_mounted)
            return;
        qputenv("HOME", _home);
        ::umount2(QFile::encodeName(_folder).constData(), MNT_DETACH);
    }
    bool mounted() const { return _mounted; }

    // Fills the disk, then gives back `leave` bytes.
    bool fill(qint64 leave)
    {
        const QByteArray name = QFile::encodeName(_folder + QStringLiteral("/filler"));
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const QByteArray chunk(64 * 1024, 'f');
        qint64 size = 0;
        for (;;) {
            const ssize_t n = ::write(fd, chunk.constData(), std::size_t(chunk.size()));
            if (n <= 0)
                break;
            size += n;
        }
        const bool ok = ::ftruncate(fd, std::max<qint64>(0, size - leave)) == 0;
        ::close(fd);
        return ok;
    }

private:
    QString _folder;
    QByteArray _home;
    bool _mounted = false;
};

QStringList files_below(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

QByteArray bytes_of(const QString &path)
{
    return durable::read_all(path, 64 * 1024 * 1024);
}

int mode_of(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool is_fifo(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A manifest whose release notes make it larger than the room left part-way.
QByteArray big_manifest(const QByteArray &image)
{
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    m["firmware"] = nlohmann::ordered_json::array(
        { firmware_entry("v5.7.0", image, QStringLiteral("stable"), std::string(60000, 'n')) });
    return json_file::dump(m);
}

QString warnings_of(const LogCapture &log)
{
    QStringList all;
    for (const LogRecord &r : log.records())
        if (r.type >= QtWarningMsg)
            all << r.message;
    return all.join(QLatin1Char('\n'));
}

} // namespace

class TstDurableFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void backup_on_a_full_disk_stops_before_the_device_data();
    void backup_on_a_full_disk_stops_before_the_device();
    void cache_and_settings_on_a_full_disk_keep_the_old_file_data();
    void cache_and_settings_on_a_full_disk_keep_the_old_file();
    void private_whatever_the_umask();
    void links_and_pipes_are_never_written_through_data();
    void links_and_pipes_are_never_written_through();

private:
    std::optional<CloudFixture> _cloud;
    DeviceLocks _locks;
};

void TstDurableFiles::init()
{
    emu::reset();
    _cloud.emplace();
    QVERIFY2(_cloud->server.is_running(), qPrintable(_cloud->server.error()));
}

void TstDurableFiles::cleanup()
{
    _cloud.reset();
    emu::reset();
}

void TstDurableFiles::backup_on_a_full_disk_stops_before_the_device_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<qint64>("room");
    for (const char *operation : { "reset-data", "upgrade", "boot-mode" }) {
        QTest::addRow("%s, at the first byte", operation) << operation << qint64(0);
        // Half of the 16384 bytes fit.
        QTest::addRow("%s, part-way", operation) << operation << qint64(8192);
    }
}

void TstDurableFiles::backup_on_a_full_disk_stops_before_the_device()
{
    QFETCH(QString, operation);
    QFETCH(qint64, room);
    FullDisk disk(_cloud->home.path() + QStringLiteral("/disk"));
    if (!disk.mounted())
        QSKIP("mounting a tmpfs needs root");
    const std::shared_ptr<emu::Device> device = emu::attach();
    // An earlier backup of this device, which must survive untouched.
    const emu::Bytes block1 = device->read(FLASH_BLOCK1_ADDR, BLOCK1_SIZE);
    const QString old = block1_backup::save(SERIAL, QStringLiteral("5.6.0"), block1,
        QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone::utc()));
    const QByteArray old_bytes = bytes_of(old);
    QVERIFY(disk.fill(room));
    const emu::Bytes flash = device->read(emu::FLASH_BASE, emu::FLASH_SIZE);

    QString error;
    QString stopped_by;
    try {
        if (operation == QLatin1String("reset-data"))
            ops::reset_data(_locks);
        else if (operation == QLatin1String("upgrade"))
            ops::write_firmware(make_image(4000), QStringLiteral("5.7.1"), _locks);
        else
            ops::write_boot_mode(3, _locks);
        QFAIL("the operation went on without its backup");
    } catch (const Block1BackupError &e) {
        error = QString::fromUtf8(e.what());
        stopped_by = QStringLiteral("backup");
    } catch (const durable::WriteError &e) {
        error = QString::fromUtf8(e.what());
        stopped_by = QStringLiteral("journal");
    }
    QVERIFY2(error.contains(NO_SPACE), qPrintable(error));
    // Without a byte free, the history's started record, which comes first, cannot be written;
    // with a little room it is, and the backup is what fails.
    QCOMPARE(stopped_by, room == 0 ? QStringLiteral("journal") : QStringLiteral("backup"));
    QVERIFY(device->read(emu::FLASH_BASE, emu::FLASH_SIZE) == flash);
    // Only the earlier copy is there, as it was: no empty copy, no temporary file.
    const QString folder = block1_backup::folder(SERIAL);
    QCOMPARE(files_below(folder), QStringList { QFileInfo(old).fileName() });
    QCOMPARE(bytes_of(old), old_bytes);
}

void TstDurableFiles::cache_and_settings_on_a_full_disk_keep_the_old_file_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("room");
    for (const char *file : { "manifest cache", "image cache", "settings" }) {
        QTest::addRow("%s, at the first byte", file) << file << qint64(0);
        QTest::addRow("%s, part-way", file) << file << qint64(8192);
    }
}

void TstDurableFiles::cache_and_settings_on_a_full_disk_keep_the_old_file()
{
    QFETCH(QString, file);
    QFETCH(qint64, room);
    FullDisk disk(_cloud->home.path() + QStringLiteral("/disk"));
    if (!disk.mounted())
        QSKIP("mounting a tmpfs needs root");
    const QByteArray image = make_image(64 * 1024, 3);
    CloudSync &client = _cloud->make_client();
    const QString cache = QDir::homePath() + QStringLiteral("/.vexatool/cache");
    const QString settings = QDir::homePath() + QStringLiteral("/.vexatool/settings.json");
    QString path;
    if (file == QLatin1String("manifest cache"))
        path = client.manifest_cache_path();
    else if (file == QLatin1String("image cache"))
        path = cache + QStringLiteral("/firmware/") + cache_stem(KEY) + QStringLiteral(".ebf");
    else
        path = settings;
    // The old file, larger than the room left, so that its replacement cannot fit either.
    const QByteArray old = file == QLatin1String("settings")
        ? QByteArray("{\n  \"language\": \"de-DE\",\n  \"pad\": \"") + QByteArray(60000, 'p')
            + "\"\n}"
        : file == QLatin1String("image cache")
        ? ebf::encrypt(make_image(64 * 1024, 4), Settings::get().cache_key)
        : big_manifest(make_image(100, 5));
    durable::replace(path, old);
    const QStringList files_before = files_below(QDir::homePath() + QStringLiteral("/.vexatool"));
    QVERIFY(disk.fill(room));

    LogCapture log;
    if (file == QLatin1String("manifest cache")) {
        _cloud->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(big_manifest(image)));
        const ManifestResult result = client.get_manifest();
        QVERIFY(result.manifest && !result.from_cache); // the catalogue itself is served
    } else if (file == QLatin1String("image cache")) {
        const QUrl oss = _cloud->server.url(QStringLiteral("/oss/image.bin"));
        _cloud->server.set_answer(
            TEST_DOWNLOAD_PATH, CloudAnswer::json(R"({"url": ")" + oss.toEncoded() + R"("})"));
        _cloud->server.set_answer(QStringLiteral("/oss/image.bin"), CloudAnswer::bytes(image));
        QCOMPARE(client.get_firmware_bin(KEY, ebf::md5_hex(image)), std::optional(image));
    } else {
        i18n::set_language(QStringLiteral("pt-BR"));
    }
    QCOMPARE(bytes_of(path), old);
    QCOMPARE(files_below(QDir::homePath() + QStringLiteral("/.vexatool")), files_before);
    const QString warnings = warnings_of(log);
    QVERIFY2(warnings.contains(NO_SPACE), qPrintable(warnings));
    QVERIFY2(warnings.contains(durable::shown_path(path)), qPrintable(warnings));
}

void TstDurableFiles::private_whatever_the_umask()
{
    const mode_t old_umask = ::umask(022);
    // An existing ~/.vexatool open to all, as an earlier version left it, is narrowed.
    const QString root = durable::private_root();
    QVERIFY(QDir().mkpath(root));
    QVERIFY(::chmod(QFile::encodeName(root).constData(), 0755) == 0);

    const std::shared_ptr<emu::Device> device = emu::attach();
    ops::write_firmware(make_image(4000), QStringLiteral("5.7.1"), _locks); // backup, history
    _cloud->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(big_manifest(make_image(10))));
    const QByteArray image = make_image(3000, 9);
    const QUrl oss = _cloud->server.url(QStringLiteral("/oss/image.bin"));
    _cloud->server.set_answer(
        TEST_DOWNLOAD_PATH, CloudAnswer::json(R"({"url": ")" + oss.toEncoded() + R"("})"));
    _cloud->server.set_answer(QStringLiteral("/oss/image.bin"), CloudAnswer::bytes(image));
    CloudSync &client = _cloud->make_client();
    QVERIFY(client.get_manifest().manifest);
    QVERIFY(client.get_firmware_bin(KEY, ebf::md5_hex(image)));
    i18n::set_language(QStringLiteral("fr-FR"));
    QVERIFY(logging::open_log_file(logging::log_folder()));
    logging::write_to_log_file(QtWarningMsg, "test", QStringLiteral("a line"));
    logging::close_log_file();
    ::umask(old_umask);

    const QStringList folders = { QString(), QStringLiteral("cache"),
        QStringLiteral("cache/firmware"), QStringLiteral("backups"),
        QStringLiteral("backups/") + SERIAL, QStringLiteral("logs") };
    for (const QString &f : folders)
        QVERIFY2(mode_of(QDir(root).filePath(f)) == 0700, qPrintable(f));
    const QStringList files = files_below(root);
    QVERIFY(files.size() >= 6); // manifest, image, backup, history, settings, log
    for (const QString &f : files)
        QVERIFY2(mode_of(QDir(root).filePath(f)) == 0600, qPrintable(f));
}

void TstDurableFiles::links_and_pipes_are_never_written_through_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("fifo");
    for (const char *file : { "history", "log", "manifest cache", "backup" }) {
        QTest::addRow("%s as a symbolic link", file) << file << false;
        QTest::addRow("%s as a FIFO", file) << file << true;
    }
}

void TstDurableFiles::links_and_pipes_are_never_written_through()
{
    QFETCH(QString, file);
    QFETCH(bool, fifo);
    const QString root = durable::private_root();
    const QDateTime when(QDate(2026, 5, 6), QTime(7, 8, 9), QTimeZone::utc());
    QString path;
    if (file == QLatin1String("history"))
        path = history::path();
    else if (file == QLatin1String("log"))
        path = logging::log_folder() + QStringLiteral("/vexatool.log");
    else if (file == QLatin1String("manifest cache"))
        path = root + QStringLiteral("/cache/manifest.json");
    else
        path = block1_backup::folder(SERIAL) + QStringLiteral("/block1_")
            + when.toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"))
            + QStringLiteral("_v5.6.0.bin");
    durable::make_folder(QFileInfo(path).absolutePath());
    // Someone else's file that a link points at: it must stay as it is.
    const QString victim = _cloud->home.path() + QStringLiteral("/victim");
    const QByteArray victim_bytes("not yours\n");
    QVERIFY(write_file_bytes(victim, victim_bytes));
    const QByteArray where = QFile::encodeName(path);
    QVERIFY(fifo ? ::mkfifo(where.constData(), 0600) == 0
                 : ::symlink(QFile::encodeName(victim).constData(), where.constData()) == 0);

    // Each call returns at once (a FIFO without a reader would block a plain open for good).
    if (file == QLatin1String("history")) {
        history::Entry entry;
        entry.time = when;
        entry.operation = QStringLiteral("reset-data");
        entry.result = QStringLiteral("ok");
        QString error;
        QVERIFY(!history::append(entry, &error));
        QVERIFY2(error.contains(durable::shown_path(path)), qPrintable(error));
        QVERIFY(history::read().empty());
    } else if (file == QLatin1String("log")) {
        QVERIFY(!logging::open_log_file(logging::log_folder()));
        logging::write_to_log_file(QtWarningMsg, "test", QStringLiteral("a line"));
        logging::close_log_file();
        QVERIFY(logging::last_log_lines(5).isEmpty());
    } else if (file == QLatin1String("manifest cache")) {
        // Read as an offline start would: refused, not waited on.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, json_file::read(path));
        // Replaced as a whole: the link or FIFO itself gives way to the new file.
        json_file::write_atomic(path,
            nlohmann::ordered_json::object({ { "firmware", nlohmann::ordered_json::array() } }));
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink() && !is_fifo(path));
    } else {
        const std::shared_ptr<emu::Device> device = emu::attach();
        // The copy takes a name of its own beside a link, or replaces a FIFO; it is the one found.
        const QString copy = block1_backup::save(
            SERIAL, QStringLiteral("5.6.0"), device->read(FLASH_BLOCK1_ADDR, BLOCK1_SIZE), when);
        QCOMPARE(block1_backup::newest(SERIAL)->path, copy);
        QVERIFY(QFileInfo(copy).isFile() && !QFileInfo(copy).isSymLink() && !is_fifo(copy));
    }
    QCOMPARE(read_file_bytes(victim), victim_bytes);
}

QTEST_GUILESS_MAIN(TstDurableFiles)
#include "tst_durable_files.moc"
