// The HTTPS exchanges themselves: certificate verification, redirects, gzip, time-outs and
// refused connections, the real pause between attempts, cancelling from another thread, and
// logs that never hold the bearer secret, the cache key or an address's signature.

#include "cloud/cloud_fixture.h"
#include "core/cloud/ebf.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QtTest>

#include <optional>

using namespace vexa;
using namespace vexa::test;
using namespace std::chrono_literals;

namespace {

const QByteArray MANIFEST = R"({"firmware": [{"version": "v5.7.0", "info": {"en-US": "x"}}]})";
// The last part of this key, with the extension ebf, names the image's file in the firmware cache:
// Vexa_v5.7.0.ebf.
const QString KEY = QStringLiteral("firmware/Vexa_v5.7.0.bin");
const QString OSS_PATH = QStringLiteral("/oss/image.bin");
// 12000 bytes. Its MD5 is what the tests pass to get_firmware_bin as the expected checksum.
const QByteArray IMAGE = QByteArray("VEXA").repeated(3000);
constexpr auto PROMPT = 500ms; // generous bound for "promptly" on a loaded machine

} // namespace

// Each test and data row gets its own server and home from init. Clients built directly from a
// config still share that home's cache with the fixture's client.
class TstCloudTransport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void untrusted_certificate_is_refused();
    void redirects_data();
    void redirects();
    void image_redirect_to_http_is_refused();
    void gzip_is_decoded();
    void slow_answer_within_the_time_out();
    void refused_connection_fails_fast();
    void attempts_are_spaced_by_the_real_pause();
    void cancel_ends_a_waiting_request_data();
    void cancel_ends_a_waiting_request();
    void cancel_ends_an_image_download();
    void logs_never_hold_secrets();

private:
    std::optional<CloudFixture> f;
};

void TstCloudTransport::init()
{
    f.emplace();
    QVERIFY2(f->server.is_running(), qPrintable(f->server.error()));
}

void TstCloudTransport::cleanup()
{
    f.reset();
}

void TstCloudTransport::untrusted_certificate_is_refused()
{
    TestCloudServer untrusted(TestCloudServer::Certificate::SelfSigned);
    QVERIFY2(untrusted.is_running(), qPrintable(untrusted.error()));
    untrusted.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(MANIFEST));
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(MANIFEST));
    CloudSync &trusted_client = f->make_client();
    // Besides proving the set-up, this fetch fills the cache, which is why the refused fetch below
    // ends with from_cache.
    QVERIFY(trusted_client.get_manifest().manifest.has_value()); // the same set-up works

    CloudSync client(config_for(untrusted.url(TEST_MANIFEST_PATH).toString()));
    client.retry_pause = FAST_PAUSE;
    LogCapture logs;
    const ManifestResult r = client.get_manifest();
    QVERIFY(r.from_cache); // the copy the trusted server gave
    // The handshake fails before anything is sent, so the bearer secret does not reach a server
    // whose certificate is not accepted.
    QVERIFY(untrusted.requests().isEmpty());
    QCOMPARE(r.fault, CatalogueFault::unreachable);
    QVERIFY2(r.reason.startsWith(QStringLiteral("TLS failure: SSL handshake failed")),
        qPrintable(r.reason));
    QVERIFY2(r.description().startsWith(
                 QStringLiteral("the cloud 127.0.0.1 cannot be reached: TLS failure: ")),
        qPrintable(r.description()));
    const QStringList debug = logs.messages(CLOUD_LOG, QtDebugMsg);
    QVERIFY2(debug.value(0).startsWith(QStringLiteral("manifest attempt 1/3 error: SSL")),
        qPrintable(debug.value(0)));
}

