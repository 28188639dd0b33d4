#include "core/cloud/https_get.h"

#include "core/cloud/proxy.h"
#include "core/cloud/tls.h"

#include <QAuthenticator>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

#include <openssl/crypto.h>

namespace vexa {

namespace {

constexpr auto CANCEL_POLL = std::chrono::milliseconds(20);
constexpr int MAX_REDIRECTS = 10;
constexpr qint64 READ_BUFFER = 64 * 1024;
// How often one request hands a proxy a user name and password before it gives up.
constexpr int MAX_PROXY_CREDENTIALS = 3;
const QString HTTPS = QStringLiteral("https");

QString describe_duration(std::chrono::milliseconds d)
{
    if (d.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(d.count() / 1000);
    return QStringLiteral("%1 ms").arg(d.count());
}

// Qt's error texts may quote the address in full; pre-signed addresses must not reach a log.
QString without_addresses(QString text, const QList<QUrl> &urls)
{
    for (const QUrl &url : urls) {
        if (url.isEmpty())
            continue;
        const QString safe = loggable_url(url);
        for (const QString &form :
            { url.toString(QUrl::FullyEncoded), url.toString(), url.toDisplayString() })
            if (!form.isEmpty())
                text.replace(form, safe);
        const QString query = url.query(QUrl::FullyEncoded);
        if (!query.isEmpty())
            text.replace(query, QStringLiteral("…"));
    }
    return text;
}

// Failures of the transfer itself, as opposed to an HTTP status that Qt also reports as an
// error (404, 503, ...): for these, no complete answer arrived.
bool is_transfer_failure(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError)
        return false;
    if (error < QNetworkReply::ContentAccessDenied) // network and proxy layer
        return true;
    return error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::ProtocolFailure;
}

// The proxy's part in a failed transfer through a proxy. Through a proxy the client resolves
// and connects to the proxy alone, so a host not found or a connection refused is the proxy's;
// Qt reports some of the proxy's own socket errors only by their text.
ProxyFault proxy_fault_of(const QNetworkReply &reply, bool credentials_given)
{
    switch (reply.error()) {
    case QNetworkReply::ProxyAuthenticationRequiredError:
        return credentials_given ? ProxyFault::credentials_refused : ProxyFault::needs_credentials;
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ConnectionRefusedError:
        return ProxyFault::refused;
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::HostNotFoundError:
        return ProxyFault::not_found;
    case QNetworkReply::ProxyConnectionClosedError:
        return ProxyFault::closed;
    case QNetworkReply::ProxyTimeoutError:
        return ProxyFault::timed_out;
    case QNetworkReply::UnknownNetworkError:
        break;
    default:
        return ProxyFault::none;
    }
    static const std::pair<const char *, ProxyFault> SOCKET_TEXTS[] = {
        { "Proxy connection refused", ProxyFault::refused },
        { "Proxy connection closed", ProxyFault::closed },
        { "Proxy host not found", ProxyFault::not_found },
        { "Proxy connection timed out", ProxyFault::timed_out },
        { "Proxy server connection timed out", ProxyFault::timed_out },
    };
    const QString text = reply.errorString();
    for (const auto &[start, fault] : SOCKET_TEXTS)
        if (text.startsWith(QLatin1String(start), Qt::CaseInsensitive))
            return fault;
    return ProxyFault::none;
}

thread_local QNetworkAccessManager *session_manager = nullptr;

// OpenSSL frees a thread's own state (its random generators, its error queue) when the thread
// ends, through a thread-exit handler that the library's clean-up at process exit takes away.
// Qt's network thread can still be ending when main() returns, its QThread already finished:
// when the clean-up comes first, that thread's state is never freed (the leak the sanitizer
// build reported now and then), and a thread still ending uses a library already torn down.
// The library is therefore told before its first use to leave its state to the end of the
// process, which frees it whole.
[[maybe_unused]] const bool tls_library_kept_to_the_end
    = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::unique_ptr<QNetworkAccessManager> new_manager()
{
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setProxyFactory(new proxy::ProxyFactory); // owned by the manager
    return manager;
}

bool is_https(const QUrl &url)
{
    return url.isValid() && url.scheme().compare(HTTPS, Qt::CaseInsensitive) == 0
        && !url.host().isEmpty();
}

} // namespace

void CancelToken::cancel()
{
    {
        std::lock_guard lock(_mutex);
        _cancelled = true;
    }
    _wake.notify_all();
}

bool CancelToken::sleep_for(std::chrono::milliseconds pause) const
{
    std::unique_lock lock(_mutex);
    return !_wake.wait_for(lock, pause, [this] { return _cancelled.load(); });
}

QString loggable_url(const QUrl &url)
{
    if (url.isEmpty())
        return QStringLiteral("(empty address)");
    QString text = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
                       .toString(QUrl::FullyEncoded);
    if (url.hasQuery())
        text += QStringLiteral("?…");
    return text;
}

QString body_prefix(const QByteArray &body, int count)
{
    const QString text = QString::fromUtf8(body);
    qsizetype end = 0;
    for (int n = 0; n < count && end < text.size(); ++n)
        end += (text.at(end).isHighSurrogate() && end + 1 < text.size()) ? 2 : 1;
    return text.left(end);
}

namespace {

bool same_origin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(443) == b.port(443);
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request without following redirects: a redirect's target goes to `redirect`.
HttpsResult fetch_once(const HttpsRequest &req, QUrl &redirect)
{
    HttpsResult result;
    const proxy::Choice proxy = proxy::for_url(req.url, req.network.proxy);
    if (!proxy.error.isEmpty()) {
        result.error = proxy.error;
        result.fault = TransferFault::proxy;
        result.proxy_fault = ProxyFault::unusable;
        return result;
    }
    std::unique_ptr<QNetworkAccessManager> own;
    QNetworkAccessManager *manager = session_manager;
    if (!manager) {
        own = new_manager();
        manager = own.get();
    }
    // The manager asks its factory for each request's proxy: this request's setting.
    static_cast<proxy::ProxyFactory *>(manager->proxyFactory())->setting = req.network.proxy;
    QNetworkRequest request(req.url);
    // Redirects are followed by https_get, which decides what the next host is sent.
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setSslConfiguration(request_tls_configuration(req.network.ca_file));
    request.setTransferTimeout(static_cast<int>(req.timeout.count()));
    for (const auto &[name, value] : req.headers)
        request.setRawHeader(name, value);

    const std::unique_ptr<QNetworkReply> reply(manager->get(request));
    // Qt reads ahead without bound by default, which holds a large answer twice; a bounded
    // buffer lets the socket wait while the body is taken piece by piece.
    reply->setReadBufferSize(READ_BUFFER);
    QEventLoop loop;
    // A proxy that wants a user name and password is given what the user gave (see proxy.h).
    int credentials_given = 0;
    QObject::connect(manager, &QNetworkAccessManager::proxyAuthenticationRequired, &loop,
        [&](const QNetworkProxy &asking, QAuthenticator *authenticator) {
            if (credentials_given < MAX_PROXY_CREDENTIALS
                && proxy::supply_credentials(
                    asking, authenticator, credentials_given > 0, req.cancel))
                ++credentials_given;
        });
    bool cancelled = false;
    bool too_large = false;
    // The body is taken as it arrives, so the reply's own buffer never holds a second copy of a
    // large answer (a firmware image).
    QByteArray body;
    const auto take_body = [&] {
        if (body.capacity() == 0) {
            const qint64 announced
                = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            if (announced > 0 && announced <= req.max_body)
                body.reserve(static_cast<qsizetype>(announced));
        }
        body.append(reply->readAll());
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, take_body);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(
        reply.get(), &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64 total) {
            if (received > req.max_body || total > req.max_body) {
                too_large = true;
                reply->abort();
            }
        });
    QTimer cancel_poll;
    if (req.cancel) {
        QObject::connect(&cancel_poll, &QTimer::timeout, &loop, [&] {
            if (req.cancel->cancelled()) {
                cancelled = true;
                reply->abort();
            }
        });
        cancel_poll.start(CANCEL_POLL);
    }
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    cancel_poll.stop();

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);

