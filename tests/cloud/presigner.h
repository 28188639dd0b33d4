#pragma once
// Pre-signed object-storage addresses: "/oss/<key>?expires=<unix seconds>&sig=<hex>", where
// the signature is an HMAC-SHA256 of the key and the expiry under a secret made afresh for
// every run, so an address from an earlier run, an altered key or expiry, or a guessed
// signature is refused like an expired address.

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

namespace vexa::fake_cloud {

class Presigner
{
public:
    Presigner(); // a random secret for this run
    explicit Presigner(QByteArray secret);

    enum class Verdict { Valid, Missing, BadSignature, Expired };

    // The query of an address for `key` valid until `expires` (Unix seconds).
    QString query(const QString &key, qint64 expires) const;
    Verdict verify(const QString &key, const QUrlQuery &query, qint64 now) const;

private:
    QByteArray signature(const QString &key, qint64 expires) const;

    QByteArray _secret;
};

// Compares without an early exit, so the time taken tells nothing about where they differ.
bool constant_time_equal(const QByteArray &a, const QByteArray &b);

} // namespace vexa::fake_cloud
