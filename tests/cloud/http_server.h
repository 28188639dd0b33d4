#pragma once
// A small HTTP/1.1 server on Qt's QTcpServer for the local cloud, over TLS (QSslServer) or
// plain: one GET per connection, answered by a handler and then closed, or with keep_alive
// every GET a connection brings, one after the other, until the client closes it, sends
// "Connection: close", or stays idle for the head time-out. It is written to
// survive whatever a client sends: request heads are bounded in size and in time, malformed
// requests get 400, other methods 405, and the number of open connections is capped. An
// answer may wait a while before it goes out, or be "never": the connection is kept open and
// silent until the client gives up.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace vexa::fake_cloud {

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent: the path and the query, percent-encoded
    QString path; // percent-decoded, without the query
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // names in lower case

    QByteArray header(const QByteArray &lower_case_name) const
    {
        return headers.value(lower_case_name);
    }
};

struct HttpResponse
{
    int status = 200;
    QByteArray content_type;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // further headers
    std::chrono::milliseconds delay { 0 }; // wait this long before answering
    bool never = false; // keep the connection open and never answer

    static HttpResponse json(int status, const QByteArray &body);
    static HttpResponse silent();
};

using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;

struct HttpServerLimits
{
    int max_connections = 64;
    qsizetype max_head_bytes = 16 * 1024;
    std::chrono::milliseconds head_timeout { 10000 };
    std::chrono::milliseconds handshake_timeout { 5000 };
    bool keep_alive = false;
};

class HttpServer : public QObject
{
public:
    // HTTPS with `tls`, plain HTTP without.
    HttpServer(std::optional<QSslConfiguration> tls, HttpHandler handler,
        HttpServerLimits limits = {}, QObject *parent = nullptr);
    ~HttpServer() override;

    // Empty on success, else what went wrong.
    QString listen(const QHostAddress &address, quint16 port);
    quint16 port() const;
    // Stops accepting and drops every open connection, silent ones included.
    void stop();
    // Requests and refused connections go to the log (lcFakeCloud) unless this is turned off;
    // the tests' server keeps quiet so that their log captures hold the client's records only.
    void set_logging(bool on) { _logging = on; }

private:
    struct Connection;
    void accept();
    void serve(QTcpSocket *socket, const QByteArray &head, const std::shared_ptr<Connection> &c);

    QTcpServer *_server = nullptr;
    HttpHandler _handler;
    HttpServerLimits _limits;
    int _open = 0;
    bool _logging = true;
};

// "OK", "Not Found", ...; "Status" for codes without a phrase of their own here.
QByteArray reason_phrase(int status);

} // namespace vexa::fake_cloud
