// A mirror as a bench room uses it: `vexactl mirror` writes one from the local cloud program,
// Debian's nginx (a process of the test's own, the test CA's certificate) or a read-only folder
// serves it after the cloud has stopped, and the real vexactl upgrades eight emulated adapters
// from it with no secret, the flash byte for byte the image. Mirrors damaged every way a copy,
// a disk or a hand can damage them are refused with the mirror named and the adapter untouched;
// running `vexactl mirror` again fetches only what is new and removes what the catalogue
// dropped, and a run that fails leaves the mirror as it was; a mirror that cannot be read gives
// way to the saved catalogue.

#include "core/device/flash_map.h"
#include "support/device_fixture.h"
#include "support/nginx.h"
#include "support/vexactl_rig.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vexa;
using namespace vexa::test;

namespace {

const QString TARGET = QStringLiteral("5.6.3"); // the smallest image of the sample catalogue
const QString TARGET_IMAGE = QStringLiteral("images/firmware/Vexa_v5.6.3.bin");
const QString OTHER_IMAGE = QStringLiteral("images/firmware/Vexa_v5.7.0.bin");
const QString BETA = QStringLiteral("VEXA2025"); // the local cloud's beta code
constexpr int ADAPTERS = 8;

QByteArray read_file(const QString &path)
{
    return Rig::read_file(path);
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

bool copy_folder(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = to + u'/' + QDir(from).relativeFilePath(file);
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(file, target))
            return false;
    }
    return true;
}

// Every file below `folder`, relative to it, sorted.
QStringList files_in(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

Json json_of(const QString &path)
{
    return Json::parse(read_file(path).toStdString(), nullptr, false);
}

QString sha256_hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Everything a run said: its standard error, its log events and its result's error.
QString said(const Run &r)
{
    QString text = r.err;
    for (const Json &e : r.events)
        for (const char *field : { "message", "error" })
            if (e.contains(field) && e.at(field).is_string())
                text += QLatin1Char('\n') + QString::fromStdString(e.at(field).get<std::string>());
    return text;
}

QString failure_of(const Run &r)
{
    return QStringLiteral("exit %1:\n%2").arg(r.exit).arg(said(r));
}

// A copy of a folder on a file system mounted read-only (a small tmpfs; as root, which CI is),
// or, for another user, with every write bit taken away.
class ReadOnlyCopy
{
public:
    ReadOnlyCopy(const QString &from, const QString &at)
        : _at(at)
    {
        QDir().mkpath(at);
        const QByteArray where = QFile::encodeName(at);
        _mounted = ::geteuid() == 0
            && ::mount("tmpfs", where.constData(), "tmpfs", 0, "size=8m,mode=0755") == 0;
        _ok = copy_folder(from, at);
        if (_mounted)
            _ok = _ok
                && ::mount("tmpfs", where.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                       "size=8m,mode=0755")
                    == 0;
        else
            for (const QString &file : files_in(at) << QString())
                QFile::setPermissions(QDir(at).filePath(file),
                    QFileDevice::ReadOwner | QFileDevice::ReadOther | QFileDevice::ExeOwner
                        | QFileDevice::ExeOther);
    }
    ~ReadOnlyCopy()
    {
        if (_mounted)
            ::umount2(QFile::encodeName(_at).constData(), MNT_DETACH);
    }
    bool ok() const { return _ok; }

private:
    QString _at;
    bool _mounted = false;
    bool _ok = false;
};

} // namespace

class TstMirror : public QObject
{
    Q_OBJECT

    QTemporaryDir _shared;
    QString _pristine; // the mirror made once from the local cloud
    QString _ca; // the test CA, and the server certificate it signed, for nginx
    QString _server_pem;
    QString _server_key;
    Nginx _table_nginx; // serves the damaged copies of damaged_mirror_is_refused

