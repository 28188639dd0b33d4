#pragma once
// One blocking HTTPS GET on Qt Network, made on the calling thread with its own
// QNetworkAccessManager and a local event loop. Only https: addresses are fetched; redirects
// are followed (at most 10) only to https: addresses, and the Authorization header goes only
// to the origin (scheme, host, port) it was given for; certificates are verified against the system
// CAs plus the extra CA of the settings (request_tls_configuration); content encodings are
// undone. The time-out bounds the connection set-up and each wait for data, not the transfer.
// A CancelToken lets another thread end the request under way and every later one promptly.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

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

// The time-out of a request unless it names another: the connection set-up and each wait for
// data (the settings' default too).
inline constexpr std::chrono::seconds DEFAULT_REQUEST_TIMEOUT { 20 };

struct HttpsResult
{
    bool replied = false; // an HTTP status arrived with its whole body
    int status = 0; // final status after redirects, when replied
    QByteArray body; // decoded body, when replied
    QString error; // what went wrong, when not replied (never holds a query string)
};

struct HttpsRequest
{
    QUrl url;
    HttpHeaders headers;
    std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT;
    qint64 max_body = 64 * 1024 * 1024; // a longer answer is abandoned as an error
    const CancelToken *cancel = nullptr;
};

HttpsResult https_get(const HttpsRequest &request);

// An address as it may appear in a log: scheme, host, port and path, without user
// information, query or fragment (pre-signed addresses carry their signature in the query).
QString loggable_url(const QUrl &url);

// The first `count` characters (code points) of `body` read as UTF-8 text.
QString body_prefix(const QByteArray &body, int count = 120);

} // namespace vexa
