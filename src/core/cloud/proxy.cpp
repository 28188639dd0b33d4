#include "core/cloud/proxy.h"

#include "core/display_text.h"

#include <QAuthenticator>
#include <QHash>
#include <QHostAddress>
#include <QNetworkProxyQuery>
#include <QSet>

#include <mutex>

namespace vexa::proxy {

namespace {

constexpr quint16 DEFAULT_PORT = 1080; // curl's, for a proxy address without a port
const QString SYSTEM = QStringLiteral("system");
const QString NONE = QStringLiteral("none");
const QString SETTING_ORIGIN = QStringLiteral("the \"proxy\" setting");
const QString DESKTOP_ORIGIN = QStringLiteral("the desktop's proxy settings");
// Where a user is told to put a user name and password when the proxy did not come from a
// place that holds them itself.
const QString ADVISED_VARIABLE = QStringLiteral("https_proxy");

// The first of `names` that is set and not empty, with its name.
std::pair<QString, QString> first_set(const Environment &environment, auto const &names)
{
    for (const char *name : names) {
        const QString value = environment(name);
        if (!value.trimmed().isEmpty())
            return { QLatin1String(name), value.trimmed() };
    }
    return {};
}

struct Parsed
{
    QNetworkProxy proxy;
    QString error;
};

// A proxy's address as curl takes it: "host:port" is http://host:port.
Parsed parse(QString value)
{
    if (!value.contains(QStringLiteral("://")))
        value.prepend(QStringLiteral("http://"));
    const QUrl url(value, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type;
    if (scheme == QLatin1String("http"))
        type = QNetworkProxy::HttpProxy;
    else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    else
        return { {},
            QStringLiteral("the scheme \"%1\" is not spoken (http:// or socks5://)")
                .arg(scheme.left(20)) };
    if (!url.isValid() || url.host().isEmpty())
        return { {}, QStringLiteral("it names no proxy host") };
    QNetworkProxy proxy(type, url.host(), static_cast<quint16>(url.port(DEFAULT_PORT)),
        url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    return { proxy, {} };
}

QString address_of(const QNetworkProxy &proxy)
{
    QString host = proxy.hostName();
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("%1:%2").arg(host).arg(proxy.port());
}

QString scheme_of(const QNetworkProxy &proxy)
{
    return proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5")
                                                      : QStringLiteral("http");
}

Choice from_value(const QString &value, Source source, const QString &origin)
{
    Choice c;
    c.source = source;
    c.origin = origin;
    Parsed p = parse(value);
    if (!p.error.isEmpty())
        c.error = QStringLiteral("the proxy in %1 cannot be used: %2").arg(origin, p.error);
    else
        c.proxy = p.proxy;
    return c;
}

Choice direct(Source source, const QString &origin)
{
    Choice c;
    c.source = source;
    c.origin = origin;
    return c;
}

// An entry of no_proxy against an address literal: the same address, or a range holding it.
bool address_matches(const QHostAddress &host, const QString &entry)
{
    if (entry.contains(QLatin1Char('/'))) {
        const auto subnet = QHostAddress::parseSubnet(entry);
        return subnet.first.protocol() == host.protocol() && host.isInSubnet(subnet);
    }
    const QHostAddress address(entry);
    return !address.isNull() && address == host;
}

bool name_matches(const QString &host, QString entry)
{
    if (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    if (entry.endsWith(QLatin1Char('.')))
        entry.chop(1);
    if (entry.isEmpty())
        return false;
    if (host.compare(entry, Qt::CaseInsensitive) == 0)
        return true;
    return host.size() > entry.size() && host.endsWith(entry, Qt::CaseInsensitive)
        && host.at(host.size() - entry.size() - 1) == QLatin1Char('.');
}

} // namespace

QString Choice::address() const
{
    return direct() ? QString() : address_of(proxy);
}

QString Choice::description() const
{
    if (!error.isEmpty())
        return error;
    if (direct())
        return origin.isEmpty() ? QStringLiteral("none")
                                : QStringLiteral("none (from %1)").arg(origin);
    const QString credentials = proxy.user().isEmpty()
        ? QString()
        : QStringLiteral("%1:%1@").arg(QLatin1String(display::SECRET_MASK));
    return QStringLiteral("%1://%2%3 (from %4)")
        .arg(scheme_of(proxy), credentials, address(), origin);
}

bool bypassed(const QString &host_in, const QString &no_proxy)
{
    const QString list = no_proxy.trimmed();
    if (list == QLatin1String("*"))
        return true;
    QString host = host_in;
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress literal(host);
    // Entries are separated by commas and blanks. Plain code, not QRegularExpression, as
    // everything that may run on a worker thread (block1_backup.cpp).
    QString separated = list;
    for (QChar &c : separated)
        if (c.isSpace())
            c = u',';
    for (const QString &entry : separated.split(u',', Qt::SkipEmptyParts)) {
        if (literal.isNull() ? name_matches(host, entry) : address_matches(literal, entry))
            return true;
    }
    return false;
}

Choice choose(const QUrl &target, const QString &setting_in, const Environment &environment,
    const DesktopLookup &desktop)
{
    const QString setting = setting_in.trimmed();
    if (setting.compare(NONE, Qt::CaseInsensitive) == 0)
        return direct(Source::setting, SETTING_ORIGIN);
    if (!setting.isEmpty() && setting.compare(SYSTEM, Qt::CaseInsensitive) != 0)
        return from_value(setting, Source::setting, SETTING_ORIGIN);

    if (const auto [name, value] = first_set(environment, PROXY_VARIABLES); !name.isEmpty()) {
        // no_proxy as curl reads it: the lower-case variable whenever it is set.
        QString list_name;
        QString list;
        for (const char *n : NO_PROXY_VARIABLES) {
            list = environment(n);
            if (!list.isNull()) {
                list_name = QLatin1String(n);
                break;
            }
        }
        if (!list.isEmpty() && bypassed(target.host(), list))
            return direct(Source::environment, list_name);
        return from_value(value, Source::environment, name);
    }

    if (!desktop)
        return {};
    const QList<QNetworkProxy> offered = desktop(target);
    const QNetworkProxy first = offered.value(0, QNetworkProxy(QNetworkProxy::NoProxy));
    if (first.type() != QNetworkProxy::HttpProxy && first.type() != QNetworkProxy::Socks5Proxy)
        return {};
    // The desktop lookup also reads http_proxy, which is not for HTTPS.
    if (const auto [name, value] = first_set(environment, HTTP_PROXY_VARIABLES); !name.isEmpty())
        if (const Parsed p = parse(value);
            p.error.isEmpty() && address_of(p.proxy) == address_of(first))
            return {};
    Choice c;
    c.proxy = first;
    c.source = Source::desktop;
    c.origin = DESKTOP_ORIGIN;
    return c;
}

Choice for_url(const QUrl &target, const QString &setting)
{
    return choose(
        target, setting,
        [](const char *name) {
            return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : QString();
        },
        [](const QUrl &url) {
            return QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(url));
        });
}

QList<QNetworkProxy> ProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    return { for_url(query.url(), setting).proxy };
}

QString fault_text(Fault fault, const Choice &choice)
{
    const QString address = choice.address();
    switch (fault) {
    case Fault::none:
        break;
    case Fault::needs_credentials: {
        const QString where = choice.source == Source::environment ? choice.origin
            : choice.source == Source::setting                     ? SETTING_ORIGIN
                                                                   : ADVISED_VARIABLE;
        return QStringLiteral("the proxy %1 needs a user name and password; put them in %2 as "
                              "%3://USER:PASSWORD@%1")
            .arg(address, where, scheme_of(choice.proxy));
    }
    case Fault::credentials_refused:
        return QStringLiteral("the proxy %1 did not accept the user name and password")
            .arg(address);
    case Fault::refused:
        return QStringLiteral("the proxy %1 refused the connection").arg(address);
    case Fault::not_found:
        return QStringLiteral("the proxy %1 cannot be found").arg(address);
    case Fault::closed:
        return QStringLiteral("the proxy %1 closed the connection").arg(address);
    case Fault::timed_out:
        return QStringLiteral("the proxy %1 did not answer in time").arg(address);
    case Fault::unusable:
        return choice.error;
    }
    return {};
}

namespace {

struct CredentialStore
{
    std::mutex mutex;
    CredentialsAsker asker;
    QHash<QString, Credentials> given; // by proxy address
    QSet<QString> declined;
    // One question at a time: a second request waiting for the same proxy takes the answer.
    std::mutex asking;
};

CredentialStore &store()
{
    static CredentialStore instance;
    return instance;
}

void fill(QAuthenticator *authenticator, const Credentials &c)
{
    authenticator->setUser(c.user);
    authenticator->setPassword(c.password);
}

} // namespace

void set_credentials_asker(CredentialsAsker asker)
{
    std::lock_guard lock(store().mutex);
    store().asker = std::move(asker);
}

bool supply_credentials(const QNetworkProxy &proxy, QAuthenticator *authenticator, bool retry,
    const CancelToken *cancel)
{
    if (!proxy.user().isEmpty())
        return false; // the configured ones were refused: only the configuration can mend it
    CredentialStore &s = store();
    const QString address = address_of(proxy).toLower();
    CredentialsAsker asker;
    {
        std::lock_guard lock(s.mutex);
        if (retry)
            s.given.remove(address);
        else if (const auto it = s.given.constFind(address); it != s.given.constEnd()) {
            fill(authenticator, *it);
            return true;
        }
        if (!s.asker || s.declined.contains(address))
            return false;
        asker = s.asker;
    }
    std::lock_guard asking(s.asking);
    {
        // Another request may have been given them while this one waited to ask.
        std::lock_guard lock(s.mutex);
        if (const auto it = s.given.constFind(address); it != s.given.constEnd() && !retry) {
            fill(authenticator, *it);
            return true;
        }
        if (s.declined.contains(address))
            return false;
    }
    const std::optional<Credentials> answer = asker(address_of(proxy), retry, cancel);
    std::lock_guard lock(s.mutex);
    if (!answer) {
        if (!(cancel && cancel->cancelled()))
            s.declined.insert(address);
        return false;
    }
    s.given.insert(address, *answer);
    fill(authenticator, *answer);
    return true;
}

void forget_credentials()
{
    std::lock_guard lock(store().mutex);
    store().given.clear();
    store().declined.clear();
}

} // namespace vexa::proxy
