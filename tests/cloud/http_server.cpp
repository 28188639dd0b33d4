/*
 * Accepts connections, gathers one request head at a time, parses it, asks the handler for an
 * answer and writes that back. accept() gives each connection it keeps a Connection record; its
 * buffer fills until head_end() finds an empty line, then serve() runs parse_head(), the handler
 * and send(). The head timer doubles as the connection's state: running means a head is awaited,
 * stopped means an answer is under way or the connection is finished. A kept connection restarts
 * the timer after its answer and goes round again. The handler is called directly from the
 * socket's event, so a slow one holds up the other connections.
 */
#include "cloud/http_server.h"

#include "cloud/log.h"

#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace vexa::fake_cloud {

namespace {

const QByteArray SERVER_NAME = QByteArrayLiteral("vexa-fake-cloud");

// Either request is set, or it is empty and error holds the text that serve() sends with the 400.
struct ParsedHead
{
    std::optional<HttpRequest> request;
    QString error; // why the head is a bad request
};

// Bytes from 0x80 up fail whether char is signed or not: as negative values they are below 0x20,
// as positive ones above 0x7F. Space is refused too.
bool printable_ascii(const QByteArray &text)
{
    for (const char c : text)
        if (c <= 0x20 || c >= 0x7F)
            return false;
    return true;
}

bool header_name_ok(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    // The cast matters: std::isalnum is undefined for negative values other than EOF, which a
    // signed char would give for bytes from 0x80 up.
    for (const char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
    return true;
}

ParsedHead parse_head(const QByteArray &head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // The split keeps empty parts, so two spaces in a row give more than three parts and the line
    // is refused.
    const QList<QByteArray> first = lines.value(0).split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1."))
        return { std::nullopt, QStringLiteral("malformed request line") };
    const QByteArray &target = first[1];
    if (!target.startsWith('/') || !printable_ascii(target))
        return { std::nullopt, QStringLiteral("malformed request target") };

    HttpRequest r;
    r.method = first[0];
    r.target = target;
    const qsizetype q = target.indexOf('?');
    // The target is cut at the first raw "?" before it is decoded, so an encoded one stays in the
    // path: "/a%3Fb?x=1" gives the path "/a?b" and the query "x=1".
    r.path = QString::fromUtf8(QByteArray::fromPercentEncoding(q < 0 ? target : target.left(q)));
    if (q >= 0)
        r.query = QUrlQuery(QString::fromLatin1(target.mid(q + 1)));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // A line without a colon and one that starts with a colon both end up with an empty name,
        // which header_name_ok() refuses. Lower case makes the repeat check and
        // HttpRequest::header() independent of the client's spelling.
        const QByteArray name = colon > 0 ? line.left(colon).toLower() : QByteArray();
        if (!header_name_ok(name))
            return { std::nullopt, QStringLiteral("malformed header line %1").arg(i + 1) };
        // A repeated header (two "Authorization" lines, say) has no single meaning: refuse it.
        if (r.headers.contains(name))
            return { std::nullopt,
                QStringLiteral("repeated header \"%1\"").arg(QString::fromLatin1(name)) };
        r.headers.insert(name, line.mid(colon + 1).trimmed());
    }
    return { std::move(r), {} };
}

// Sends `response`; the connection is closed after it unless `keep_open`.
void send(QTcpSocket *socket, const HttpResponse &response, bool keep_open = false)
{
    // These statuses carry no body by definition.
    const bool bodyless = response.status == 204 || response.status == 304;
    // Content-Length is computed from this copy, so the announced length matches the bytes written
    // even when the handler put a body into a 204 or 304.
    const QByteArray body = bodyless ? QByteArray() : response.body;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
        + reason_phrase(response.status) + "\r\nServer: " + SERVER_NAME
        + (keep_open ? "\r\nConnection: keep-alive" : "\r\nConnection: close")
        + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (!response.content_type.isEmpty() && !bodyless)
        out += "Content-Type: " + response.content_type + "\r\n";
    for (const auto &[name, value] : response.headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += body;
    socket->write(out);
    if (!keep_open)
        socket->disconnectFromHost(); // once the written data has gone out
}

HttpResponse plain_error(int status, const QString &text)
{
    HttpResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = text.toUtf8() + '\n';
    return r;
}

// Where the request head ends: the first empty line, "\r\n" or bare "\n" endings alike; and
// how long that empty line is.
std::pair<qsizetype, qsizetype> head_end(const QByteArray &buffer)
{
    // Returns the offset and length of the blank line: "GET / HTTP/1.1\n\n" gives {14, 2}. With
    // neither form present lf is -1, and accept() reads a negative offset as "head not complete
    // yet".
    const qsizetype crlf = buffer.indexOf("\r\n\r\n");
    const qsizetype lf = buffer.indexOf("\n\n");
    if (crlf >= 0 && (lf < 0 || crlf < lf))
        return { crlf, 4 };
    return { lf, 2 };
}

} // namespace

// What the server keeps of one connection.
struct HttpServer::Connection
{
    QTimer *timer = nullptr; // the head time-out; stopped while a request is answered
    QByteArray buffer; // received and not yet served
    int served = 0; // requests answered on a kept connection
    // Kept in the record so that both the readyRead handler and a finished answer can run it.
    std::function<void()> on_data;
};

HttpResponse HttpResponse::json(int status, const QByteArray &body)
{
    HttpResponse r;
    r.status = status;
    r.content_type = "application/json; charset=utf-8";
    r.body = body;
    return r;
}

// serve() returns on `never` without sending, and the head timer is already stopped by then, so no
// time-out ends the connection.
HttpResponse HttpResponse::silent()
{
    HttpResponse r;
    r.never = true;
    return r;
}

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
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

HttpServer::HttpServer(std::optional<QSslConfiguration> tls, HttpHandler handler,
    HttpServerLimits limits, QObject *parent)
    : QObject(parent)
    , _handler(std::move(handler))
    , _limits(limits)
{
    if (tls) {
        auto *server = new QSslServer(this);
        tls->setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate
        server->setSslConfiguration(*tls);
        server->setHandshakeTimeout(static_cast<int>(_limits.handshake_timeout.count()));
        connect(server, &QSslServer::errorOccurred, this,
            [this](QSslSocket *, QAbstractSocket::SocketError) {
                if (_logging)
                    qCDebug(lcFakeCloud, "a connection ended during the TLS handshake");
            });
        _server = server;
    } else {
        _server = new QTcpServer(this);
    }
    // This signal comes once a connection is in the pending queue, which for QSslServer is after
    // the TLS handshake, so accept() receives sockets ready for requests.
    connect(_server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::accept);
}

HttpServer::~HttpServer()
{
    // Drops the sockets while the members their handlers use still exist.
    stop();
}

QString HttpServer::listen(const QHostAddress &address, quint16 port)
{
    if (!_server->listen(address, port))
        return QStringLiteral("cannot listen on %1:%2: %3")
            .arg(address.toString())
            .arg(port)
            .arg(_server->errorString());
    return {};
}

// After listen() with port 0 the system picks a free port, and this tells which one.
quint16 HttpServer::port() const
{
    return _server->serverPort();
}

void HttpServer::stop()
{
    _server->close();
    // Accepted sockets are direct children because accept() reparents them. The list is a copy, so
    // deleting sockets while walking it is fine. Do not call stop() from inside the request
    // handler: serve() still uses its socket when the handler returns.
    const QList<QTcpSocket *> sockets = findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly);
    for (QTcpSocket *socket : sockets) {
        socket->abort();
        delete socket;
    }
}

