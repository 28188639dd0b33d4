// The local firmware cloud, run as its own process and talked to through the application's
// cloud client: the catalogue and its images, the bearer secret, the pre-signed object-storage
// addresses, the fault switches (command line and control endpoint), its state folder, its
// stop on SIGTERM/SIGINT, and clients that misbehave.

#include "core/cloud/cloud_sync.h"
#include "core/cloud/https_get.h"
#include "core/local/settings.h"
#include "support/test_support.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <chrono>
#include <sys/prctl.h>

#include <csignal>
#include <memory>
#include <optional>

using namespace vexa;
using namespace vexa::test;
using namespace std::chrono_literals;

namespace {

// Runs the server as a child process and checks its answers both through the application's client
// and through direct HTTPS or raw socket requests. One server is started in initTestCase and
// shared; init makes a new TempHome and points the global Settings at that server, and cleanup
// asks the control endpoint for a reset. get() takes its trust from those Settings, so a test with
// a server of its own has to set them to it before calling get(). The manifest fetched at the
// start, before a fault is set, is the reference for versions, keys and MD5 values in later tests.
const QString EXECUTABLE = QStringLiteral(VEXA_FAKE_CLOUD_EXE);
// Given to the server as --secret and to the client through settings(), so both sides agree unless
// a test changes one of them.
const QString SECRET = QStringLiteral("FakeTestSecret042");
// Sixteen bytes, handed to the client's settings alone; the server is not told this key.
const QByteArray CACHE_KEY = QByteArrayLiteral("FakeCloudKey0123");
// Log category by which captured messages are filtered, so that messages of other categories do
// not count.
const QString CLOUD = QStringLiteral("core.cloud_sync");
// The manifest test wants as many "info" keys as this list has and a non-blank text for each
// entry, which together rule out an extra language.
const QStringList LANGUAGES = { QStringLiteral("en-US"), QStringLiteral("ja-JP"),
    QStringLiteral("zh-CN"), QStringLiteral("fr-FR"), QStringLiteral("de-DE"),
    QStringLiteral("ru-RU"), QStringLiteral("pt-BR"), QStringLiteral("es-MX") };
const QString DEVICE_MAJOR = QStringLiteral("5"); // the emulated device runs 5.6.0
constexpr int MIN_IMAGE_SIZE = 180 * 1024;
constexpr int MAX_IMAGE_SIZE = 786430; // what sectors 6 to 11 hold beside the tail
constexpr auto START_TIMEOUT = 20s; // the first start makes certificates with openssl
constexpr auto STOP_TIMEOUT = 10s;
// Bounds a direct request as well as the client's image download; the hang test passes a much
// shorter limit.
constexpr auto REQUEST_TIMEOUT = 5s;
// Replaces the client's own pause between attempts, so that tests which run through three failing
// attempts stay quick.
constexpr auto FAST_PAUSE = 20ms;
// Expected when the command line is refused; a server that ends cleanly on a signal gives 0
// instead.
constexpr int EXIT_USAGE = 2;

// One vexa-fake-cloud process; stopped with SIGTERM when the object goes.
class FakeCloud
{
public:
    // Stores the folder's path without owning the folder. Whoever owns it must outlive this
    // object: the tests declare the QTemporaryDir first, so that the server has stopped before its
    // folder is removed.
    explicit FakeCloud(QString state_dir, QStringList extra = {})
        : _state(std::move(state_dir))
        , _extra(std::move(extra))
    { }
    // Harmless after an explicit stop() or without a start(), as stop() then returns at once;
    // otherwise it blocks until the process has ended.
    ~FakeCloud() { stop(); }

    // Starts the process and waits for its "listening on" line; empty on success.
    QString start()
    {
        _process = std::make_unique<QProcess>();
        _process->setProgram(EXECUTABLE);
        // Should this test die, the server goes with it instead of lingering.
        _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _process->setArguments(
            QStringList { QStringLiteral("--state"), _state, QStringLiteral("--secret"), SECRET }
            + _extra);
        _process->start();
        // Catches an executable that cannot be launched at all; one that launches and then gives
        // up is caught in the loop below.
        if (!_process->waitForStarted())
            return _process->errorString();
        QElapsedTimer clock;
        clock.start();
        // canReadLine() is true only once a whole line has arrived, so a half-written line is not
        // parsed. The wait is cut into slices of 100 ms so that an early exit and the time limit
        // are noticed in between.
        while (!_process->canReadLine()) {
            // A server that refuses to start ends here with its error output in the returned text;
            // state_folder_has_one_server looks for its message in exactly this string.
            if (_process->state() == QProcess::NotRunning)
                return QStringLiteral("exited with %1: %2")
                    .arg(_process->exitCode())
                    .arg(QString::fromUtf8(_process->readAllStandardError()));
            if (clock.elapsed() > std::chrono::milliseconds(START_TIMEOUT).count())
                return QStringLiteral("no \"listening on\" line in time");
            _process->waitForReadyRead(100);
        }
        const QString line = QString::fromUtf8(_process->readLine()).trimmed();
        // Anchored at both ends: a different scheme, host or extra text counts as a failed start.
        // The line break has been trimmed off before.
        static const QRegularExpression pattern(
            QStringLiteral("^listening on https://127\\.0\\.0\\.1:(\\d+)$"));
        const QRegularExpressionMatch m = pattern.match(line);
        if (!m.hasMatch())
            return QStringLiteral("unexpected first line \"%1\"").arg(line);
        // No fixed port is passed by the tests, so the announced line is where the port is
        // learned; url() and settings() depend on it.
        _port = m.captured(1).toUShort();
        return {};
    }

    // SIGTERM (or another signal) and wait; the exit code, or -1 when it did not end well.
    int stop(int signal_number = SIGTERM)
    {
        // Has to come before the kill: processId() is 0 when nothing runs, and kill() with 0 would
        // signal the caller's whole process group, this test included. A process that already
        // ended normally reports its exit code again, one that was not started gives -1.
        if (!_process || _process->state() == QProcess::NotRunning)
            return _process && _process->exitStatus() == QProcess::NormalExit ? _process->exitCode()
                                                                              : -1;
        ::kill(static_cast<pid_t>(_process->processId()), signal_number);
        if (!_process->waitForFinished(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(STOP_TIMEOUT).count()))) {
            // After ten seconds without an end the process is killed outright, and the second wait
            // collects it. The result is -1 even though the process is gone.
            _process->kill();
            _process->waitForFinished();
            return -1;
        }
        // Death by the signal itself is a crash exit and gives -1. A result of 0 therefore shows
        // that the server caught the signal and left by its own exit path.
        return _process->exitStatus() == QProcess::NormalExit ? _process->exitCode() : -1;
    }

