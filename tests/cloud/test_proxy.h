#pragma once
// A small HTTP proxy for tests, as company networks run them: it tunnels HTTPS with CONNECT
// (and answers anything else with 405), may want a user name and password (Basic; 407 with
// Proxy-Authenticate until they come), and logs every request it was sent. It listens on
// 127.0.0.1 on an ephemeral port and runs in its own thread.
//
//     vexa::test::TestProxy proxy({ "ann", "s3cret" });
//     qputenv("https_proxy", proxy.address().toUtf8());       // "127.0.0.1:PORT"
//     ... requests ...
//     QCOMPARE(proxy.tunnels(QStringLiteral("127.0.0.1:443")), 1);
//
// A client connection may carry several requests (a CONNECT refused with 407, then one with the
// credentials); a tunnel, once open, carries the client's bytes until either side closes.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThread>

#include <memory>

namespace vexa::test {

struct ProxyRequest
{
    QByteArray method;
    QByteArray target; // "host:port" for a CONNECT
    bool credentials = false; // a Proxy-Authorization header came with it
    int status = 0; // what the proxy answered: 200 (tunnel open), 407, 405, 502, ...
};

class TestProxy
{
public:
    struct Account
    {
        QByteArray user; // empty: no user name and password wanted
        QByteArray password;
    };

    explicit TestProxy(Account account = {});
    ~TestProxy();
    TestProxy(const TestProxy &) = delete;
    TestProxy &operator=(const TestProxy &) = delete;

    bool is_running() const { return _port != 0; }
    quint16 port() const { return _port; }
    QString address() const; // "127.0.0.1:PORT"

    QList<ProxyRequest> requests() const;
    // Tunnels opened (CONNECTs answered 200), to `target` ("host:port") or to any.
    int tunnels(const QByteArray &target = {}) const;
    void clear();

    struct Shared; // the account and the log, shared with the proxy's thread

private:
    std::shared_ptr<Shared> _shared;
    std::unique_ptr<QThread> _thread;
    QObject *_server = nullptr; // lives in _thread
    quint16 _port = 0;
};

} // namespace vexa::test