void HttpServer::accept()
{
    // One signal may stand for several queued connections, so the queue is emptied.
    while (_server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        if (!socket)
            break;
        // With the default limit of 64, the 65th simultaneous connection is dropped. A client may
        // also have left while it waited in the queue. Neither kind is added to _open.
        if (_open >= _limits.max_connections
            || socket->state() != QAbstractSocket::ConnectedState) {
            if (_open >= _limits.max_connections && _logging)
                qCWarning(lcFakeCloud, "connection refused: %d connections already open", _open);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(this);
        ++_open;
        // Counting down on destroyed rather than on disconnected matches each increment exactly
        // once, also when stop() deletes the socket directly.
        connect(socket, &QObject::destroyed, this, [this] { --_open; });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);

        auto c = std::make_shared<Connection>();
        // A client that never completes its request head is sent away; one idle between two
        // requests of a kept connection is closed without a word.
        c->timer = new QTimer(socket);
        c->timer->setSingleShot(true);
        connect(c->timer, &QTimer::timeout, socket, [socket, c] {
            if (c->served > 0 && c->buffer.isEmpty())
                socket->disconnectFromHost();
            else
                send(socket, plain_error(408, QStringLiteral("request head not received in time")));
        });
        // Covers the whole head and is not restarted by further fragments, so a client sending one
        // byte at a time gains no extra time.
        c->timer->start(_limits.head_timeout);

        // The weak pointer avoids a cycle: the record owns this function, which would otherwise
        // own the record, and neither would ever be freed.
        c->on_data = [this, socket, weak = std::weak_ptr<Connection>(c)] {
            const std::shared_ptr<Connection> c = weak.lock(); // held by the socket's handlers
            if (!c)
                return;
            if (!c->timer->isActive()) { // answering, silent or timed out: ignore the rest
                // Bytes are read and dropped so that they do not pile up in the socket while an
                // answer is pending.
                socket->readAll();
                return;
            }
            c->buffer.append(socket->readAll());
            const auto [end, blank] = head_end(c->buffer);
            if (end < 0 && c->buffer.size() <= _limits.max_head_bytes)
                return;
            c->timer->stop();
            // The limit applies to the head alone. With 16384, a head of exactly that size passes,
            // and one of 16385 is refused even if its blank line has arrived.
            if (end < 0 || end > _limits.max_head_bytes) {
                send(socket, plain_error(431, QStringLiteral("request head too large")));
                return;
            }
            const QByteArray head = c->buffer.left(end);
            c->buffer.remove(0, end + blank); // a GET has no body: the rest is the next request
            serve(socket, head, c);
        };
        // This capture, like the one in the timer's handler, is a strong reference and keeps the
        // record alive as long as the socket.
        connect(socket, &QIODevice::readyRead, socket, [c] { c->on_data(); });
        // Data that arrived before readyRead was connected would not be announced again until more
        // came, so it is handled now.
        if (socket->bytesAvailable() > 0)
            c->on_data();
    }
}