    // Reading drains the buffer, so each call returns just what was written since the last one; a
    // caller waiting for some text must add the pieces up. Needs a start() before it, as _process
    // is null until then.
    QString error_output() { return QString::fromUtf8(_process->readAllStandardError()); }
    // 0 until start() has succeeded.
    quint16 port() const { return _port; }
    QString state_file(const QString &name) const { return _state + QLatin1Char('/') + name; }
    QString url(const QString &path) const
    {
        // The path is put in last because it may contain "%2", as in
        // "/download?key=firmware%2FVexa_v5.7.0.bin", which a further arg() call would take for a
        // place marker.
        return QStringLiteral("https://127.0.0.1:%1%2").arg(_port).arg(path);
    }

    // Application settings that point at this server and trust its CA.
    Settings settings() const
    {
        // To be called after start(), since both addresses carry the port read there. It builds a
        // value and leaves the global Settings alone; the caller decides whether to install it.
        Settings s;
        s.manifest_url = url(QStringLiteral("/manifest"));
        s.download_url = url(QStringLiteral("/download"));
        s.app_secret = SECRET;
        s.cache_key = CACHE_KEY;
        s.timeout_s = 5;
        s.ca_file = state_file(QStringLiteral("ca.pem"));
        return s;
    }

private:
    QString _state;
    QStringList _extra;
    // Kept after the process has ended, so that the exit code and the remaining error output can
    // still be read after stop().
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
};

// A file that cannot be opened and an empty file both give an empty array; callers compare with
// expected content, so either shows up as a failed check.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// toHex() writes lower-case digits, the same form as the manifest's "md5" values, so the two can
// be compared as plain strings.
QString md5_of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

HttpsResult get(const QString &url, const QByteArray &authorization = {},
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT)
{
    HttpsRequest r;
    r.url = QUrl(url);
    // Tests for null, not for empty: the default argument sends no Authorization header, whereas
    // an empty but non-null value would still send one.
    if (!authorization.isNull())
        r.headers = { { QByteArray("Authorization"), authorization } };
    r.timeout = timeout;
    // Read from the global Settings at every call, so the same address can succeed or fail its
    // certificate check depending on which server's settings were installed last.
    r.network = CloudConfig::from(Settings::get()).network; // trusts the fake cloud's CA
    return https_get(r);
}

QByteArray bearer(const QString &secret = SECRET)
{
    return "Bearer " + secret.toLatin1();
}

// The whole exchange of `request` on a raw connection: what came back before the server
// closed it (empty when nothing did).
QByteArray raw_exchange(quint16 port, const QString &ca_file, const QByteArray &request, bool tls)
{
    // Applies to each single wait, not to the exchange as a whole.
    constexpr int WAIT_MS = 5000;
    std::unique_ptr<QTcpSocket> socket;
    if (tls) {
        auto ssl = std::make_unique<QSslSocket>();
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        // Replaces the default list of authorities, so only a certificate that chains to this file
        // passes the handshake.
        conf.setCaCertificates(QSslCertificate::fromPath(ca_file));
        ssl->setSslConfiguration(conf);
        ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        // The text does not begin with "HTTP/" and is not empty, so a failed handshake is not
        // mistaken for an HTTP answer or for a silent close.
        if (!ssl->waitForEncrypted(WAIT_MS))
            return "handshake failed: " + ssl->errorString().toUtf8();
        socket = std::move(ssl);
    } else {
        // Without TLS the request's bytes reach the port as they are, in the place where the
        // server expects a handshake.
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!socket->waitForConnected(WAIT_MS))
            return "connect failed";
    }
    socket->write(request);
    socket->waitForBytesWritten(WAIT_MS);
    QByteArray reply;
    // The loop ends when the server closes the connection or sends nothing for five seconds. A
    // server that keeps the connection open costs that full wait.
    while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(WAIT_MS))
        reply += socket->readAll();
    // Bytes that arrived together with the close are still buffered when the loop ends; without
    // this last read a short answer could be lost.
    return reply + socket->readAll();
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, fills the rows from the
// matching "_data" slot, and runs init and cleanup around each row, not just around each function.
class TstFakeCloud : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void env_file_sets_up_the_application();
    void manifest_holds_the_catalogue();
    void images_download_with_matching_md5_data();
    void images_download_with_matching_md5();
    void wrong_secret_is_refused_data();
    void wrong_secret_is_refused();
    void wrong_secret_fails_the_client();
    void tampered_address_is_forbidden_data();
    void tampered_address_is_forbidden();
    void expired_address_fails_the_download();
    void status_fault_makes_the_manifest_fall_back();
    void bad_md5_fault_fails_the_download();
    void hang_fault_never_answers_data();
    void hang_fault_never_answers();
    void control_refuses_bad_values_data();
    void control_refuses_bad_values();
    void faults_from_the_command_line();
    void bad_command_lines_data();
    void bad_command_lines();
    void hostile_requests_data();
    void hostile_requests();
    void limits_hold_against_idle_clients();
    void state_folder_has_one_server();
    void restart_reuses_and_repairs_certificates_data();
    void restart_reuses_and_repairs_certificates();

private:
    // Sends a control request to the main server; its JSON answer (empty on failure).
    QJsonObject control(const QString &query = {});
    std::unique_ptr<CloudSync> client(const FakeCloud &cloud, int timeout_s = 5) const;
    std::optional<QJsonObject> entry(const QJsonObject &manifest, const QString &version) const;

    // Declared before _cloud, so it is destroyed after it: the server is stopped while its folder
    // still exists.
    QTemporaryDir _state;
    std::unique_ptr<FakeCloud> _cloud;
    // Optional so that init can build a new one for each test and cleanup can drop it again; a
    // fresh home means that no manifest cached by an earlier test is found.
    std::optional<TempHome> _home;
    QJsonObject _manifest; // as first served, without faults
};

// If a check fails here, Qt Test skips the test functions, so these may use _cloud and _manifest
// without checking that they are set.
void TstFakeCloud::initTestCase()
{
    QVERIFY2(QFile::exists(EXECUTABLE), qPrintable(EXECUTABLE));
    QVERIFY(_state.isValid());
    _cloud = std::make_unique<FakeCloud>(_state.path());
    const QString error = _cloud->start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The port file must hold the number the server announced, followed by one line break.
    QCOMPARE(read_file(_cloud->state_file(QStringLiteral("port"))),
        QByteArray::number(_cloud->port()) + '\n');
    // Must precede the first get(), which would otherwise not know the CA that this server's
    // certificate comes from.
    Settings::set(_cloud->settings());
    const HttpsResult r = get(_cloud->url(QStringLiteral("/manifest")), bearer());
    QVERIFY2(r.replied && r.status == 200, qPrintable(r.error));
    _manifest = QJsonDocument::fromJson(r.body).object();
    QVERIFY(!_manifest.isEmpty());
}

