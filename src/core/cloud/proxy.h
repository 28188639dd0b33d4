#pragma once
// Which proxy a cloud request goes through, read as curl reads it, and the user name and
// password a proxy asks for.
//
// The choice, for an https: address, first match wins:
//   1. the "proxy" setting of vexatool.json when it is "none" (no proxy) or an address;
//   2. https_proxy, then HTTPS_PROXY, then all_proxy, then ALL_PROXY (the first that is set and
//      not empty); http_proxy is never used for HTTPS. A value without a scheme is http://;
//      http:// and socks5:// (socks5h://) proxies are spoken, the port defaults to 1080. The
//      variable no_proxy (else NO_PROXY) lists hosts that go straight: an entry matches the host
//      and every subdomain of it, with or without a leading dot ("example.com" and
//      ".example.com" both cover cloud.example.com), case and a trailing dot aside; an IPv4
//      entry may be a range (10.0.0.0/8); an IPv6 entry is written without brackets; an entry
//      with a port (host:8443) matches nothing; "*" alone sends every host straight;
//   3. the desktop's own proxy settings as Qt reports them (through libproxy on Linux, PAC
//      included where the desktop has one).
// A user name and password inside the proxy's address are used as they stand. Without them, a
// proxy that wants them (407) is handed what the user gave while the program runs (memory
// only; never written anywhere), asked for once through the asker a window installs.

#include "core/cloud/https_get.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QAuthenticator;

namespace vexa::proxy {

// The variables the choice reads: those for HTTPS, in curl's order; those that send hosts
// straight; and those for plain HTTP, read only to keep the desktop lookup from handing them
// out for HTTPS (libproxy reads them).
inline constexpr const char *PROXY_VARIABLES[]
    = { "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" };
inline constexpr const char *NO_PROXY_VARIABLES[] = { "no_proxy", "NO_PROXY" };
inline constexpr const char *HTTP_PROXY_VARIABLES[] = { "http_proxy", "HTTP_PROXY" };

enum class Source {
    none, // nothing configured: straight to the host
    setting, // the "proxy" setting
    environment, // one of the variables above
    desktop, // the desktop's settings
};

struct Choice
{
    QNetworkProxy proxy { QNetworkProxy::NoProxy };
    Source source = Source::none;
    // The variable's name, "the \"proxy\" setting" or "the desktop's proxy settings"; for a
    // host that no_proxy sends straight, the list's variable.
    QString origin;
    // The configured proxy cannot be used (a scheme Qt cannot speak, an address without a
    // host): requests fail with this text instead of going straight.
    QString error;

    bool direct() const { return proxy.type() == QNetworkProxy::NoProxy; }
    // "host:port" of the proxy; empty when direct.
    QString address() const;
    // The proxy as a report shows it: its address with the password masked, and where it came
    // from ("http://ann:***@proxy.example.com:3128 (from https_proxy)", "none", ...).
    QString description() const;
};

// An environment: the value of a variable, null when it is not set.
using Environment = std::function<QString(const char *name)>;
// The desktop's proxies for an address.
using DesktopLookup = std::function<QList<QNetworkProxy>(const QUrl &target)>;

// The proxy for `target` from the "proxy" setting (empty or "system": the environment, then the
// desktop; "none"; or a proxy's address), an environment and the desktop.
Choice choose(const QUrl &target, const QString &setting, const Environment &environment,
    const DesktopLookup &desktop);
// The same with the "proxy" setting `setting` and this process's environment and desktop.
Choice for_url(const QUrl &target, const QString &setting);
// Whether `no_proxy` (a list as the variable holds it) sends `host` straight.
bool bypassed(const QString &host, const QString &no_proxy);

// What a network access manager asks for each request: for_url() with `setting`, which
// https_get sets to the request's before making it; a choice that cannot be used going nowhere
// (https_get fails such a request before it is sent).
class ProxyFactory : public QNetworkProxyFactory
{
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

    QString setting;
};

// Why a proxy made a request fail (https_get.h).
using Fault = ProxyFault;

// The English text of `fault` for the proxy of `choice`, naming the proxy, and for
// needs_credentials where to put them ("the proxy proxy.example.com:3128 needs a user name and
// password; put them in https_proxy as http://USER:PASSWORD@proxy.example.com:3128").
QString fault_text(Fault fault, const Choice &choice);

struct Credentials
{
    QString user;
    QString password;
};

// Asks the user for the user name and password of the proxy at `address` ("host:port");
// `rejected`: the last ones given were refused. Called on the thread of the request, which
// waits; returns nothing when the user declined, or when `cancel` (may be null) ends the wait.
using CredentialsAsker = std::function<std::optional<Credentials>(
    const QString &address, bool rejected, const CancelToken *cancel)>;

// Installs the asker for this process (an empty function removes it). Thread-safe.
void set_credentials_asker(CredentialsAsker asker);
// Fills `authenticator` for `proxy` when it can: with what the user gave for it before, else
// by asking (once per proxy while the program runs, and once more after a refusal). `retry`:
// the proxy already refused what this request gave. False when nothing was given; a proxy
// whose address carried a user name is never asked for another. Thread-safe.
bool supply_credentials(const QNetworkProxy &proxy, QAuthenticator *authenticator, bool retry,
    const CancelToken *cancel);
// Forgets every user name and password given and every refusal to give them (tests).
void forget_credentials();

} // namespace vexa::proxy
