#include "cloud/test_cloud_server.h"

#include "cloud/certificates.h"
#include "cloud/gzip.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

namespace vexa::test {

namespace {

const QByteArray HEADER_END = QByteArrayLiteral("\r\n\r\n");
constexpr qsizetype MAX_REQUEST_HEAD = 64 * 1024;

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 307:
        return "Temporary Redirect";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// An answer carrying `body` as `content_type`.
CloudAnswer with_body(const QByteArray &body, int status, const QByteArray &content_type)
{
    CloudAnswer a;
    a.status = status;
    a.body = body;
    a.headers = { { "Content-Type", content_type } };
    return a;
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

struct TestCloudServer::Shared
{
    mutable QMutex mutex;
    QHash<QString, QList<CloudAnswer>> answers;
    QHash<QString, int> served; // answers given per path
    QList<CloudRequest> requests;
    QElapsedTimer clock;

    CloudAnswer take_answer(const QString &path)
    {
        QMutexLocker lock(&mutex);
        const auto it = answers.constFind(path);
        if (it == answers.constEnd() || it->isEmpty())
            return CloudAnswer::bytes("not found", 404);
        const int index = std::min<int>(served[path]++, static_cast<int>(it->size()) - 1);
        return it->at(index);
    }
    void record(CloudRequest r)
    {
        QMutexLocker lock(&mutex);
        r.at_ms = clock.elapsed();
        requests.append(std::move(r));
    }
};

// Lives in the server thread: owns the listeners and every open connection.
class TestCloudServer::Worker : public QObject
{
public:
    explicit Worker(std::shared_ptr<Shared> shared)
        : _shared(std::move(shared))
    { }

    QString listen(QSslConfiguration conf, quint16 &port, quint16 &plain_port)
    {
        conf.setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate

        auto *tls = new QSslServer(this);
        tls->setSslConfiguration(conf);
        tls->setHandshakeTimeout(2000);
        connect(
            tls, &QTcpServer::pendingConnectionAvailable, this, [this, tls] { accept(tls, true); });
        auto *plain = new QTcpServer(this);
        connect(plain, &QTcpServer::pendingConnectionAvailable, this,
            [this, plain] { accept(plain, false); });
        if (!tls->listen(QHostAddress::LocalHost, 0) || !plain->listen(QHostAddress::LocalHost, 0))
            return QStringLiteral("cannot listen on 127.0.0.1: %1 %2")
                .arg(tls->errorString(), plain->errorString());
        port = tls->serverPort();
        plain_port = plain->serverPort();
        return {};
    }

private:
    void accept(QTcpServer *server, bool tls)
    {
        while (server->hasPendingConnections()) {
            QTcpSocket *socket = server->nextPendingConnection();
            socket->setParent(this);
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, tls] {
                buffer->append(socket->readAll());
                const qsizetype end = buffer->indexOf(HEADER_END);
                if (end < 0) {
                    if (buffer->size() > MAX_REQUEST_HEAD)
                        socket->abort();
                    return;
                }
                disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
                serve(socket, buffer->left(end), tls);
            });
        }
    }

    void serve(QTcpSocket *socket, const QByteArray &head, bool tls)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        const QByteArray target = request_line.value(1);
        const qsizetype q = target.indexOf('?');
        CloudRequest r;
        r.path = QUrl::fromPercentEncoding(q < 0 ? target : target.left(q));
        r.query = q < 0 ? QString() : QString::fromLatin1(target.mid(q + 1));
        r.key = QUrlQuery(r.query).queryItemValue(QStringLiteral("key"), QUrl::FullyDecoded);
        r.tls = tls;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "authorization")
                r.authorization = value;
            else if (name == "accept-encoding")
                r.accept_encoding = value;
        }
        const CloudAnswer answer = _shared->take_answer(r.path);
        _shared->record(std::move(r));
        if (answer.never_answer)
            return; // the connection stays open and silent until the client gives up
        if (answer.delay.count() > 0)
            QTimer::singleShot(answer.delay, socket, [socket, answer] { send(socket, answer); });
        else
            send(socket, answer);
    }

    static void send(QTcpSocket *socket, const CloudAnswer &answer)
    {
        int status = answer.status;
        QByteArray body = answer.body;
        HttpHeaders headers = answer.headers;
        if (!answer.redirect_to.isEmpty()) {
            if (status < 300 || status > 399)
                status = 302;
            headers.append(qMakePair(QByteArray("Location"), answer.redirect_to.toEncoded()));
        }
        if (answer.gzip) {
            body = gzip_compress(body);
            headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status)
            + "\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\nConnection: close\r\n";
        for (const auto &[name, value] : headers)
            out += name + ": " + value + "\r\n";
        out += "\r\n" + body;
        socket->write(out);
        socket->disconnectFromHost(); // after the written data has gone out
    }

    std::shared_ptr<Shared> _shared;
};

TestCloudServer::TestCloudServer(Certificate certificate)
    : _shared(std::make_shared<Shared>())
    , _thread(std::make_unique<QThread>())
{
    _shared->clock.start();
    const fake_cloud::TestCertificates &certs = fake_cloud::test_certificates();
    if (!certs.error.isEmpty()) {
        _error = certs.error;
        return;
    }
    const bool self = certificate == Certificate::SelfSigned;
    const std::optional<QSslConfiguration> tls = fake_cloud::server_tls(
        self ? certs.self_pem : certs.server_pem, self ? certs.self_key : certs.server_key, _error);
    if (!tls)
        return;
    _thread->setObjectName(QStringLiteral("TestCloudServer"));
    _thread->start();
    _worker = new Worker(_shared);
    _worker->moveToThread(_thread.get());
    QMetaObject::invokeMethod(
        _worker, [this, &tls] { _error = _worker->listen(*tls, _port, _plain_port); },
        Qt::BlockingQueuedConnection);
}

TestCloudServer::~TestCloudServer()
{
    if (_worker)
        QMetaObject::invokeMethod(
            _worker, [this] { delete _worker; }, Qt::BlockingQueuedConnection);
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