// Installing the settings again for each test matters because some tests point the global Settings
// at a server of their own and leave them so.
void TstFakeCloud::init()
{
    _home.emplace();
    Settings::set(_cloud->settings());
}

void TstFakeCloud::cleanup()
{
    // Faults set through the control endpoint stay in force after the request, so without a reset
    // a hang or a status fault would spill over into the next test.
    control(QStringLiteral("reset=1"));
    _home.reset();
}

// With an empty query nothing is changed and the current state comes back. The answer holds
// "faults", the switches in force, and "requests", the counts by endpoint. A failed request gives
// an empty object, in which number lookups read as 0.
QJsonObject TstFakeCloud::control(const QString &query)
{
    const HttpsResult r
        = get(_cloud->url(QStringLiteral("/__control")) + QLatin1Char('?') + query, bearer());
    if (!r.replied || r.status != 200)
        return {};
    return QJsonDocument::fromJson(r.body).object();
}

// Builds a client whose limits suit the tests. The configuration comes from the server passed in,
// not from the global Settings, so the client follows that server whichever one is installed; the
// server must have been started.
std::unique_ptr<CloudSync> TstFakeCloud::client(const FakeCloud &cloud, int timeout_s) const
{
    CloudConfig config = CloudConfig::from(cloud.settings());
    config.timeout_s = timeout_s;
    auto c = std::make_unique<CloudSync>(config);
    c->retry_pause = FAST_PAUSE;
    c->image_timeout = REQUEST_TIMEOUT;
    return c;
}

// Returns the first entry with this version, or nothing when there is none; a manifest without a
// "firmware" array is treated like an empty catalogue.
std::optional<QJsonObject> TstFakeCloud::entry(
    const QJsonObject &manifest, const QString &version) const
{
    for (const QJsonValue &v : manifest.value(QStringLiteral("firmware")).toArray())
        if (v.toObject().value(QStringLiteral("version")).toString() == version)
            return v.toObject();
    return std::nullopt;
}

void TstFakeCloud::env_file_sets_up_the_application()
{
    const QByteArray env = read_file(_cloud->state_file(QStringLiteral("env")));
    // Takes lines of the form VEXA_NAME='value' with no quote inside the value. Other lines, such
    // as the export line, do not match and are skipped.
    static const QRegularExpression assignment(QStringLiteral("^(VEXA_[A-Z_]+)='([^']*)'$"));
    QStringList names;
    for (const QByteArray &line : env.split('\n')) {
        const QRegularExpressionMatch m = assignment.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        names << m.captured(1);
        // Puts the values into this process's own environment, which stands in the way of other
        // tests until they are removed again below.
        qputenv(m.captured(1).toLatin1().constData(), m.captured(2).toUtf8());
    }
    const Settings loaded = Settings::load(QString());
    // Done before the first check on purpose: a failing QCOMPARE returns from the function at once
    // and would leave the variables set for later tests.
    for (const QString &name : std::as_const(names))
        qunsetenv(name.toLatin1().constData());

    // Six assignments, matched by the six settings checked below: two addresses, the secret, the
    // CA file, the cache key and the beta code.
    QCOMPARE(names.size(), 6);
    const Settings expected = _cloud->settings();
    QCOMPARE(loaded.manifest_url, expected.manifest_url);
    QCOMPARE(loaded.download_url, expected.download_url);
    QCOMPARE(loaded.app_secret, SECRET);
    QCOMPARE(loaded.ca_file, expected.ca_file);
    // Checked for being usable rather than for a value, because the server was not given CACHE_KEY
    // and writes a key of its own.
    QVERIFY(loaded.cache_key_usable());
    QVERIFY(!loaded.beta_code.isEmpty());
    QVERIFY(env.contains("export VEXA_MANIFEST_URL"));
    // The file contains the bearer secret, so neither the group nor others may read it; the mask
    // leaves the owner's rights out of the comparison.
    QCOMPARE(QFile::permissions(_cloud->state_file(QStringLiteral("env")))
            & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
        QFileDevice::Permissions());
}