    // A reader of the mirror at `url`: no secret and no cloud settings at all.
    void read_mirror(Rig &rig, const QString &url) const
    {
        rig.env().insert(QStringLiteral("VEXA_MIRROR_URL"), url);
        rig.env().insert(QStringLiteral("VEXA_MANIFEST_URL"),
            QStringLiteral("https://firmware.example.invalid/manifest"));
        rig.env().insert(QStringLiteral("VEXA_DOWNLOAD_URL"),
            QStringLiteral("https://firmware.example.invalid/download"));
        rig.env().insert(QStringLiteral("VEXA_APP_SECRET"), QStringLiteral("CHANGE-ME"));
        rig.env().insert(QStringLiteral("VEXA_CA_FILE"), _ca);
    }

    // `vexactl upgrade TARGET --all` of eight adapters from the mirror at `url`: each adapter
    // holds the mirror's image byte for byte.
    void upgrade_eight_from(const QString &url)
    {
        Rig rig;
        const QStringList flashes = rig.bench(ADAPTERS);
        read_mirror(rig, url);
        QCOMPARE(rig.run({ QStringLiteral("list") }).exit, 0); // the emulator makes the adapters
        const Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("upgrade"), TARGET,
            QStringLiteral("--all"), QStringLiteral("--yes") });
        QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
        QCOMPARE(r.result().value("failed", -1), 0);
        QCOMPARE(r.result().value("count", 0), ADAPTERS);
        const QByteArray image = read_file(QDir(_pristine).filePath(TARGET_IMAGE));
        QVERIFY(image.size() > 100000);
        for (const QString &flash : flashes)
            QCOMPARE(block(read_file(flash), BLOCK6_ADDR, int(image.size()) + 2),
                image + QByteArray("\x55\xAA", 2));
    }

private slots:
    void initTestCase();
    void mirror_holds_the_catalogue();
    void nginx_mirror_upgrades_eight_adapters();
    void read_only_folder_mirror_upgrades_eight_adapters();
    void damaged_mirror_is_refused_data();
    void damaged_mirror_is_refused();
    void rerun_fetches_only_what_is_new();
    void failed_run_leaves_the_mirror_as_it_was();
    void unreadable_mirror_gives_way_to_the_saved_catalogue();
};

void TstMirror::initTestCase()
{
    QVERIFY(_shared.isValid());
    _pristine = _shared.filePath(QStringLiteral("mirror"));
    Rig rig;
    QVERIFY(rig.start_cloud());
    const Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("mirror"), _pristine });
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
    // The cloud's certificates outlive it: nginx serves with the same test CA's.
    const QString state = rig.home() + QStringLiteral("/cloud/");
    for (const char *name : { "ca.pem", "server.pem", "server.key" })
        QVERIFY(QFile::copy(state + QLatin1String(name), _shared.filePath(QLatin1String(name))));
    _ca = _shared.filePath(QStringLiteral("ca.pem"));
    _server_pem = _shared.filePath(QStringLiteral("server.pem"));
    _server_key = _shared.filePath(QStringLiteral("server.key"));
    // The cloud stops with the rig: every reader below has the mirror alone.
}

void TstMirror::mirror_holds_the_catalogue()
{
    // The stable images under images/ as the cloud keys them, the sums, the manifest; nothing
    // else (no lock or temporary file left behind).
    QCOMPARE(files_in(_pristine),
        QStringList({ QStringLiteral("SHA256SUMS"), TARGET_IMAGE, OTHER_IMAGE,
            QStringLiteral("images/firmware/Vexa_v6.0.0.bin"), QStringLiteral("manifest.json") }));
    // The cloud's own form: its other members kept, each entry's key the image's path.
    const Json manifest = json_of(QDir(_pristine).filePath(QStringLiteral("manifest.json")));
    QCOMPARE(manifest.value("product", ""), std::string("Vexa"));
    const Json firmware = manifest.value("firmware", Json::array());
    QCOMPARE(firmware.size(), std::size_t(3));
    for (const Json &entry : firmware) {
        const QString path = QString::fromStdString(entry.value("downloadKey", ""));
        const QByteArray image = read_file(QDir(_pristine).filePath(path));
        QCOMPARE(
            QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex()),
            QString::fromStdString(entry.value("md5", "")));
        QVERIFY(!entry.contains("channel") || entry.value("channel", "") != "beta");
    }
    // SHA256SUMS as sha256sum writes it, and sha256sum itself agrees.
    QProcess check;
    check.setWorkingDirectory(_pristine);
    check.start(QStringLiteral("sha256sum"),
        { QStringLiteral("--check"), QStringLiteral("--strict"), QStringLiteral("SHA256SUMS") });
    QVERIFY(check.waitForFinished(30000));
    QVERIFY2(check.exitCode() == 0, check.readAll().constData());
    QCOMPARE(read_file(QDir(_pristine).filePath(QStringLiteral("SHA256SUMS"))).count('\n'), 3);
    // Everyone may read it: a web server's user is not the one who wrote it.
    for (const QString &file : files_in(_pristine))
        QVERIFY(QFileInfo(QDir(_pristine).filePath(file))
                    .permissions()
                    .testFlag(QFileDevice::ReadOther));
}