    if (cancelled) {
        result.error = QStringLiteral("request cancelled");
        result.fault = TransferFault::cancelled;
    } else if (too_large) {
        result.error = QStringLiteral("answer larger than %1 bytes abandoned").arg(req.max_body);
        result.fault = TransferFault::too_large;
    } else if (error == QNetworkReply::OperationCanceledError) {
        // Qt ends a stalled transfer this way when the transfer time-out runs out.
        result.error = QStringLiteral("request timed out (no data within %1)")
                           .arg(describe_duration(req.timeout));
        result.fault = TransferFault::timed_out;
    } else if (const ProxyFault fault
               = proxy_fault_of(*reply, credentials_given > 0 || !proxy.proxy.user().isEmpty());
               fault != ProxyFault::none && !proxy.direct()) {
        result.proxy_fault = fault;
        result.proxy = proxy.address();
        result.error = proxy::fault_text(fault, proxy);
        result.fault = TransferFault::proxy;
    } else if (is_transfer_failure(error) || !status.isValid()) {
        result.error = without_addresses(reply->errorString(), { req.url, reply->url() });
        if (result.error.isEmpty())
            result.error = QStringLiteral("request failed");
        result.fault = error == QNetworkReply::SslHandshakeFailedError ? TransferFault::tls
                                                                       : TransferFault::network;
    } else if (const QUrl target
               = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
               is_redirect(status.toInt()) && !target.isEmpty()) {
        redirect = req.url.resolved(target);
    } else {
        result.replied = true;
        result.status = status.toInt();
        take_body();
        result.body = std::move(body);
    }
    return result;
}

} // namespace