// target is a word that redirects() turns into an address, because the servers' ports are known
// only once they run.
void TstCloudTransport::redirects_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("followed");
    QTest::addColumn<bool>("authorized"); // whether the target was sent the bearer secret
    QTest::newRow("to HTTPS, same origin") << QStringLiteral("https") << true << true;
    // The secret is meant for the origin it was given to.
    QTest::newRow("to another host") << QStringLiteral("host") << true << false;
    QTest::newRow("to another port") << QStringLiteral("port") << true << false;
    QTest::newRow("to HTTP") << QStringLiteral("http") << false << false;
    QTest::newRow("a loop") << QStringLiteral("loop") << false << false;
}

// The manifest address answers with a redirect, and the test checks whether the target was asked,
// whether it was sent the secret, and whether a refusal was tried again.
void TstCloudTransport::redirects()
{
    QFETCH(QString, target);
    QFETCH(bool, followed);
    QFETCH(bool, authorized);
    const QString moved = QStringLiteral("/moved");
    TestCloudServer other; // the same test CA vouches for it
    QVERIFY(other.is_running());
    QUrl to = f->server.url(moved);
    if (target == QLatin1String("http"))
        to = f->server.plain_url(moved);
    else if (target == QLatin1String("host"))
        to.setHost(QStringLiteral("localhost"));
    else if (target == QLatin1String("port"))
        to = other.url(moved);
    else if (target == QLatin1String("loop"))
        to = f->server.url(TEST_MANIFEST_PATH);
    // The requests must be counted where the redirect leads. Only the "port" row uses the second
    // server.
    TestCloudServer &receiver = target == QLatin1String("port") ? other : f->server;
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::redirect(to));
    receiver.set_answer(moved, CloudAnswer::json(MANIFEST));
    LogCapture logs;
    const ManifestResult r = f->make_client().get_manifest();
    QCOMPARE(r.manifest.has_value(), followed);
    QCOMPARE(receiver.count(moved), followed ? 1 : 0);
    // The first request carries the secret in every row, so its absence at the target means that
    // it was dropped on the way.
    QCOMPARE(
        f->server.requests(TEST_MANIFEST_PATH).value(0).authorization, "Bearer " + TEST_APP_SECRET);
    if (followed)
        QCOMPARE(receiver.requests(moved).value(0).authorization,
            authorized ? "Bearer " + TEST_APP_SECRET : QByteArray());
    for (const CloudRequest &r : f->server.requests())
        QVERIFY(r.tls); // nothing ever reached the plain HTTP port
    // A redirect that is never followed would be refused the same way again: not retried.
    if (target == QLatin1String("http")) {
        QCOMPARE(f->server.count(TEST_MANIFEST_PATH), 1);
        QCOMPARE(logs.messages(CLOUD_LOG, QtWarningMsg).value(0),
            QStringLiteral("manifest unreachable after 1 attempt: refusing redirect to a "
                           "non-HTTPS address: ")
                + to.toString());
    }
    if (target == QLatin1String("loop")) {
        // The tenth redirect leads to the eleventh request, whose answer is a redirect once more;
        // following that would exceed the limit of 10.
        QCOMPARE(f->server.count(TEST_MANIFEST_PATH), 11); // the request and ten redirects
        QCOMPARE(logs.messages(CLOUD_LOG, QtWarningMsg).value(0),
            QStringLiteral(
                "manifest unreachable after 1 attempt: too many redirects (more than 10)"));
    }
}

// An image takes two steps: the download address answers with JSON naming a URL, and the image is
// fetched from there. Here the second step is redirected to plain HTTP and the call gives nullopt.
void TstCloudTransport::image_redirect_to_http_is_refused()
{
    f->make_client();
    f->server.set_answer(TEST_DOWNLOAD_PATH,
        CloudAnswer::json(R"({"url": ")" + f->server.url(OSS_PATH).toEncoded() + "\"}"));
    f->server.set_answer(OSS_PATH, CloudAnswer::redirect(f->server.plain_url(OSS_PATH)));
    LogCapture logs;
    QCOMPARE(f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::nullopt);
    QCOMPARE(f->server.count(OSS_PATH), 1); // the HTTPS one only
    QVERIFY(f->server.requests(OSS_PATH).first().tls);
    QCOMPARE(logs.messages(CLOUD_LOG, QtCriticalMsg),
        QStringList { QStringLiteral("OSS download error: refusing redirect to a non-HTTPS "
                                     "address: ")
            + f->server.plain_url(OSS_PATH).toString() });
}

