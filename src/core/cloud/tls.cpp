#include "core/cloud/tls.h"

#include "core/local/logging.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QSslCertificate>

#include <mutex>

namespace vexa {

namespace {

// Reading the system store takes a good tenth of a second (well over a hundred files); it is
// read once, and only when an extra CA has to be added to it.
const QList<QSslCertificate> &system_cas()
{
    static const QList<QSslCertificate> cas = QSslConfiguration::systemCaCertificates();
    return cas;
}

QList<QSslCertificate> read_extra_cas(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcCloud, "extra CA file unreadable: %s: %s", qUtf8Printable(path),
            qUtf8Printable(file.errorString()));
        return {};
    }
    const QByteArray data = file.readAll();
    QList<QSslCertificate> certs = QSslCertificate::fromData(data, QSsl::Pem);
    if (certs.isEmpty())
        certs = QSslCertificate::fromData(data, QSsl::Der);
    if (certs.isEmpty())
        qCWarning(lcCloud, "extra CA file holds no certificate: %s", qUtf8Printable(path));
    return certs;
}

struct Built
{
    std::mutex mutex;
    QHash<QString, QSslConfiguration> by_ca_file;
};

Built &built()
{
    static Built instance;
    return instance;
}

} // namespace

QSslConfiguration tls_configuration_for(const QString &ca_file)
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    if (!ca_file.isEmpty()) {
        // Adding certificates ends Qt's loading of the system store on demand, so the store
        // is read here and the extra CA added to it.
        QList<QSslCertificate> cas = system_cas();
        cas += read_extra_cas(ca_file);
        conf.setCaCertificates(cas);
    }
    conf.setPeerVerifyMode(QSslSocket::AutoVerifyPeer);
    return conf;
}

QSslConfiguration request_tls_configuration(const QString &ca_file)
{
    Built &b = built();
    std::lock_guard lock(b.mutex);
    auto it = b.by_ca_file.find(ca_file);
    if (it == b.by_ca_file.end())
        it = b.by_ca_file.insert(ca_file, tls_configuration_for(ca_file));
    return *it;
}

} // namespace vexa
