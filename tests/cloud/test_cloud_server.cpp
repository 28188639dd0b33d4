/*
 * Scripts a local cloud for tests: one handler serves an HTTPS and a plain HTTP port from the same
 * table of answers and logs what it was asked. The test thread fills the table and reads the log,
 * while the handler runs in the server thread, so both go through Shared and its mutex. A request
 * is logged first, then matched by path to the next scripted answer, which is turned into an
 * HttpResponse. Construction and destruction hand their work to the server thread and block until
 * it is done.
 */
#include "cloud/test_cloud_server.h"

#include "cloud/certificates.h"
#include "cloud/gzip.h"
#include "cloud/http_server.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QThread>

#include <algorithm>

namespace vexa::test {

using fake_cloud::HttpRequest;
using fake_cloud::HttpResponse;
using fake_cloud::HttpServer;

namespace {

// An answer carrying `body` as `content_type`.
CloudAnswer with_body(const QByteArray &body, int status, const QByteArray &content_type)
{
    CloudAnswer a;
    a.status = status;
    a.body = body;
    a.headers = { { "Content-Type", content_type } };
    return a;
}

// What the server sends for a scripted answer.
HttpResponse to_response(const CloudAnswer &answer)
{
    HttpResponse r;
    r.status = answer.status;
    r.body = answer.body;
    r.headers = answer.headers;
    r.delay = answer.delay;
    r.never = answer.never_answer;
    // A redirect needs a 3xx status: the default 200 becomes 302, while a scripted 307 stays 307.
    if (!answer.redirect_to.isEmpty()) {
        if (r.status < 300 || r.status > 399)
            r.status = 302;
        r.headers.append(qMakePair(QByteArray("Location"), answer.redirect_to.toEncoded()));
    }
    // Compresses only here, so tests script the plain body and the header is added together with
    // the compressed bytes.
    if (answer.gzip) {
        r.body = fake_cloud::gzip_compress(r.body);
        r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    }
    return r;
}

} // namespace

CloudAnswer CloudAnswer::json(const QByteArray &body, int status)
{
    return with_body(body, status, "application/json");
}

CloudAnswer CloudAnswer::bytes(const QByteArray &body, int status)
{
    return with_body(body, status, "application/octet-stream");
}

CloudAnswer CloudAnswer::redirect(const QUrl &to, int status)
{
    CloudAnswer a;
    a.status = status;
    a.redirect_to = to;
    return a;
}

CloudAnswer CloudAnswer::silent()
{
    CloudAnswer a;
    a.never_answer = true;
    return a;
}

// Held by shared_ptr, with a copy in each server's handler, so the state lasts as long as any
// handler that may use it.
struct TestCloudServer::Shared
{
    mutable QMutex mutex;
    QHash<QString, QList<CloudAnswer>> answers;
    // Counts only requests that found a scripted answer; a 404 leaves it alone.
    QHash<QString, int> served; // answers given per path
    QList<CloudRequest> requests;
    QElapsedTimer clock;

    // Records the request and hands out the next answer scripted for its path.
    HttpResponse answer(const HttpRequest &request, bool tls)
    {
        CloudRequest r;
        r.path = request.path;
        // The query is kept as sent, while key is decoded: for "/download?key=a%2Fb" query is
        // "key=a%2Fb" and key is "a/b".
        const qsizetype q = request.target.indexOf('?');
        r.query = q < 0 ? QString() : QString::fromLatin1(request.target.mid(q + 1));
        r.key = request.query.queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded);
        r.authorization = request.header("authorization");
        r.accept_encoding = request.header("accept-encoding");
        r.tls = tls;
        // Held to the end of the function, because the iterator into answers must not outlive a
        // change made by set_answers in the test thread.
        QMutexLocker lock(&mutex);
        r.at_ms = clock.elapsed();
        requests.append(r);
        const auto it = answers.constFind(r.path);
        // An empty list counts as no answer; past this check size() - 1 is at least 0, so the
        // index below is valid.
        if (it == answers.constEnd() || it->isEmpty())
            return to_response(CloudAnswer::bytes("not found", 404));
        // The count is read, then raised, and capped at the last entry: with two answers,
        // successive requests get indexes 0, 1, 1, and so on.
        const int index = std::min<int>(served[r.path]++, static_cast<int>(it->size()) - 1);
        return to_response(it->at(index));
    }
};