void TstFakeCloud::manifest_holds_the_catalogue()
{
    const ManifestResult r = client(*_cloud)->get_manifest();
    QVERIFY(r.manifest.has_value());
    QVERIFY(!r.from_cache);
    // The client keeps the manifest in another JSON type, so it is written out and parsed again to
    // compare it with the one fetched directly. The order of object keys does not matter in that
    // comparison.
    const QJsonObject manifest
        = QJsonDocument::fromJson(QByteArray::fromStdString(r.manifest->dump())).object();
    QCOMPARE(manifest, _manifest);

    const QJsonArray firmware = manifest.value(QStringLiteral("firmware")).toArray();
    QCOMPARE(firmware.size(), 4);
    static const QRegularExpression version_form(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"));
    static const QRegularExpression md5_form(QStringLiteral("^[0-9a-f]{32}$"));
    int beta = 0;
    int other_major = 0;
    QStringList keys;
    for (const QJsonValue &v : firmware) {
        const QJsonObject e = v.toObject();
        const QString version = e.value(QStringLiteral("version")).toString();
        QVERIFY2(version_form.match(version).hasMatch(), qPrintable(version));
        QVERIFY2(md5_form.match(e.value(QStringLiteral("md5")).toString()).hasMatch(),
            qPrintable(version));
        const QString key = e.value(QStringLiteral("downloadKey")).toString();
        // Ties the key to the version: 5.7.0 has to end in "/Vexa_v5.7.0.bin".
        QVERIFY2(key.endsWith(QStringLiteral("/Vexa_v") + version + QStringLiteral(".bin")),
            qPrintable(key));
        keys << key;
        if (e.value(QStringLiteral("channel")).toString() == QStringLiteral("beta"))
            ++beta;
        // Compares the part before the first dot, so "6.0.0" gives "6" and counts as another major
        // version, while "5.7.0" gives "5" and does not.
        if (version.section(QLatin1Char('.'), 0, 0) != DEVICE_MAJOR)
            ++other_major;
        const QJsonObject info = e.value(QStringLiteral("info")).toObject();
        QCOMPARE(info.keys().size(), LANGUAGES.size());
        for (const QString &language : LANGUAGES)
            QVERIFY2(!info.value(language).toString().trimmed().isEmpty(),
                qPrintable(version + QLatin1Char(' ') + language));
    }
    QCOMPARE(beta, 1);
    QCOMPARE(other_major, 1);
    // Dropping duplicates and still finding four keys proves that no two entries share an image.
    keys.removeDuplicates();
    QCOMPARE(keys.size(), 4);
    // Non-ASCII notes reach the cache file as themselves.
    const QByteArray cache = read_file(client(*_cloud)->manifest_cache_path());
    QVERIFY(cache.contains(QStringLiteral("重大更新").toUtf8()));
}

// The rows come from the manifest fetched in initTestCase, so a version added to the catalogue is
// tested without a change here.
void TstFakeCloud::images_download_with_matching_md5_data()
{
    QTest::addColumn<QString>("version");
    for (const QJsonValue &v : _manifest.value(QStringLiteral("firmware")).toArray()) {
        const QString version = v.toObject().value(QStringLiteral("version")).toString();
        QTest::newRow(qPrintable(version)) << version;
    }
}

void TstFakeCloud::images_download_with_matching_md5()
{
    QFETCH(QString, version);
    const std::optional<QJsonObject> e = entry(_manifest, version);
    QVERIFY(e.has_value());
    const QString key = e->value(QStringLiteral("downloadKey")).toString();
    const QString md5 = e->value(QStringLiteral("md5")).toString();
    const std::unique_ptr<CloudSync> sync = client(*_cloud);

    // The count of image requests so far; the server is shared, so only the difference is
    // meaningful.
    const qint64 oss_before
        = control().value(QStringLiteral("requests"))[QStringLiteral("oss")].toInteger();
    // Goes through both steps of a download: asking for the signed address with the secret, then
    // fetching the image from it.
    const std::optional<QByteArray> image = sync->get_firmware_bin(key, md5);
    QVERIFY(image.has_value());
    QCOMPARE(md5_of(*image), md5);
    // Both bounds are allowed values: 184320 to 786430 bytes.
    QVERIFY2(image->size() >= MIN_IMAGE_SIZE && image->size() <= MAX_IMAGE_SIZE,
        qPrintable(QString::number(image->size())));
    // The same bytes on every run: the pseudo-random content carries its version.
    QVERIFY(image->contains("Vexa firmware v" + version.toLatin1()));

    // A second request is served from the encrypted cache without asking the cloud.
    QCOMPARE(sync->get_firmware_bin(key, md5), image);
    // Two calls, one image request: with 3 counted before, the total must now be 4. A total of 5
    // would mean that the second call had gone to the server again.
    QCOMPARE(control().value(QStringLiteral("requests"))[QStringLiteral("oss")].toInteger(),
        oss_before + 1);
}

void TstFakeCloud::wrong_secret_is_refused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("authorization"); // null: no header at all
    const QStringList paths = { QStringLiteral("/manifest"),
        QStringLiteral("/download?key=firmware%2FVexa_v5.7.0.bin"), QStringLiteral("/__control") };
    for (const QString &path : paths) {
        // Cuts the query off, so that the row names stay readable.
        const QByteArray p = path.section(QLatin1Char('?'), 0, 0).toLatin1();
        QTest::newRow((p + ", no header").constData()) << path << QByteArray();
        // Same length as the right secret and different in the last character alone, so a
        // comparison that stops early would let it through.
        QTest::newRow((p + ", wrong secret").constData())
            << path << bearer(QStringLiteral("FakeTestSecret043"));
        // One character short, which catches a comparison that only looks at the length of what
        // was sent.
        QTest::newRow((p + ", secret prefix").constData()) << path << bearer(SECRET.chopped(1));
        QTest::newRow((p + ", secret without scheme").constData()) << path << SECRET.toLatin1();
        QTest::newRow((p + ", other scheme").constData())
            << path << QByteArray("Basic " + SECRET.toLatin1());
    }
}

void TstFakeCloud::wrong_secret_is_refused()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, authorization);
    const HttpsResult r = get(_cloud->url(path), authorization);
    QVERIFY2(r.replied, qPrintable(r.error));
    QCOMPARE(r.status, 401);
    // A refusal must not carry catalogue data: both the manifest's download keys and a signed
    // address contain "firmware/".
    QVERIFY(!r.body.contains("firmware/"));
}

void TstFakeCloud::wrong_secret_fails_the_client()
{
    LogCapture logs;
    Settings s = _cloud->settings();
    // Only this local copy gets the wrong secret. The addresses and the CA file stay right, so the
    // failure can come from nothing but the secret.
    s.app_secret = QStringLiteral("NotTheSecret12345");
    CloudConfig config = CloudConfig::from(s);
    config.timeout_s = 5;
    CloudSync sync(config);
    sync.retry_pause = FAST_PAUSE;

    const ManifestResult r = sync.get_manifest();
    QVERIFY(!r.manifest.has_value());
    // The home is new for this test, so there is no cached manifest that could hide the refusal.
    QVERIFY(!r.from_cache);
    const std::optional<QJsonObject> e = entry(_manifest, QStringLiteral("5.7.0"));
    QVERIFY(e.has_value());
    // Key and MD5 are the real ones from the reference manifest, which leaves the secret as the
    // sole reason to fail.
    QVERIFY(!sync.get_firmware_bin(e->value(QStringLiteral("downloadKey")).toString(),
                     e->value(QStringLiteral("md5")).toString())
                 .has_value());
    const QString text = logs.all_text();
    // Shows that a 401 is retried like other failures: both requests give up after the third
    // attempt and name the last status.
    QVERIFY2(text.contains(QStringLiteral("manifest unreachable after 3 attempts: HTTP 401")),
        qPrintable(text));
    QVERIFY2(
        text.contains(QStringLiteral("download URL request failed after 3 attempts: HTTP 401")),
        qPrintable(text));
}

void TstFakeCloud::tampered_address_is_forbidden_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("status");
    // The unchanged address has to work, or the 403 rows would prove nothing.
    QTest::newRow("as given") << QString() << 200;
    QTest::newRow("signature altered") << QStringLiteral("sig") << 403;
    QTest::newRow("signature missing") << QStringLiteral("no sig") << 403;
    QTest::newRow("expiry missing") << QStringLiteral("no expires") << 403;
    QTest::newRow("expiry extended") << QStringLiteral("expires") << 403;
    QTest::newRow("other key, same signature") << QStringLiteral("key") << 403;
    QTest::newRow("signature of an earlier run") << QStringLiteral("foreign") << 403;
}

