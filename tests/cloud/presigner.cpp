/*
 * Makes and checks the expiring signatures on object-storage addresses. query() and verify() both
 * go through signature(), so the two sides agree only for the same key, expiry and secret.
 * verify() takes the current time from its caller and reads no clock.
 */
#include "cloud/presigner.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <array>

namespace vexa::fake_cloud {

namespace {

constexpr int SECRET_WORDS = 8; // 256 bits
const QString EXPIRES = QStringLiteral("expires");
const QString SIGNATURE = QStringLiteral("sig");
constexpr int MAX_EXPIRES_DIGITS = 12;

QByteArray random_secret()
{
    std::array<quint32, SECRET_WORDS> words {};
    // system() draws from the operating system's secure generator, unlike a seeded
    // QRandomGenerator.
    QRandomGenerator::system()->fillRange(words.data(), SECRET_WORDS);
    return QByteArray(
        reinterpret_cast<const char *>(words.data()), static_cast<qsizetype>(sizeof(words)));
}

} // namespace

bool constant_time_equal(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the full length; any unequal byte leaves a bit set in diff.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Presigner::Presigner()
    : _secret(random_secret())
{ }

Presigner::Presigner(QByteArray secret)
    : _secret(std::move(secret))
{ }

QByteArray Presigner::signature(const QString &key, qint64 expires) const
{
    // The newline keeps the fields apart: key "a1" with expiry 2 and key "a" with expiry 12 would
    // otherwise both sign "a12".
    const QByteArray message = key.toUtf8() + '\n' + QByteArray::number(expires);
    return QMessageAuthenticationCode::hash(message, _secret, QCryptographicHash::Sha256).toHex();
}

QString Presigner::query(const QString &key, qint64 expires) const
{
    return QStringLiteral("%1=%2&%3=%4")
        .arg(EXPIRES)
        .arg(expires)
        .arg(SIGNATURE, QString::fromLatin1(signature(key, expires)));
}

Presigner::Verdict Presigner::verify(const QString &key, const QUrlQuery &query, qint64 now) const
{
    if (!query.hasQueryItem(EXPIRES) || !query.hasQueryItem(SIGNATURE))
        return Verdict::Missing;
    const QString expires_text = query.queryItemValue(EXPIRES, QUrl::FullyDecoded);
    const QByteArray given = query.queryItemValue(SIGNATURE, QUrl::FullyDecoded).toLatin1();
    // Twelve digits fit easily in a qint64, so the conversion below cannot overflow.
    if (expires_text.isEmpty() || expires_text.size() > MAX_EXPIRES_DIGITS)
        return Verdict::BadSignature;
    for (const QChar c : expires_text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return Verdict::BadSignature;
    const qint64 expires = expires_text.toLongLong();
    // The signature is checked first: an altered expiry must not pass as a mere expiry.
    if (!constant_time_equal(given, signature(key, expires)))
        return Verdict::BadSignature;
    // The expiry second itself is already too late: with expires 1000, 999 is valid and 1000 is
    // expired.
    return now < expires ? Verdict::Valid : Verdict::Expired;
}

} // namespace vexa::fake_cloud