NetworkSession::NetworkSession()
{
    if (!session_manager) {
        _manager = new_manager();
        session_manager = _manager.get();
    }
}

NetworkSession::~NetworkSession()
{
    if (_manager)
        session_manager = nullptr;
}

QString HttpsResult::reason() const
{
    switch (fault) {
    case TransferFault::none:
        return replied ? QString() : error;
    case TransferFault::network:
        return QStringLiteral("network error: ") + error;
    case TransferFault::tls:
        return QStringLiteral("TLS failure: ") + error;
    case TransferFault::timed_out:
    case TransferFault::proxy:
    case TransferFault::refused:
    case TransferFault::too_large:
    case TransferFault::cancelled:
        break;
    }
    return error;
}

HttpsResult https_get(const HttpsRequest &req)
{
    HttpsResult result;
    if (req.cancel && req.cancel->cancelled()) {
        result.error = QStringLiteral("request cancelled");
        result.fault = TransferFault::cancelled;
        return result;
    }
    if (!is_https(req.url)) {
        result.error = QStringLiteral("refusing non-HTTPS address: ") + loggable_url(req.url);
        result.fault = TransferFault::refused;
        return result;
    }
    HttpsRequest hop = req;
    for (int redirects = 0;; ++redirects) {
        QUrl redirect;
        result = fetch_once(hop, redirect);
        if (redirect.isEmpty())
            return result;
        if (!is_https(redirect)) {
            result.error = QStringLiteral("refusing redirect to a non-HTTPS address: ")
                + loggable_url(redirect);
            result.fault = TransferFault::refused;
            result.futile = true;
            return result;
        }
        if (redirects == MAX_REDIRECTS) {
            result.error = QStringLiteral("too many redirects (more than %1)").arg(MAX_REDIRECTS);
            result.fault = TransferFault::refused;
            result.futile = true;
            return result;
        }
        // The secret is meant for the origin it was given to: another scheme, host or port
        // is not sent it, as browsers and curl do.
        if (!same_origin(hop.url, redirect))
            hop.headers.removeIf([](const auto &header) {
                return header.first.compare("Authorization", Qt::CaseInsensitive) == 0;
            });
        hop.url = redirect;
    }
}

} // namespace vexa