void HttpServer::serve(
    QTcpSocket *socket, const QByteArray &head, const std::shared_ptr<Connection> &c)
{
    const ParsedHead parsed = parse_head(head);
    if (!parsed.request) {
        if (_logging)
            qCInfo(lcFakeCloud, "bad request: %s", qUtf8Printable(parsed.error));
        send(socket, plain_error(400, parsed.error));
        return;
    }
    const HttpRequest &request = *parsed.request;
    // The comparison is case-sensitive, and HEAD gets 405 as well. The connection is then closed,
    // so a body sent with such a request is never taken for another head.
    if (request.method != "GET") {
        HttpResponse r = plain_error(405, QStringLiteral("only GET is served"));
        r.headers.append(qMakePair(QByteArray("Allow"), QByteArray("GET")));
        if (_logging)
            qCInfo(lcFakeCloud, "%s %s -> 405", request.method.constData(),
                qUtf8Printable(printable(request.path)));
        send(socket, r);
        return;
    }
    const HttpResponse response = _handler(request);
    if (response.never) {
        if (_logging)
            qCInfo(
                lcFakeCloud, "GET %s -> no answer (hang)", qUtf8Printable(printable(request.path)));
        return; // open and silent until the client or the server closes it
    }
    if (_logging)
        qCInfo(lcFakeCloud, "GET %s -> %d (%lld bytes)", qUtf8Printable(printable(request.path)),
            response.status, static_cast<long long>(response.body.size()));
    // A request without a Connection header yields an empty value, which differs from "close", so
    // the connection is kept if the limits allow it.
    const bool keep_open = _limits.keep_alive
        && request.header("connection").compare("close", Qt::CaseInsensitive) != 0;
    // The response is captured by value because a delayed answer runs after serve() has returned.
    const auto answer = [this, socket, response, keep_open, c] {
        send(socket, response, keep_open);
        if (!keep_open)
            return;
        // Ready for the next request of the connection, which may have come already.
        ++c->served;
        // Must come before on_data(), which throws away input while the timer is stopped.
        c->timer->start(_limits.head_timeout);
        if (!c->buffer.isEmpty() || socket->bytesAvailable() > 0)
            c->on_data();
    };
    // The socket is the timer's context object, so a client that leaves during the delay takes the
    // pending answer with it and the raw pointer is not used afterwards.
    if (response.delay.count() > 0)
        QTimer::singleShot(response.delay, socket, answer);
    else
        answer();
}

} // namespace vexa::fake_cloud