void TstFakeCloud::tampered_address_is_forbidden()
{
    QFETCH(QString, change);
    QFETCH(int, status);
    // Each row asks for a new address and then changes one thing about it.
    const HttpsResult answer
        = get(_cloud->url(QStringLiteral("/download?key=firmware%2FVexa_v5.7.0.bin")), bearer());
    QVERIFY2(answer.replied && answer.status == 200, qPrintable(answer.error));
    QUrl url(QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("url")).toString());
    QVERIFY(url.isValid());
    QCOMPARE(url.host(), QStringLiteral("127.0.0.1"));
    // The path is "/oss/" followed by the download key, here with the key's slash as a real path
    // separator.
    QCOMPARE(url.path(), QStringLiteral("/oss/firmware/Vexa_v5.7.0.bin"));

    QUrlQuery query(url);
    const QString sig = query.queryItemValue(QStringLiteral("sig"));
    const qint64 expires = query.queryItemValue(QStringLiteral("expires")).toLongLong();
    QVERIFY(!sig.isEmpty());
    // Expiry is given in seconds since the epoch. An absent or unreadable value turns into 0 and
    // fails here.
    QVERIFY(expires > QDateTime::currentSecsSinceEpoch());
    if (change == QStringLiteral("sig")) {
        QString altered = sig;
        // Swaps the first digit for "0", or for "1" if it is "0" already, so the signature is
        // certain to differ yet keeps its length and hexadecimal form.
        altered[0] = altered[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        query.removeQueryItem(QStringLiteral("sig"));
        query.addQueryItem(QStringLiteral("sig"), altered);
    } else if (change == QStringLiteral("no sig")) {
        query.removeQueryItem(QStringLiteral("sig"));
    } else if (change == QStringLiteral("no expires")) {
        query.removeQueryItem(QStringLiteral("expires"));
    } else if (change == QStringLiteral("expires")) {
        // Both items are taken out and put back as expiry, then signature, with the expiry one day
        // (86400 s) later and the signature unchanged. It must fail because the signature covers
        // the expiry.
        query.removeAllQueryItems(QStringLiteral("sig"));
        query.removeAllQueryItems(QStringLiteral("expires"));
        query.addQueryItem(QStringLiteral("expires"), QString::number(expires + 86400));
        query.addQueryItem(QStringLiteral("sig"), sig);
    } else if (change == QStringLiteral("key")) {
        // Points at another image that the catalogue does offer, so a 403 here comes from the
        // signature being bound to the key and not from an unknown file.
        url.setPath(QStringLiteral("/oss/firmware/Vexa_v5.6.3.bin"));
    } else if (change == QStringLiteral("foreign")) {
        // An HMAC under another secret has the right form and nothing else.
        query.removeQueryItem(QStringLiteral("sig"));
        // The value is the SHA-256 digest of a fixed text, 64 hexadecimal digits long.
        query.addQueryItem(QStringLiteral("sig"),
            QString::fromLatin1(
                QCryptographicHash::hash("another run", QCryptographicHash::Sha256).toHex()));
    }
    // The QUrlQuery is a separate copy; without this call the changes above would not reach the
    // address.
    url.setQuery(query);
    // No Authorization header is sent: the signature in the address alone has to open the image.
    const HttpsResult r = get(url.toString());
    QVERIFY2(r.replied, qPrintable(r.error));
    QCOMPARE(r.status, status);
    if (status == 200)
        QCOMPARE(md5_of(r.body),
            entry(_manifest, QStringLiteral("5.7.0"))->value(QStringLiteral("md5")).toString());
    else
        QVERIFY(r.body.contains("<Error>"));
}

void TstFakeCloud::expired_address_fails_the_download()
{
    LogCapture logs;
    // With a lifetime of 0 the address is already expired when the client follows it, so the test
    // needs no waiting. The control answer confirms that the switch took effect.
    QCOMPARE(control(QStringLiteral("url_lifetime=0"))
                 .value(QStringLiteral("faults"))[QStringLiteral("url_lifetime")]
                 .toInt(),
        0);
    const std::optional<QJsonObject> e = entry(_manifest, QStringLiteral("5.6.3"));
    QVERIFY(e.has_value());
    QVERIFY(!client(*_cloud)
                 ->get_firmware_bin(e->value(QStringLiteral("downloadKey")).toString(),
                     e->value(QStringLiteral("md5")).toString())
                 .has_value());
    // The request for the address succeeds; it is the image request that gets the 403, and the
    // message has to name that second step.
    QVERIFY2(logs.contains(CLOUD, QtCriticalMsg, QStringLiteral("OSS download failed: HTTP 403")),
        qPrintable(logs.all_text()));
}

void TstFakeCloud::status_fault_makes_the_manifest_fall_back()
{
    LogCapture logs;
    // One client serves the whole test. Its first fetch fills the cache that the later fallback
    // needs, since the home starts out empty.
    const std::unique_ptr<CloudSync> sync = client(*_cloud);
    const ManifestResult fresh = sync->get_manifest();
    QVERIFY(fresh.manifest.has_value());
    QVERIFY(!fresh.from_cache);

    const QJsonObject state = control(QStringLiteral("manifest_status=503"));
    QCOMPARE(state.value(QStringLiteral("faults"))[QStringLiteral("manifest_status")].toInt(), 503);
    // Taken from the answer that switched the fault on, so the first, successful fetch is already
    // in the count.
    const qint64 before
        = state.value(QStringLiteral("requests"))[QStringLiteral("manifest")].toInteger();
    const ManifestResult fallback = sync->get_manifest();
    QVERIFY(fallback.manifest.has_value());
    // The 503 does not surface as a missing manifest: the copy stored by the first fetch is
    // returned and marked as cached.
    QVERIFY(fallback.from_cache);
    QCOMPARE(*fallback.manifest, *fresh.manifest);
    // One call makes three attempts, so a count of 1 before has to become 4.
    QCOMPARE(control().value(QStringLiteral("requests"))[QStringLiteral("manifest")].toInteger(),
        before + 3);
    const QStringList warnings = logs.messages(CLOUD, QtWarningMsg);
    // Three failed attempts give one warning, not one for each attempt.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().startsWith(
                 QStringLiteral("manifest unreachable after 3 attempts: HTTP 503: ")),
        qPrintable(warnings.first()));

    // Switched off again, the cloud answers anew.
    control(QStringLiteral("manifest_status=0"));
    QVERIFY(!sync->get_manifest().from_cache);
}

void TstFakeCloud::bad_md5_fault_fails_the_download()
{
    LogCapture logs;
    const QString version = QStringLiteral("5.7.0");
    // The true MD5, from the manifest fetched before the fault was set.
    const QString good = entry(_manifest, version)->value(QStringLiteral("md5")).toString();
    control(QStringLiteral("bad_md5=") + version);
    const std::unique_ptr<CloudSync> sync = client(*_cloud);
    const ManifestResult r = sync->get_manifest();
    QVERIFY(r.manifest.has_value());
    const QJsonObject manifest
        = QJsonDocument::fromJson(QByteArray::fromStdString(r.manifest->dump())).object();
    const std::optional<QJsonObject> e = entry(manifest, version);
    QVERIFY(e.has_value());
    const QString bad = e->value(QStringLiteral("md5")).toString();
    QVERIFY(bad != good);
    // Still 32 characters, so the value fails by its content and not by its length.
    QCOMPARE(bad.size(), 32);
    // Only the chosen version is touched.
    QCOMPARE(entry(manifest, QStringLiteral("5.6.3")), entry(_manifest, QStringLiteral("5.6.3")));

    // Asks with the false MD5 from the manifest, as the application would. The image itself is
    // intact, so it is the client's own check that has to turn it down.
    QVERIFY(!sync->get_firmware_bin(e->value(QStringLiteral("downloadKey")).toString(), bad)
                 .has_value());
    // "actual" being the true MD5 proves that the fault changes the manifest and leaves the
    // image's bytes alone.
    QVERIFY2(logs.contains(CLOUD, QtCriticalMsg,
                 QStringLiteral("MD5 mismatch: expected=%1 actual=%2").arg(bad, good)),
        qPrintable(logs.all_text()));
}