void TstMirror::nginx_mirror_upgrades_eight_adapters()
{
    if (!Nginx::installed())
        QSKIP("nginx is not installed (scripts/setup --dev installs it)");
    Nginx nginx;
    QVERIFY2(nginx.start(_pristine, _server_pem, _server_key), qPrintable(nginx.error()));
    const QString url = nginx.url().toString();
    upgrade_eight_from(url);
    if (QTest::currentTestFailed())
        return;
    // The catalogue once, and the image once for all eight adapters.
    QCOMPARE(nginx.count(QStringLiteral("/manifest.json")), 1);
    QCOMPARE(nginx.count(QStringLiteral("/SHA256SUMS")), 1);
    QCOMPARE(nginx.count(QLatin1Char('/') + TARGET_IMAGE), 1);

    // diagnose and the catalogue name the mirror.
    Rig rig;
    read_mirror(rig, url);
    const Run diagnose = rig.run({ QStringLiteral("diagnose") });
    QVERIFY2(diagnose.out.contains(
                 QStringLiteral("catalogue source: the mirror %1 (no secret is sent)").arg(url)),
        qPrintable(diagnose.out));
    QVERIFY(diagnose.out.contains(QStringLiteral("mirror_url: %1  (from the environment: "
                                                 "VEXA_MIRROR_URL)")
                                      .arg(url)));
    const Run catalogue = rig.run({ QStringLiteral("catalogue") });
    QVERIFY2(catalogue.out.startsWith(QStringLiteral("Catalogue (from the mirror %1)").arg(url)),
        qPrintable(catalogue.out));
}

void TstMirror::read_only_folder_mirror_upgrades_eight_adapters()
{
    const QString at = _shared.filePath(QStringLiteral("read-only"));
    ReadOnlyCopy copy(_pristine, at);
    QVERIFY(copy.ok());
    QVERIFY(!QFile(at + QStringLiteral("/probe")).open(QIODevice::WriteOnly) || ::geteuid() == 0);
    upgrade_eight_from(QUrl::fromLocalFile(at + u'/').toString());
    QCOMPARE(files_in(at), files_in(_pristine)); // a reader writes nothing there
}

void TstMirror::damaged_mirror_is_refused_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("https"); // false: a folder
    const QStringList damages = { "image altered", "image of another version", "image cut short",
        "image missing", "sum altered", "sum missing", "SHA256SUMS missing", "manifest missing",
        "manifest cut short", "MD5 altered", "image outside the mirror" };
    for (const bool https : { true, false })
        for (const QString &damage : damages)
            QTest::newRow(qPrintable(
                damage + (https ? QStringLiteral(", nginx") : QStringLiteral(", folder"))))
                << damage << https;
}