TestCloudServer::TestCloudServer(Certificate certificate)
    : _shared(std::make_shared<Shared>())
    , _thread(std::make_unique<QThread>())
{
    _shared->clock.start();
    const fake_cloud::TestCertificates &certs = fake_cloud::test_certificates();
    if (!certs.error.isEmpty()) {
        _error = certs.error;
        // Leaves _servers null and the thread unstarted, which the destructor copes with;
        // is_running() reports false through _error.
        return;
    }
    const bool self = certificate == Certificate::SelfSigned;
    const std::optional<QSslConfiguration> tls = fake_cloud::server_tls(
        self ? certs.self_pem : certs.server_pem, self ? certs.self_key : certs.server_key, _error);
    if (!tls)
        return;
    _thread->setObjectName(QStringLiteral("TestCloudServer"));
    // The thread must be running its event loop before the blocking call below, which would
    // otherwise wait for ever.
    _thread->start();
    _servers = new QObject;
    _servers->moveToThread(_thread.get());
    // Both servers are made in the thread, so that their sockets live there.
    QMetaObject::invokeMethod(
        _servers,
        [this, &tls] {
            // Capturing tls by reference and writing the members from the other thread works
            // because the constructor is blocked until this lambda returns.
            for (const bool secure : { true, false }) {
                auto *server = new HttpServer(
                    secure ? tls : std::nullopt,
                    [shared = _shared, secure](
                        const HttpRequest &request) { return shared->answer(request, secure); },
                    {}, _servers);
                server->set_logging(false);
                // Once an error is set, the next listen is skipped, so the first message is the
                // one kept. Port 0 lets the system choose a free port.
                if (_error.isEmpty())
                    _error = server->listen(QHostAddress::LocalHost, 0);
                (secure ? _port : _plain_port) = server->port();
            }
        },
        Qt::BlockingQueuedConnection);
}

TestCloudServer::~TestCloudServer()
{
    // The servers are deleted in the thread they live in, and before its event loop is stopped.
    // Destroying this object from that same thread would deadlock on the blocking call.
    if (_servers)
        QMetaObject::invokeMethod(
            _servers, [this] { delete _servers; }, Qt::BlockingQueuedConnection);
    _thread->quit();
    _thread->wait();
}

bool TestCloudServer::is_running() const
{
    return _error.isEmpty() && _port != 0;
}

QString TestCloudServer::error() const
{
    return _error;
}

QUrl TestCloudServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(_port).arg(path));
}

QUrl TestCloudServer::plain_url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_plain_port).arg(path));
}

QString TestCloudServer::ca_file() const
{
    return fake_cloud::test_certificates().ca_pem;
}

void TestCloudServer::serve_object(const QString &object_path, const QByteArray &bytes)
{
    set_answer(TEST_DOWNLOAD_PATH,
        CloudAnswer::json(R"({"url":")" + url(object_path).toEncoded() + R"("})"));
    set_answer(object_path, CloudAnswer::bytes(bytes));
}

void TestCloudServer::set_answer(const QString &path, const CloudAnswer &answer)
{
    set_answers(path, { answer });
}

void TestCloudServer::set_answers(const QString &path, const QList<CloudAnswer> &answers)
{
    QMutexLocker lock(&_shared->mutex);
    _shared->answers.insert(path, answers);
    // Resets the count, so a replaced script starts from its first answer even if the path was
    // requested before.
    _shared->served.remove(path);
}

QList<CloudRequest> TestCloudServer::requests() const
{
    QMutexLocker lock(&_shared->mutex);
    return _shared->requests;
}

QList<CloudRequest> TestCloudServer::requests(const QString &path) const
{
    QList<CloudRequest> out;
    // Filters the copy returned by requests(), which does its own locking. Taking the mutex here
    // too would deadlock, as QMutex is not recursive by default.
    for (const CloudRequest &r : requests())
        if (r.path == path)
            out.append(r);
    return out;
}

int TestCloudServer::count(const QString &path) const
{
    return static_cast<int>(requests(path).size());
}

void TestCloudServer::clear_requests()
{
    QMutexLocker lock(&_shared->mutex);
    _shared->requests.clear();
}

Settings cloud_settings(const TestCloudServer &server)
{
    Settings s;
    s.manifest_url = server.url(TEST_MANIFEST_PATH).toString();
    s.download_url = server.url(TEST_DOWNLOAD_PATH).toString();
    s.app_secret = QString::fromLatin1(TEST_APP_SECRET);
    s.cache_key = TEST_CACHE_KEY;
    s.timeout_s = 2;
    s.ca_file = server.ca_file();
    return s;
}

} // namespace vexa::test