void TstFakeCloud::hang_fault_never_answers_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("manifest") << QStringLiteral("manifest");
    QTest::newRow("download") << QStringLiteral("download");
    QTest::newRow("oss") << QStringLiteral("oss");
}

void TstFakeCloud::hang_fault_never_answers()
{
    QFETCH(QString, endpoint);
    // An address signed before the hang, so that only the hang stands in the way.
    const HttpsResult signed_url
        = get(_cloud->url(QStringLiteral("/download?key=firmware%2FVexa_v5.7.0.bin")), bearer());
    QVERIFY(signed_url.replied);
    const QString oss
        = QJsonDocument::fromJson(signed_url.body).object().value(QStringLiteral("url")).toString();

    control(QStringLiteral("hang=") + endpoint);
    // Picks the address to ask: the two API endpoints are built here, while the storage endpoint
    // needs the one signed above.
    const QString url = endpoint == QStringLiteral("manifest")
        ? _cloud->url(QStringLiteral("/manifest"))
        : endpoint == QStringLiteral("download")
        ? _cloud->url(QStringLiteral("/download?key=firmware%2FVexa_v5.7.0.bin"))
        : oss;
    // 300 ms is enough to see that nothing comes, and keeps the rows short. The storage address
    // goes without the bearer secret, as its signature is what counts.
    const HttpsResult r
        = get(url, endpoint == QStringLiteral("oss") ? QByteArray() : bearer(), 300ms);
    // A hang differs from a status fault: there is no HTTP answer at all, and the error has to
    // speak of a time-out.
    QVERIFY(!r.replied);
    QVERIFY2(r.error.contains(QStringLiteral("timed out")), qPrintable(r.error));

    // The control endpoint itself never hangs, and the other endpoints still answer.
    QCOMPARE(control().value(QStringLiteral("faults"))[QStringLiteral("hang")].toArray(),
        QJsonArray { endpoint });
    // Skipped for the manifest row, where this very endpoint is the one that hangs.
    if (endpoint != QStringLiteral("manifest"))
        QCOMPARE(get(_cloud->url(QStringLiteral("/manifest")), bearer()).status, 200);
}

void TstFakeCloud::control_refuses_bad_values_data()
{
    QTest::addColumn<QString>("query");
    // 199 and the 600 in the next row lie directly outside the accepted range of 200 to 599. A
    // status of 0 is accepted elsewhere as switching the fault off.
    QTest::newRow("status below 200") << QStringLiteral("manifest_status=199");
    QTest::newRow("status above 599") << QStringLiteral("oss_status=600");
    // The middle character is the letter O, so a parser that stops at the first non-digit and
    // keeps the 5 is caught too.
    QTest::newRow("status not a number") << QStringLiteral("download_status=5O3");
    QTest::newRow("negative status") << QStringLiteral("download_status=-1");
    QTest::newRow("unknown endpoint status") << QStringLiteral("upload_status=500");
    QTest::newRow("unknown hang") << QStringLiteral("hang=manifest,everything");
    // The first version exists and the second does not; the list has to be refused as a whole.
    QTest::newRow("unknown version") << QStringLiteral("bad_md5=5.7.0,9.9.9");
    QTest::newRow("negative lifetime") << QStringLiteral("url_lifetime=-5");
    // Starts with a valid setting, which must not be applied when the unknown parameter after it
    // is refused.
    QTest::newRow("unknown parameter") << QStringLiteral("manifest_status=503&speed=fast");
}

void TstFakeCloud::control_refuses_bad_values()
{
    QFETCH(QString, query);
    // The switches before the request, compared at the end to show that nothing changed.
    const QJsonObject before = control().value(QStringLiteral("faults")).toObject();
    const HttpsResult r = get(_cloud->url(QStringLiteral("/__control?")) + query, bearer());
    QVERIFY2(r.replied, qPrintable(r.error));
    QCOMPARE(r.status, 400);
    QVERIFY(!QJsonDocument::fromJson(r.body)
                 .object()
                 .value(QStringLiteral("message"))
                 .toString()
                 .isEmpty());
    // Nothing of a refused request takes effect, not even its valid parts.
    QCOMPARE(control().value(QStringLiteral("faults")).toObject(), before);
}

void TstFakeCloud::faults_from_the_command_line()
{
    QTemporaryDir state;
    // Repeating --bad-md5 adds to the list instead of replacing it; the check below expects both
    // versions in the order given.
    FakeCloud cloud(state.path(),
        { QStringLiteral("--manifest-status"), QStringLiteral("500"), QStringLiteral("--hang"),
            QStringLiteral("oss"), QStringLiteral("--bad-md5"), QStringLiteral("6.0.0"),
            QStringLiteral("--bad-md5"), QStringLiteral("5.6.3"), QStringLiteral("--url-lifetime"),
            QStringLiteral("60") });
    const QString error = cloud.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Needed before get(), which must trust the CA of this second server rather than that of the
    // shared one.
    Settings::set(cloud.settings());

    const HttpsResult r = get(cloud.url(QStringLiteral("/__control")), bearer());
    QVERIFY2(r.replied && r.status == 200, qPrintable(r.error));
    const QJsonObject faults
        = QJsonDocument::fromJson(r.body).object().value(QStringLiteral("faults")).toObject();
    QCOMPARE(faults.value(QStringLiteral("manifest_status")).toInt(), 500);
    // A status that was not set on the command line reads as 0.
    QCOMPARE(faults.value(QStringLiteral("download_status")).toInt(), 0);
    QCOMPARE(faults.value(QStringLiteral("hang")).toArray(), QJsonArray { QStringLiteral("oss") });
    QCOMPARE(faults.value(QStringLiteral("bad_md5")).toArray(),
        (QJsonArray { QStringLiteral("6.0.0"), QStringLiteral("5.6.3") }));
    QCOMPARE(faults.value(QStringLiteral("url_lifetime")).toInt(), 60);

    // With no cache to fall back on, the manifest is absent.
    const ManifestResult m = client(cloud)->get_manifest();
    // The client gets neither an answer nor a cached copy, because the home is new and this server
    // has failed from its first request on.
    QVERIFY(!m.manifest.has_value());
    QVERIFY(!m.from_cache);
    QCOMPARE(get(cloud.url(QStringLiteral("/manifest")), bearer()).status, 500);
    QCOMPARE(cloud.stop(), 0);
}