void TstMirror::damaged_mirror_is_refused()
{
    QFETCH(QString, damage);
    QFETCH(bool, https);
    if (https && !Nginx::installed())
        QSKIP("nginx is not installed (scripts/setup --dev installs it)");
    static int row = 0;
    const QString name = QStringLiteral("row-%1").arg(++row);
    const QString rows = _shared.filePath(QStringLiteral("rows"));
    const QString folder = rows + u'/' + name;
    QVERIFY(copy_folder(_pristine, folder));
    const QDir dir(folder);
    const QString image_file = dir.filePath(TARGET_IMAGE);
    const QString sums_file = dir.filePath(QStringLiteral("SHA256SUMS"));
    const QString manifest_file = dir.filePath(QStringLiteral("manifest.json"));
    const QByteArray image = read_file(image_file);
    QByteArray sums = read_file(sums_file);
    const QByteArray manifest = read_file(manifest_file);
    const QByteArray target_line
        = sha256_hex(image).toLatin1() + "  " + TARGET_IMAGE.toLatin1() + '\n';
    QVERIFY(sums.contains(target_line));
    const auto with_entry = [&](const char *member, const std::string &value) {
        Json m = Json::parse(manifest.toStdString());
        for (Json &e : m["firmware"])
            if (e.value("version", "") == TARGET.toStdString())
                e[member] = value;
        return QByteArray::fromStdString(m.dump(2));
    };
    if (damage == QLatin1String("image altered")) {
        QByteArray altered = image;
        altered[altered.size() / 2] = char(altered[altered.size() / 2] ^ 0x10);
        QVERIFY(write_file(image_file, altered));
    } else if (damage == QLatin1String("image of another version")) {
        QVERIFY(write_file(image_file, read_file(dir.filePath(OTHER_IMAGE))));
    } else if (damage == QLatin1String("image cut short")) {
        QVERIFY(write_file(image_file, image.left(image.size() / 2)));
    } else if (damage == QLatin1String("image missing")) {
        QVERIFY(QFile::remove(image_file));
    } else if (damage == QLatin1String("sum altered")) {
        const QByteArray other = sha256_hex(read_file(dir.filePath(OTHER_IMAGE))).toLatin1();
        QVERIFY(write_file(
            sums_file, sums.replace(target_line, other + "  " + TARGET_IMAGE.toLatin1() + '\n')));
    } else if (damage == QLatin1String("sum missing")) {
        QVERIFY(write_file(sums_file, sums.replace(target_line, QByteArray())));
    } else if (damage == QLatin1String("SHA256SUMS missing")) {
        QVERIFY(QFile::remove(sums_file));
    } else if (damage == QLatin1String("manifest missing")) {
        QVERIFY(QFile::remove(manifest_file));
    } else if (damage == QLatin1String("manifest cut short")) {
        QVERIFY(write_file(manifest_file, manifest.left(manifest.size() / 2)));
    } else if (damage == QLatin1String("MD5 altered")) {
        QVERIFY(write_file(manifest_file, with_entry("md5", std::string(32, '0'))));
    } else if (damage == QLatin1String("image outside the mirror")) {
        QVERIFY(write_file(rows + QStringLiteral("/outside.bin"), image));
        QVERIFY(write_file(manifest_file, with_entry("downloadKey", "../outside.bin")));
    } else {
        QFAIL("unknown damage");
    }

    QString url;
    QString shown; // how vexactl names the mirror
    if (https) {
        if (!_table_nginx.running())
            QVERIFY2(_table_nginx.start(rows, _server_pem, _server_key),
                qPrintable(_table_nginx.error()));
        url = shown = _table_nginx.url(QStringLiteral("/%1/").arg(name)).toString();
    } else {
        url = QUrl::fromLocalFile(folder).toString();
        shown = folder;
    }
    Rig rig;
    rig.device_kind(Standard);
    read_mirror(rig, url);
    const QByteArray before = rig.flash();
    const Run r = rig.run(
        { QStringLiteral("--json"), QStringLiteral("upgrade"), TARGET, QStringLiteral("--yes") });
    QVERIFY2(r.exit == 4, qPrintable(failure_of(r)));
    QCOMPARE(r.result().value("ok", true), false);
    QVERIFY2(said(r).contains(shown), qPrintable(failure_of(r)));
    QVERIFY(rig.flash() == before); // nothing reached the adapter
    QVERIFY(r.of("progress").empty());
}