void TstCloudTransport::gzip_is_decoded()
{
    CloudAnswer manifest = CloudAnswer::json(MANIFEST);
    manifest.gzip = true;
    CloudAnswer image = CloudAnswer::bytes(IMAGE);
    image.gzip = true;
    f->server.set_answer(TEST_MANIFEST_PATH, manifest);
    f->server.set_answer(TEST_DOWNLOAD_PATH,
        CloudAnswer::json(R"({"url": ")" + f->server.url(OSS_PATH).toEncoded() + "\"}"));
    f->server.set_answer(OSS_PATH, image);
    CloudSync &client = f->make_client();
    const ManifestResult r = client.get_manifest();
    QVERIFY(r.manifest.has_value());
    QCOMPARE(r.manifest->at("firmware").size(), 1u);
    // The checksum is that of the plain image, so a match proves that the body was decompressed
    // before it was verified.
    QCOMPARE(client.get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::optional(IMAGE));
    QVERIFY(f->server.requests(OSS_PATH).first().accept_encoding.contains("gzip"));
}

// The answer takes 400 ms against a time-out of 1 s. The single request shows that the client
// waited and did not start over.
void TstCloudTransport::slow_answer_within_the_time_out()
{
    CloudAnswer slow = CloudAnswer::json(MANIFEST);
    slow.delay = 400ms;
    f->server.set_answer(TEST_MANIFEST_PATH, slow);
    const ManifestResult r = f->make_client(1).get_manifest();
    QVERIFY(r.manifest.has_value());
    QVERIFY(!r.from_cache);
    QCOMPARE(f->server.count(TEST_MANIFEST_PATH), 1);
}

void TstCloudTransport::refused_connection_fails_fast()
{
    quint16 port = 0;
    {
        // Port 0 lets the system pick a free port. The probe closes at the end of the block, so
        // the number is known but nothing listens there.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    CloudSync client(config_for(QStringLiteral("https://127.0.0.1:%1/manifest").arg(port)));
    client.retry_pause = FAST_PAUSE;
    LogCapture logs;
    QElapsedTimer clock;
    clock.start();
    const ManifestResult r = client.get_manifest();
    // The bound covers the three attempts together with their pauses; a client that waited for a
    // time-out on each would take longer.
    QVERIFY(clock.elapsed() < 3000);
    QVERIFY(!r.manifest.has_value());
    QVERIFY2(r.reason.startsWith(QStringLiteral("network error: ")), qPrintable(r.reason));
    QVERIFY2(r.reason.contains(QStringLiteral("refused")), qPrintable(r.reason));
    QCOMPARE(logs.messages(CLOUD_LOG, QtDebugMsg).size(), 3);
    QVERIFY2(logs.messages(CLOUD_LOG, QtWarningMsg).value(0).contains(QStringLiteral("refused")),
        qPrintable(logs.all_text()));
}

// Builds the client from the settings and leaves retry_pause alone, since the shortened pause of
// other tests would hide the value being measured.
void TstCloudTransport::attempts_are_spaced_by_the_real_pause()
{
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json("down", 503));
    CloudConfig config = CloudConfig::from(Settings::get());
    config.timeout_s = 2;
    CloudSync client(config);
    QCOMPARE(client.retry_pause, 1500ms);
    QCOMPARE(client.image_timeout, 120000ms);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!client.get_manifest().manifest.has_value());
    const qint64 total = clock.elapsed();
    const QList<CloudRequest> requests = f->server.requests();
    QCOMPARE(requests.size(), 3);
    for (int i = 1; i < 3; ++i) {
        const qint64 gap = requests[i].at_ms - requests[i - 1].at_ms;
        // The gap is taken from the server's arrival times. The lower bound allows 50 ms of timer
        // inaccuracy below 1500 ms, the upper one a second of load.
        QVERIFY2(gap >= 1450 && gap < 2500, qPrintable(QString::number(gap)));
    }
    // Subtracting the span from the first to the last request leaves the time before and after
    // them. A pause of 1500 ms after the last attempt would break the 1000 ms bound.
    QVERIFY2(total - (requests[2].at_ms - requests[0].at_ms) < 1000, "no pause after the last");
}

