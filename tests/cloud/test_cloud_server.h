#pragma once
// A local HTTPS server for tests that talk to the cloud: it listens on 127.0.0.1 on an
// ephemeral port, runs in its own thread, and answers each path as the test scripted it.
//
//     vexa::test::TestCloudServer server;                 // certificate signed by a test CA
//     server.set_answer("/manifest", CloudAnswer::json(R"({"firmware": []})"));
//     vexa::Settings::set(vexa::test::cloud_settings(server));  // trusts the test CA
//     ... vexa::CloudSync(vexa::CloudConfig::from(vexa::Settings::get())).get_manifest() ...
//     QCOMPARE(server.count("/manifest"), 1);
//     QCOMPARE(server.requests().first().authorization, "Bearer " + TEST_APP_SECRET);
//
// The CA and the server certificate (subjectAltName IP:127.0.0.1, DNS:localhost) are made
// once per process by the `openssl` command in a temporary folder. A client trusts the CA
// through the extra CA file of the settings (ca_file()); verification is never turned off.
// Certificate::SelfSigned serves a certificate that nothing trusts, to test the refusal.
//
// Each server also listens for plain HTTP on a second port (plain_url()) with the same
// answers and request log, to show that a client never fetches a non-HTTPS address.
//
// Every answer closes its connection. A path without an answer gets 404. Thread-safe.
//
// Both ports are the local cloud's HttpServer (http_server.h) with a handler that records each
// request and hands out the scripted answers; the certificates come from certificates.h.

#include "core/cloud/https_get.h"
#include "core/local/settings.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <memory>

namespace vexa::test {

inline const QString TEST_MANIFEST_PATH = QStringLiteral("/manifest");
inline const QString TEST_DOWNLOAD_PATH = QStringLiteral("/download");
inline const QByteArray TEST_APP_SECRET = QByteArrayLiteral("TestSecret0123456");
inline const QByteArray TEST_CACHE_KEY = QByteArrayLiteral("TestCacheKey0123");

// One scripted answer.
struct CloudAnswer
{
    int status = 200;
    QByteArray body;
    HttpHeaders headers; // added to the answer's own (Content-Length, Connection: close)
    bool gzip = false; // send the body gzip-compressed with "Content-Encoding: gzip"
    QUrl redirect_to; // when set: status 302 (unless status is another 3xx) and Location
    std::chrono::milliseconds delay { 0 }; // wait this long before answering
    bool never_answer = false; // read the request, then stay silent

    static CloudAnswer json(const QByteArray &body, int status = 200);
    static CloudAnswer bytes(const QByteArray &body, int status = 200);
    static CloudAnswer redirect(const QUrl &to, int status = 302);
    static CloudAnswer silent();
};

// One request as the server saw it.
struct CloudRequest
{
    QString path; // decoded path without the query
    QString query; // query as sent (percent-encoded)
    QString key; // decoded value of the query parameter "key", if any
    QByteArray authorization; // the "Authorization" header, empty when absent
    QByteArray accept_encoding;
    bool tls = true; // false for the plain HTTP port
    qint64 at_ms = 0; // milliseconds since the server started
};

class TestCloudServer
{
public:
    enum class Certificate { SignedByTestCa, SelfSigned };

    explicit TestCloudServer(Certificate certificate = Certificate::SignedByTestCa);
    ~TestCloudServer();
    TestCloudServer(const TestCloudServer &) = delete;
    TestCloudServer &operator=(const TestCloudServer &) = delete;

    // False when the certificates could not be made or a port could not be opened.
    bool is_running() const;
    QString error() const;

    QUrl url(const QString &path) const; // https://127.0.0.1:<port><path>
    QUrl plain_url(const QString &path) const; // http://127.0.0.1:<plain port><path>
    // The PEM file a client must trust to accept this server (the test CA); for a
    // SelfSigned server, the test CA too, which does not vouch for it.
    QString ca_file() const;

    // Every request to `path` gets `answer`.
    void set_answer(const QString &path, const CloudAnswer &answer);
    // The download endpoint (TEST_DOWNLOAD_PATH) hands out the address of `object_path`, which
    // serves `bytes`.
    void serve_object(const QString &object_path, const QByteArray &bytes);
    // Requests to `path` get these answers in turn; the last one repeats.
    void set_answers(const QString &path, const QList<CloudAnswer> &answers);

    QList<CloudRequest> requests() const;
    QList<CloudRequest> requests(const QString &path) const;
    int count(const QString &path) const;
    void clear_requests();

private:
    struct Shared;
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<QThread> _thread;
    QObject *_servers = nullptr; // owns the HTTPS and the plain HTTP server; lives in _thread
    quint16 _port = 0;
    quint16 _plain_port = 0;
    QString _error;
};

// Settings that point the cloud client at `server` (TEST_MANIFEST_PATH, TEST_DOWNLOAD_PATH),
// with TEST_APP_SECRET, TEST_CACHE_KEY, a 2 s time-out and the server's CA as extra CA.
Settings cloud_settings(const TestCloudServer &server);

} // namespace vexa::test

Q_DECLARE_METATYPE(vexa::test::CloudAnswer)