void TstMirror::rerun_fetches_only_what_is_new()
{
    Rig rig;
    QVERIFY(rig.start_cloud());
    const QString mirror = rig.home() + QStringLiteral("/mirror");
    const auto run = [&](const QStringList &options) {
        return rig.run(
            QStringList { QStringLiteral("--json"), QStringLiteral("mirror"), mirror } + options);
    };
    const auto counts = [](const Run &r) {
        const Json res = r.result();
        return QList<int> { res.value("images", -1), res.value("fetched", -1),
            res.value("kept", -1), res.value("removed", -1) };
    };
    const auto inode = [&](const QString &path) {
        struct stat st = {};
        return ::stat(QFile::encodeName(QDir(mirror).filePath(path)).constData(), &st) == 0
            ? qint64(st.st_ino)
            : qint64(-1);
    };

    Run r = run({ QStringLiteral("--only"), TARGET });
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
    QCOMPARE(counts(r), QList<int>({ 1, 1, 0, 0 }));
    const qint64 first = inode(TARGET_IMAGE);
    QTRY_COMPARE_WITH_TIMEOUT(rig.cloud_requests(QStringLiteral("/oss/")), 1, 5000);

    // The rest of the catalogue joins it; what is there stays as it is.
    r = run({});
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
    QCOMPARE(counts(r), QList<int>({ 3, 2, 1, 0 }));
    QCOMPARE(inode(TARGET_IMAGE), first);
    QTRY_COMPARE_WITH_TIMEOUT(rig.cloud_requests(QStringLiteral("/oss/")), 3, 5000);
    const std::vector<Json> images = r.of("image");
    QCOMPARE(images.size(), std::size_t(3));
    QCOMPARE(images.back().value("fetched", true), false);

    // Nothing new: nothing fetched.
    r = run({});
    QCOMPARE(counts(r), QList<int>({ 3, 0, 3, 0 }));
    QCOMPARE(rig.cloud_requests(QStringLiteral("/oss/")), 3);

    // What the catalogue (here: --only) no longer lists goes, with its sums.
    r = run({ QStringLiteral("--only"), QStringLiteral("v5.7.0") });
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
    QCOMPARE(counts(r), QList<int>({ 1, 0, 1, 2 }));
    QCOMPARE(files_in(mirror),
        QStringList(
            { QStringLiteral("SHA256SUMS"), OTHER_IMAGE, QStringLiteral("manifest.json") }));
    QCOMPARE(read_file(QDir(mirror).filePath(QStringLiteral("SHA256SUMS"))),
        sha256_hex(read_file(QDir(mirror).filePath(OTHER_IMAGE))).toLatin1() + "  "
            + OTHER_IMAGE.toLatin1() + '\n');
    const QByteArray manifest = read_file(QDir(mirror).filePath(QStringLiteral("manifest.json")));
    QCOMPARE(json_of(QDir(mirror).filePath(QStringLiteral("manifest.json")))
                 .value("firmware", Json::array())
                 .size(),
        std::size_t(1));

    // Refusals change nothing: a wrong beta code, a version the catalogue lacks.
    r = run({ QStringLiteral("--beta"), QStringLiteral("WRONG") });
    QCOMPARE(r.exit, 2);
    r = run({ QStringLiteral("--only"), QStringLiteral("9.9.9") });
    QCOMPARE(r.exit, 4);
    QVERIFY(said(r).contains(QStringLiteral("9.9.9")));
    QCOMPARE(read_file(QDir(mirror).filePath(QStringLiteral("manifest.json"))), manifest);

    // The beta channel with its code, several versions at once.
    r = run({ QStringLiteral("--beta"), BETA, QStringLiteral("--only"),
        QStringLiteral("5.8.0,5.7.0") });
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
    QCOMPARE(counts(r), QList<int>({ 2, 1, 1, 0 }));
    QVERIFY(QFile::exists(QDir(mirror).filePath(QStringLiteral("images/beta/Vexa_v5.8.0.bin"))));
}

