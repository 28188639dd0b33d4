/*
 * Plays an HTTP proxy for tests: it reads request heads from each client, logs its verdict, and
 * for an accepted CONNECT joins the client to the wanted host. Each connection moves from
 * collecting heads, through connecting upstream, to a tunnel that copies bytes both ways, or ends
 * in a refusal. All sockets live in the proxy's own thread and are driven by its event loop. The
 * test thread meets them only through Shared, whose mutex guards the request log, and through
 * blocking calls at start and end.
 */
#include "cloud/test_proxy.h"

#include <QHostAddress>
#include <QMutex>
#include <QTcpServer>
#include <QTcpSocket>

namespace vexa::test {

namespace {

constexpr qsizetype MAX_HEAD = 16 * 1024;

// Each line in headers must bring its own "\r\n", since the text is placed straight before
// Content-Length.
QByteArray answer(int status, const QByteArray &reason, const QByteArray &headers = {})
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n" + headers
        + "Content-Length: 0\r\n\r\n";
}

} // namespace

struct TestProxy::Shared
{
    Account account;
    mutable QMutex mutex;
    QList<ProxyRequest> requests;

    void log(const ProxyRequest &r)
    {
        QMutexLocker lock(&mutex);
        requests.append(r);
    }
    // Takes no lock, because account is set before the thread starts and does not change
    // afterwards. Without a user, any header or none is accepted; otherwise the whole value must
    // match exactly, including the word "Basic".
    bool accepts(const QByteArray &header) const
    {
        if (account.user.isEmpty())
            return true;
        return header == "Basic " + (account.user + ':' + account.password).toBase64();
    }
};

namespace {

// One client connection: request heads until a tunnel opens, then bytes both ways.
class ClientConnection : public QObject
{
public:
    ClientConnection(QTcpSocket *client, std::shared_ptr<TestProxy::Shared> shared)
        : QObject(client)
        , _client(client)
        , _shared(std::move(shared))
    {
        connect(_client, &QIODevice::readyRead, this, &ClientConnection::on_client_data);
        connect(_client, &QAbstractSocket::disconnected, this, [this] {
            if (_upstream)
                _upstream->disconnectFromHost();
            // Deferred, since this runs inside a signal of the very socket that is to be deleted.
            _client->deleteLater();
        });
    }

private:
    void on_client_data()
    {
        // Once the tunnel is open, bytes pass through unparsed.
        if (_tunnel) {
            _upstream->write(_client->readAll());
            return;
        }
        _head += _client->readAll();
        // Requests one after the other until one opens a tunnel (what follows it is the
        // client's first bytes for the host) or closes the connection.
        while (!_upstream && !_closed) {
            const qsizetype end = _head.indexOf("\r\n\r\n");
            // An unfinished head may wait for more data up to the limit: 16384 buffered bytes
            // still wait, 16385 are answered with 431.
            if (end < 0) {
                if (_head.size() > MAX_HEAD)
                    refuse(431, "Request Header Fields Too Large");
                return;
            }
            const QByteArray head = _head.left(end);
            // Drops the head and its four-byte "\r\n\r\n", so _head begins with the next request
            // or the first tunnel bytes.
            _head.remove(0, end + 4);
            handle(head);
        }
    }