void TstFakeCloud::bad_command_lines_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A piece of text that the error output has to contain, so the user can tell which argument
    // was refused.
    QTest::addColumn<QString>("message");
    QTest::newRow("port out of range") << QStringList { QStringLiteral("--port"),
        QStringLiteral("70000") } << QStringLiteral("port");
    QTest::newRow("status out of range") << QStringList { QStringLiteral("--oss-status"),
        QStringLiteral("99") } << QStringLiteral("oss status");
    QTest::newRow("unknown hang") << QStringList { QStringLiteral("--hang"),
        QStringLiteral("sideways") }
                                  << QStringLiteral("sideways");
    QTest::newRow("unknown version") << QStringList { QStringLiteral("--bad-md5"),
        QStringLiteral("9.9.9") } << QStringLiteral("9.9.9");
    QTest::newRow("empty secret") << QStringList { QStringLiteral("--secret"), QString() }
                                  << QStringLiteral("secret");
    // A line break in the secret could not be sent as one header value; what follows it would read
    // as a header line of its own.
    QTest::newRow("secret with a line break") << QStringList { QStringLiteral("--secret"),
        QStringLiteral("a\r\nX-Evil: 1") } << QStringLiteral("secret");
    QTest::newRow("unknown option")
        << QStringList { QStringLiteral("--fast") } << QStringLiteral("fast");
    QTest::newRow("head time-out of zero") << QStringList { QStringLiteral("--head-timeout-ms"),
        QStringLiteral("0") } << QStringLiteral("head timeout");
    QTest::newRow("no connections") << QStringList { QStringLiteral("--max-connections"),
        QStringLiteral("0") } << QStringLiteral("max connections");
    QTest::newRow("stray argument")
        << QStringList { QStringLiteral("now") } << QStringLiteral("now");
}

void TstFakeCloud::bad_command_lines()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QTemporaryDir state;
    QProcess p;
    // The state folder named here does not exist yet, which lets the last check tell whether the
    // server created it.
    p.start(EXECUTABLE,
        QStringList { QStringLiteral("--state"), state.path() + QStringLiteral("/s") } + arguments);
    // A server that accepted the arguments would keep running, and the wait would fail after ten
    // seconds.
    QVERIFY(p.waitForFinished(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(STOP_TIMEOUT).count())));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), EXIT_USAGE);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
    // The "listening on" line goes to standard output, so nothing may appear there when the start
    // is refused.
    QVERIFY(p.readAllStandardOutput().isEmpty());
    // The arguments are checked before the state folder is touched, so a mistyped option leaves
    // nothing behind.
    QVERIFY(!QFile::exists(state.path() + QStringLiteral("/s")));
}

void TstFakeCloud::hostile_requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("reply_start"); // empty: the server just closes
    QTest::newRow("plain HTTP on the TLS port")
        << QByteArray("GET /manifest HTTP/1.1\r\nHost: x\r\n\r\n") << false << QByteArray();
    QTest::newRow("garbage request line")
        << QByteArray("\x01\x02 nonsense\r\n\r\n") << true << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("target without a slash")
        << QByteArray("GET manifest HTTP/1.1\r\n\r\n") << true << QByteArray("HTTP/1.1 400 ");
    QTest::newRow("header without a colon")
        << QByteArray("GET /manifest HTTP/1.1\r\nAuthorization Bearer x\r\n\r\n") << true
        << QByteArray("HTTP/1.1 400 ");
    // The second header is the right one; the request still has to fail, since it is unclear which
    // of the two should count.
    QTest::newRow("two Authorization headers")
        << "GET /manifest HTTP/1.1\r\nAuthorization: Bearer x\r\nAuthorization: " + bearer()
            + "\r\n\r\n"
        << true << QByteArray("HTTP/1.1 400 ");
    // Carries the right secret, so the 405 is about the method and not about authorization.
    QTest::newRow("POST") << "POST /manifest HTTP/1.1\r\nAuthorization: " + bearer()
            + "\r\nContent-Length: 2\r\n\r\n{}"
                          << true << QByteArray("HTTP/1.1 405 ");
    // The padding is 17408 bytes and no blank line ever ends the head, so the server has to refuse
    // while it is still reading.
    QTest::newRow("oversized head")
        << "GET /manifest HTTP/1.1\r\nX-Pad: " + QByteArray(17 * 1024, 'a') << true
        << QByteArray("HTTP/1.1 431 ");
    // "%0D%0A" decodes to a line break. The address has no signature, hence the 403; the word
    // FORGED makes the test look at the log as well.
    QTest::newRow("path with a line break") << QByteArray("GET /oss/a%0D%0AFORGED HTTP/1.1\r\n\r\n")
                                            << true << QByteArray("HTTP/1.1 403 ");
    // Sent without a secret and still answered with 404, not 401.
    QTest::newRow("unknown path") << QByteArray("GET /../../etc/passwd HTTP/1.1\r\n\r\n") << true
                                  << QByteArray("HTTP/1.1 404 ");
    // Lines ending in a bare line feed are accepted, so a request with the right secret succeeds.
    QTest::newRow("bare line feeds") << "GET /manifest HTTP/1.1\nAuthorization: " + bearer()
            + "\n\n" << true << QByteArray("HTTP/1.1 200 ");
}

void TstFakeCloud::hostile_requests()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, tls);
    QFETCH(QByteArray, reply_start);
    const QByteArray reply
        = raw_exchange(_cloud->port(), _cloud->state_file(QStringLiteral("ca.pem")), request, tls);
    // Bytes other than HTTP are allowed here, as a TLS server may send an alert before it closes.
    if (reply_start.isEmpty())
        QVERIFY2(!reply.startsWith("HTTP/"), reply.constData());
    else
        QVERIFY2(reply.startsWith(reply_start), reply.left(200).constData());
    if (request.contains("FORGED")) {
        // The log shows the control characters as "?" instead of starting a new record.
        QString log;
        // error_output() hands out each piece once, so the pieces are collected in "log" while the
        // macro repeats the check until the text appears or its time runs out.
        QTRY_VERIFY((log += _cloud->error_output()).contains(QStringLiteral("/oss/a??FORGED")));
        QVERIFY(!log.contains(QStringLiteral("\nFORGED")));
    }
    // The server lives on and answers the next client.
    QCOMPARE(get(_cloud->url(QStringLiteral("/manifest")), bearer()).status, 200);
}