void TstMirror::failed_run_leaves_the_mirror_as_it_was()
{
    Rig rig;
    // The cloud lists a digest for 5.6.3 that its image does not have.
    QVERIFY(rig.start_cloud({ QStringLiteral("--bad-md5"), TARGET }));
    const QString mirror = rig.home() + QStringLiteral("/mirror");
    Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("mirror"), mirror,
        QStringLiteral("--only"), QStringLiteral("5.7.0") });
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
    const QStringList files = files_in(mirror);
    const QByteArray manifest = read_file(QDir(mirror).filePath(QStringLiteral("manifest.json")));
    const QByteArray sums = read_file(QDir(mirror).filePath(QStringLiteral("SHA256SUMS")));

    // 6.0.0 is fetched and put in place, 5.7.0 kept, then 5.6.3 fails its check.
    r = rig.run({ QStringLiteral("--json"), QStringLiteral("mirror"), mirror });
    QVERIFY2(r.exit == 4, qPrintable(failure_of(r)));
    QVERIFY2(said(r).contains(QStringLiteral("the image of 5.6.3")), qPrintable(failure_of(r)));
    QVERIFY(said(r).contains(QStringLiteral("was left as it was")));
    QCOMPARE(r.of("image").size(), std::size_t(2));
    QCOMPARE(files_in(mirror), files); // the image it added is gone again
    QCOMPARE(read_file(QDir(mirror).filePath(QStringLiteral("manifest.json"))), manifest);
    QCOMPARE(read_file(QDir(mirror).filePath(QStringLiteral("SHA256SUMS"))), sums);

    // Without a cloud there is no catalogue to mirror: the mirror stays.
    rig.stop_cloud();
    r = rig.run({ QStringLiteral("--json"), QStringLiteral("mirror"), mirror });
    QVERIFY2(r.exit == 4, qPrintable(failure_of(r)));
    QCOMPARE(files_in(mirror), files);
    QCOMPARE(read_file(QDir(mirror).filePath(QStringLiteral("manifest.json"))), manifest);
}

void TstMirror::unreadable_mirror_gives_way_to_the_saved_catalogue()
{
    if (!Nginx::installed())
        QSKIP("nginx is not installed (scripts/setup --dev installs it)");
    Nginx nginx;
    QVERIFY2(nginx.start(_pristine, _server_pem, _server_key), qPrintable(nginx.error()));
    Rig rig;
    rig.device_kind(Standard);
    read_mirror(rig, nginx.url().toString());
    Run r = rig.run(
        { QStringLiteral("--json"), QStringLiteral("upgrade"), TARGET, QStringLiteral("--yes") });
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));

    // The mirror goes away: the catalogue and the image saved from it serve, as the cloud's do.
    nginx.stop();
    r = rig.run({ QStringLiteral("--json"), QStringLiteral("catalogue") });
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
    QCOMPARE(r.result().value("offline", false), true);
    QVERIFY(said(r).contains(nginx.url().toString()));
    rig.device_kind(OldFirmware);
    r = rig.run(
        { QStringLiteral("--json"), QStringLiteral("upgrade"), TARGET, QStringLiteral("--yes") });
    QVERIFY2(r.exit == 0, qPrintable(failure_of(r)));
    const QByteArray image = read_file(QDir(_pristine).filePath(TARGET_IMAGE));
    QCOMPARE(block(rig.flash(), BLOCK6_ADDR, int(image.size())), image);

    // Nothing saved and no mirror to read: refused, the mirror named.
    Rig fresh;
    fresh.device_kind(Standard);
    const QString gone = _shared.filePath(QStringLiteral("no-such-mirror"));
    read_mirror(fresh, gone);
    r = fresh.run(
        { QStringLiteral("--json"), QStringLiteral("upgrade"), TARGET, QStringLiteral("--yes") });
    QCOMPARE(r.exit, 4);
    QVERIFY2(
        said(r).contains(QStringLiteral("no catalogue: the mirror %1 cannot be read").arg(gone)),
        qPrintable(failure_of(r)));
}

QTEST_GUILESS_MAIN(TstMirror)
#include "tst_mirror.moc"