    void handle(const QByteArray &head)
    {
        // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes. value() yields an
        // empty array for missing parts, so a malformed first line ends in the 405 below.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        ProxyRequest r;
        r.method = first.value(0);
        r.target = first.value(1);
        QByteArray authorization;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "proxy-authorization")
                authorization = line.mid(colon + 1).trimmed();
        }
        r.credentials = !authorization.isEmpty();
        if (r.method != "CONNECT" || first.size() != 3) {
            r.status = 405;
            _shared->log(r);
            refuse(405, "Method Not Allowed");
            return;
        }
        if (!_shared->accepts(authorization)) {
            r.status = 407;
            _shared->log(r);
            // The connection stays open for the request with the credentials.
            _client->write(answer(407, "Proxy Authentication Required",
                "Proxy-Authenticate: Basic realm=\"vexa-test\"\r\n"));
            return;
        }
        // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:443"
        // gives host "::1", once the brackets are cut off, and port 443.
        const qsizetype colon = r.target.lastIndexOf(':');
        QByteArray host = r.target.left(colon);
        if (host.startsWith('[') && host.endsWith(']'))
            host = host.mid(1, host.size() - 2);
        const quint16 port = r.target.mid(colon + 1).toUShort();
        _upstream = new QTcpSocket(this);
        // The request is logged when the outcome is known, not on arrival, so the lambda carries
        // its own copy of r and fills in the status.
        connect(_upstream, &QAbstractSocket::connected, this, [this, r]() mutable {
            r.status = 200;
            _shared->log(r);
            // From here on_client_data forwards directly; the bytes held in _head are sent in this
            // same call, so they go out ahead of later ones.
            _tunnel = true;
            _client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            if (!_head.isEmpty()) // the client did not wait for the answer
                _upstream->write(std::exchange(_head, {}));
        });
        // Qt also reports a close by the remote host as an error. With the tunnel open, that only
        // ends the client connection and adds no second log entry; before that, it means the host
        // could not be reached.
        connect(_upstream, &QAbstractSocket::errorOccurred, this, [this, r]() mutable {
            if (_tunnel) {
                _client->disconnectFromHost();
                return;
            }
            r.status = 502;
            _shared->log(r);
            refuse(502, "Bad Gateway");
        });
        connect(_upstream, &QIODevice::readyRead, this,
            [this] { _client->write(_upstream->readAll()); });
        connect(_upstream, &QAbstractSocket::disconnected, this, [this] {
            if (_tunnel)
                _client->disconnectFromHost();
        });
        _upstream->connectToHost(QString::fromUtf8(host), port);
    }

    void refuse(int status, const QByteArray &reason)
    {
        // Stops the loop in on_client_data from handling further requests already in the buffer.
        // disconnectFromHost() still sends the pending answer before closing.
        _closed = true;
        _client->write(answer(status, reason, "Connection: close\r\n"));
        _client->disconnectFromHost();
    }

    QTcpSocket *_client;
    QTcpSocket *_upstream = nullptr;
    std::shared_ptr<TestProxy::Shared> _shared;
    QByteArray _head;
    bool _tunnel = false;
    bool _closed = false;
};

} // namespace

TestProxy::TestProxy(Account account)
    : _shared(std::make_shared<Shared>())
    , _thread(std::make_unique<QThread>())
{
    // Must come before the thread starts, as accepts() reads the account without a lock.
    _shared->account = std::move(account);
    _thread->setObjectName(QStringLiteral("TestProxy"));
    _thread->start();
    _server = new QObject;
    _server->moveToThread(_thread.get());
    QMetaObject::invokeMethod(
        _server,
        [this] {
            auto *server = new QTcpServer(_server);
            QObject::connect(server, &QTcpServer::pendingConnectionAvailable, server,
                [server, shared = _shared] {
                    // Takes every waiting connection, since several may have queued up by the time
                    // the signal is handled.
                    while (QTcpSocket *client = server->nextPendingConnection()) {
                        client->setParent(server);
                        new ClientConnection(client, shared);
                    }
                });
            // A failed listen leaves _port at 0, which is what is_running() tests.
            if (server->listen(QHostAddress::LocalHost, 0))
                _port = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

TestProxy::~TestProxy()
{
    // Deletes the listening server and its client sockets in their own thread, while its event
    // loop can still run the call; only then is the thread stopped.
    QMetaObject::invokeMethod(
        _server, [this] { delete _server; }, Qt::BlockingQueuedConnection);
    _thread->quit();
    _thread->wait();
}

QString TestProxy::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(_port);
}

QList<ProxyRequest> TestProxy::requests() const
{
    QMutexLocker lock(&_shared->mutex);
    return _shared->requests;
}

// Works on the copy from requests(), so it needs no lock of its own. Refused attempts are in the
// log too, hence the test for status 200.
int TestProxy::tunnels(const QByteArray &target) const
{
    int n = 0;
    for (const ProxyRequest &r : requests())
        if (r.status == 200 && (target.isEmpty() || r.target == target))
            ++n;
    return n;
}

void TestProxy::clear()
{
    QMutexLocker lock(&_shared->mutex);
    _shared->requests.clear();
}

} // namespace vexa::test