void TstFakeCloud::limits_hold_against_idle_clients()
{
    QTemporaryDir state;
    // A head time-out of one second and two places are small enough to reach both limits quickly.
    FakeCloud cloud(state.path(),
        { QStringLiteral("--head-timeout-ms"), QStringLiteral("1000"),
            QStringLiteral("--max-connections"), QStringLiteral("2") });
    const QString error = cloud.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    Settings::set(cloud.settings());
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslCertificate::fromPath(cloud.state_file(QStringLiteral("ca.pem"))));

    // Two clients that connect and then only trickle part of a head fill every place...
    std::vector<std::unique_ptr<QSslSocket>> idle;
    for (int i = 0; i < 2; ++i) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(conf);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), cloud.port());
        QVERIFY(socket->waitForEncrypted(5000));
        // A request line without the blank line that ends a head: the server keeps waiting for the
        // rest, and the connection holds its place.
        socket->write("GET /manifest HTTP/1.1\r\n");
        QVERIFY(socket->waitForBytesWritten(5000));
        idle.push_back(std::move(socket));
    }
    // ...so a third is sent away without an answer...
    QTRY_VERIFY(raw_exchange(cloud.port(), cloud.state_file(QStringLiteral("ca.pem")),
        "GET /manifest HTTP/1.1\r\nAuthorization: " + bearer() + "\r\n\r\n", true)
                    .isEmpty());
    // ...until the head time-out ends the idle ones with 408 and frees their places.
    for (const auto &socket : idle) {
        QByteArray reply;
        // An idle client may have been closed while the third one was being tried. Its answer is
        // then already buffered, the loop is skipped, and the read after it still finds the 408.
        while (socket->state() == QAbstractSocket::ConnectedState && socket->waitForReadyRead(5000))
            reply += socket->readAll();
        reply += socket->readAll();
        QVERIFY2(reply.startsWith("HTTP/1.1 408 "), reply.constData());
    }
    // Repeated because a place may become free slightly after the idle client has seen its
    // connection close.
    QTRY_COMPARE(get(cloud.url(QStringLiteral("/manifest")), bearer()).status, 200);
    QCOMPARE(cloud.stop(), 0);
}

void TstFakeCloud::state_folder_has_one_server()
{
    // Uses the folder of the shared server, which is still running in it.
    FakeCloud second(_state.path());
    const QString error = second.start();
    // start() returns the error output of a process that exits early, which is how the server's
    // own message gets here.
    QVERIFY2(error.contains(QStringLiteral("in use by process")), qPrintable(error));
    // The first server and its port file are untouched.
    QCOMPARE(read_file(_cloud->state_file(QStringLiteral("port"))),
        QByteArray::number(_cloud->port()) + '\n');
    // The first server must go on answering after the second one has given up.
    QCOMPARE(get(_cloud->url(QStringLiteral("/manifest")), bearer()).status, 200);
}

void TstFakeCloud::restart_reuses_and_repairs_certificates_data()
{
    QTest::addColumn<int>("signal_number");
    QTest::addColumn<QString>("damage"); // file spoiled between the runs, or none
    QTest::newRow("SIGTERM, files intact") << int(SIGTERM) << QString();
    QTest::newRow("SIGINT, files intact") << int(SIGINT) << QString();
    QTest::newRow("key replaced") << int(SIGTERM) << QStringLiteral("server.key");
    // Half a file still begins with the right marker line, so a look at the start alone would not
    // notice the damage.
    QTest::newRow("CA truncated") << int(SIGTERM) << QStringLiteral("ca.pem");
    QTest::newRow("server certificate missing") << int(SIGTERM) << QStringLiteral("server.pem");
}

void TstFakeCloud::restart_reuses_and_repairs_certificates()
{
    QFETCH(int, signal_number);
    QFETCH(QString, damage);
    QTemporaryDir state;
    QByteArray first_ca;
    {
        // The inner scope ends this run completely before a file is damaged and the folder is used
        // again.
        FakeCloud cloud(state.path());
        const QString error = cloud.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Kept to tell later whether the second run reused this CA or made a new one.
        first_ca = read_file(cloud.state_file(QStringLiteral("ca.pem")));
        QVERIFY(first_ca.startsWith("-----BEGIN CERTIFICATE-----"));
        QVERIFY(QFile::exists(cloud.state_file(QStringLiteral("env"))));
        QCOMPARE(QFile::permissions(cloud.state_file(QStringLiteral("server.key")))
                & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
            QFileDevice::Permissions());
        // Both signals have to lead to an orderly exit with code 0.
        QCOMPARE(cloud.stop(signal_number), 0);
        QVERIFY(cloud.error_output().contains(QStringLiteral("stopping on signal")));
        // The port and env files describe a running server, so they go when it stops; the
        // certificates stay for the next start.
        QVERIFY(!QFile::exists(cloud.state_file(QStringLiteral("port"))));
        QVERIFY(!QFile::exists(cloud.state_file(QStringLiteral("env"))));
    }
    const QString damaged = state.path() + QLatin1Char('/') + damage;
    if (damage == QStringLiteral("server.key")) {
        // A valid key of the same kind, but not the certificate's.
        QProcess openssl;
        // Overwrites the server's key with a freshly made one. Taken by itself the file is sound,
        // so the mismatch shows only when key and certificate are compared.
        openssl.start(QStringLiteral("openssl"),
            { QStringLiteral("ecparam"), QStringLiteral("-name"), QStringLiteral("prime256v1"),
                QStringLiteral("-genkey"), QStringLiteral("-noout"), QStringLiteral("-out"),
                damaged });
        QVERIFY(openssl.waitForFinished() && openssl.exitCode() == 0);
    } else if (damage == QStringLiteral("ca.pem")) {
        QFile f(damaged);
        // Cuts the certificate file in half; resize() works on the closed file through its path.
        QVERIFY(f.resize(first_ca.size() / 2));
    } else if (!damage.isEmpty()) {
        QVERIFY(QFile::remove(damaged));
    }

    FakeCloud cloud(state.path());
    const QString error = cloud.start();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QByteArray ca = read_file(cloud.state_file(QStringLiteral("ca.pem")));
    // Intact files have to be reused byte for byte. After damage to one of them a new CA is
    // expected, even when it was the server's key or certificate that was spoiled.
    if (damage.isEmpty())
        QCOMPARE(ca, first_ca);
    else
        QVERIFY(ca != first_ca && ca.startsWith("-----BEGIN CERTIFICATE-----"));
    // Whatever happened, the client trusts the server through the CA in the state folder.
    Settings::set(cloud.settings());
    const ManifestResult m = client(cloud)->get_manifest();
    QVERIFY(m.manifest.has_value());
    // A fetch that is not from the cache means that the TLS connection to the restarted server was
    // accepted with the CA now in the folder.
    QVERIFY(!m.from_cache);
    QCOMPARE(cloud.stop(), 0);
}

// Supplies main() with a core application and no GUI. The include after it is needed because the
// class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TstFakeCloud)
#include "tst_fake_cloud.moc"