void TstCloudTransport::cancel_ends_a_waiting_request_data()
{
    QTest::addColumn<CloudAnswer>("answer");
    QTest::addColumn<QString>("waiting_for");
    // An empty waiting_for means that the request's arrival is enough to wait for. In the other
    // row the log record shows that the answer was handled and the client has moved on to the
    // pause.
    QTest::newRow("inside a request") << CloudAnswer::silent() << QString();
    QTest::newRow("inside the pause") << CloudAnswer::json(
        "busy", 503) << QStringLiteral("manifest attempt 1/3 failed: HTTP 503: busy");
}

void TstCloudTransport::cancel_ends_a_waiting_request()
{
    QFETCH(CloudAnswer, answer);
    QFETCH(QString, waiting_for);
    f->server.set_answer(TEST_MANIFEST_PATH, answer);
    // The 20 s time-out and the 10 s pause are both longer than the 5 s wait below, so a thread
    // that ends in time was ended by cancel().
    CloudSync &client = f->make_client(20);
    client.retry_pause = 10s;
    LogCapture logs;
    ManifestResult r;
    // The lambda writes r through a reference, so this thread must not read r until wait() has
    // returned.
    std::unique_ptr<QThread> loader(QThread::create([&] { r = client.get_manifest(); }));
    loader->start();
    QTRY_COMPARE(f->server.count(TEST_MANIFEST_PATH), 1);
    if (!waiting_for.isEmpty())
        QTRY_VERIFY(logs.contains(CLOUD_LOG, QtDebugMsg, waiting_for));
    QElapsedTimer clock;
    clock.start();
    client.cancel();
    QVERIFY(loader->wait(5000));
    QVERIFY2(clock.elapsed() < PROMPT.count(), qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!r.manifest.has_value());
    QCOMPARE(f->server.count(TEST_MANIFEST_PATH), 1);

    // Every later call fails at once without a request.
    clock.restart();
    // Cancelling is permanent for this client: the calls below return without a value, and the
    // total number of requests stays at 1.
    QVERIFY(!client.get_manifest().manifest.has_value());
    QCOMPARE(client.get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::nullopt);
    QVERIFY(clock.elapsed() < PROMPT.count());
    QCOMPARE(f->server.requests().size(), 1);
    // The record says 3 attempts although no request went out, as the whole-server count above
    // shows.
    QVERIFY(logs.contains(CLOUD_LOG, QtCriticalMsg,
        QStringLiteral("download URL request failed after 3 attempts: request "
                       "cancelled")));
}

void TstCloudTransport::cancel_ends_an_image_download()
{
    CloudSync &client = f->make_client();
    client.image_timeout = 20s;
    f->server.set_answer(TEST_DOWNLOAD_PATH,
        CloudAnswer::json(R"({"url": ")" + f->server.url(OSS_PATH).toEncoded() + "\"}"));
    f->server.set_answer(OSS_PATH, CloudAnswer::silent());
    LogCapture logs;
    // Starts with a value, so that nullopt afterwards proves the worker stored its result.
    std::optional<QByteArray> image = QByteArray("not yet");
    std::unique_ptr<QThread> worker(
        QThread::create([&] { image = client.get_firmware_bin(KEY, ebf::md5_hex(IMAGE)); }));
    worker->start();
    // Waits until the image itself has been asked for; cancelling earlier could end the download
    // address request instead and give another log record.
    QTRY_COMPARE(f->server.count(OSS_PATH), 1);
    QElapsedTimer clock;
    clock.start();
    client.cancel();
    QVERIFY(worker->wait(5000));
    QVERIFY(clock.elapsed() < PROMPT.count());
    QCOMPARE(image, std::nullopt);
    QCOMPARE(logs.messages(CLOUD_LOG, QtCriticalMsg),
        QStringList { QStringLiteral("OSS download error: request cancelled") });
}

