#pragma once
// One blocking HTTPS GET on Qt Network, made on the calling thread with a local event loop,
// through the proxy proxy::for_url() chooses for it from the request's "proxy" setting. Only
// https: addresses are fetched; redirects are followed (at most 10) only to https: addresses, and
// the Authorization header goes only to the origin (scheme, host, port) it was given for;
// certificates are verified against the system CAs plus the request's extra CA (tls.h); content
// encodings are undone. The time-out bounds the connection set-up and each wait for data, not the
// transfer. A CancelToken lets another thread end the request under way and every later one
// promptly.

#include "core/local/settings.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class QNetworkAccessManager;

namespace vexa {

// A one-way switch shared between the thread that makes requests and the one that may end
// them. Thread-safe.
class CancelToken
{
public:
    void cancel();
    bool cancelled() const { return _cancelled.load(); }
    // Sleeps for `pause` or until cancelled, whichever comes first; false when cancelled.
    bool sleep_for(std::chrono::milliseconds pause) const;

private:
    std::atomic<bool> _cancelled { false };
    mutable std::mutex _mutex;
    mutable std::condition_variable _wake;
};

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// Why a proxy made a request fail.
enum class ProxyFault {
    none,
    needs_credentials, // 407, and no user name and password to give
    credentials_refused, // 407 to the user name and password given
    refused, // the proxy refused the connection (or the tunnel to the host)
    not_found, // the proxy's host name does not resolve
    closed, // the proxy closed the connection
    timed_out, // the proxy did not answer in time
    unusable, // the configured proxy cannot be used
};

// What kind of fault kept an answer from arriving.
enum class TransferFault {
    none,
    network, // the connection could not be made or broke off
    tls, // the TLS handshake failed (a certificate not trusted, ...)
    timed_out, // no data within the time-out
    proxy, // the proxy (proxy_fault says how)
    refused, // never sent: not an https: address, or a redirect not followed
    too_large, // the answer exceeded the limit
    cancelled,
};

struct HttpsResult
{
    bool replied = false; // an HTTP status arrived with its whole body
    int status = 0; // final status after redirects, when replied
    QByteArray body; // decoded body, when replied
    QString error; // what went wrong, when not replied (never holds a query string)
    TransferFault fault = TransferFault::none; // its kind, when not replied
    // When the proxy is what failed: why, and its "host:port"; `error` then names it.
    ProxyFault proxy_fault = ProxyFault::none;
    QString proxy;
    // Asking again would fail the same way: a redirect that is never followed (to a non-HTTPS
    // address, or one redirect too many).
    bool futile = false;

    // Why no answer arrived, naming the kind of fault ("TLS failure: SSL handshake failed...",
    // "network error: Connection refused", "request timed out (no data within 2 s)", a proxy's
    // own text); empty when replied.
    QString reason() const;
};

// How requests reach a server, from the settings: the extra CA file trusted besides the system
// store (empty: none) and the "proxy" setting (proxy.h; empty: "system").
struct NetworkConfig
{
    QString ca_file;
    QString proxy;
};

struct HttpsRequest
{
    QUrl url;
    HttpHeaders headers;
    std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT;
    qint64 max_body = 64 * 1024 * 1024; // a longer answer is abandoned as an error
    const CancelToken *cancel = nullptr;
    NetworkConfig network;
};

HttpsResult https_get(const HttpsRequest &request);

// The requests made on a thread while a session lives there share one network access manager:
// a connection to a host (through a proxy: one tunnel, whose user name and password are given
// once) serves every request of the session. An operation holds one for its whole run; a
// session made while another lives on the thread adds nothing. Without one, every request has
// a manager of its own. Destroyed on its own thread, before the application object.
class NetworkSession
{
public:
    NetworkSession();
    ~NetworkSession();
    NetworkSession(const NetworkSession &) = delete;
    NetworkSession &operator=(const NetworkSession &) = delete;

private:
    std::unique_ptr<QNetworkAccessManager> _manager; // null when an outer session lives
};

// An address as it may appear in a log: scheme, host, port and path, without user
// information, query or fragment (pre-signed addresses carry their signature in the query).
QString loggable_url(const QUrl &url);

// The first `count` characters (code points) of `body` read as UTF-8 text.
QString body_prefix(const QByteArray &body, int count = 120);

} // namespace vexa