// Drives the client through failures that carry the secrets back in their bodies, then through
// good, cached and damaged-cache paths, and searches everything logged at the end.
void TstCloudTransport::logs_never_hold_secrets()
{
    const QByteArray echo
        = "echo Authorization: Bearer " + TEST_APP_SECRET + " key=" + TEST_CACHE_KEY;
    QUrl signed_url = f->server.url(OSS_PATH);
    signed_url.setQuery(QStringLiteral("X-Signature=SIGSECRET"));
    // One answer for each attempt: an error page that repeats both secrets, broken JSON containing
    // the bearer secret, which a parse error might quote, and then a good manifest.
    f->server.set_answers(TEST_MANIFEST_PATH,
        { CloudAnswer::json(echo, 503), CloudAnswer::json("{\"" + TEST_APP_SECRET),
            CloudAnswer::json(MANIFEST) });
    // The second answer is valid JSON without a url member, so it fails in another way than the
    // error status before it. The third names the signed address.
    f->server.set_answers(TEST_DOWNLOAD_PATH,
        { CloudAnswer::json(echo, 500), CloudAnswer::json("{\"e\": \"" + echo + "\"}"),
            CloudAnswer::json(R"({"url": ")" + signed_url.toEncoded() + "\"}") });
    f->server.set_answers(OSS_PATH, { CloudAnswer::bytes(echo, 403), CloudAnswer::bytes(IMAGE) });

    LogCapture logs;
    CloudSync &client = f->make_client();
    QVERIFY(client.get_manifest().manifest.has_value());
    QCOMPARE(client.get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::nullopt); // the 403
    f->server.set_answer(
        TEST_DOWNLOAD_PATH, CloudAnswer::json(R"({"url": ")" + signed_url.toEncoded() + "\"}"));
    QCOMPARE(client.get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::optional(IMAGE));
    QCOMPARE(client.get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::optional(IMAGE)); // hit
    // Damages the cached image, so the next call meets an unusable file and must still return the
    // right bytes.
    QVERIFY(write_file_bytes(QDir(client.firmware_cache_dir()).filePath("Vexa_v5.7.0.ebf"), "bad"));
    QCOMPARE(client.get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::optional(IMAGE));
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::silent());
    QVERIFY(f->make_client(1).get_manifest().from_cache);

    for (const CloudRequest &r : f->server.requests(TEST_MANIFEST_PATH))
        QCOMPARE(r.authorization, "Bearer " + TEST_APP_SECRET); // the secret was in play
    const QString text = logs.all_text();
    // Shows that the echoed page was logged with both secrets masked. Without it, the checks below
    // would also pass if the page had not been logged.
    QVERIFY(text.contains(QStringLiteral("HTTP 503: echo Authorization: Bearer *** key=***")));
    QVERIFY(!text.contains(QString::fromLatin1(TEST_APP_SECRET)));
    QVERIFY(!text.contains(QString::fromLatin1(TEST_CACHE_KEY)));
    QVERIFY(!text.contains(QStringLiteral("SIGSECRET")));
    // Guards against an empty success: with few records, the absence of secrets would mean little.
    QVERIFY(logs.records().size() > 15);
}

QTEST_GUILESS_MAIN(TstCloudTransport)
#include "tst_cloud_transport.moc"
