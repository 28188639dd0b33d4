#include "cloud/certificates.h"

#include "cloud/log.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

namespace vexa::fake_cloud {

namespace {

const QString CA_FILE = QStringLiteral("ca.pem");
const QString SERVER_FILE = QStringLiteral("server.pem");
const QString KEY_FILE = QStringLiteral("server.key");
constexpr std::chrono::milliseconds OPENSSL_TIMEOUT { 30000 };
const QString CA_DAYS = QStringLiteral("3650");
const QString SERVER_DAYS = QStringLiteral("825");
// A certificate this close to its end is replaced rather than served.
constexpr int MIN_DAYS_LEFT = 1;

const QStringList EC_KEY
    = { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes") };
const QByteArray SERVER_EXTENSIONS = "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                     "basicConstraints=critical,CA:FALSE\n"
                                     "keyUsage=critical,digitalSignature\n"
                                     "extendedKeyUsage=serverAuth\n";

struct BioFree
{
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free
{
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::unique_ptr<BIO, BioFree> open_bio(const QString &path)
{
    return std::unique_ptr<BIO, BioFree>(BIO_new_file(QFile::encodeName(path).constData(), "r"));
}

X509Ptr read_certificate(const QString &path)
{
    auto bio = open_bio(path);
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr read_private_key(const QString &path)
{
    auto bio = open_bio(path);
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool has_time_left(const X509 *cert)
{
    time_t soon = time(nullptr) + static_cast<time_t>(MIN_DAYS_LEFT) * 24 * 3600;
    return X509_cmp_time(X509_get0_notBefore(cert), nullptr) < 0
        && X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
}

// Runs openssl in `dir`; returns its error output on failure, empty on success.
QString openssl(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(static_cast<int>(OPENSSL_TIMEOUT.count()))
        || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("openssl %1 failed: %2 %3")
            .arg(args.value(0), p.errorString(),
                QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
    return {};
}

QString generate(const QString &work_dir)
{
    QFile ext(QDir(work_dir).filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly) || ext.write(SERVER_EXTENSIONS) != SERVER_EXTENSIONS.size())
        return QStringLiteral("cannot write %1").arg(ext.fileName());
    ext.close();
    const QList<QStringList> steps = {
        QStringList { QStringLiteral("req"), QStringLiteral("-x509") } + EC_KEY
            + QStringList { QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                QStringLiteral("-out"), CA_FILE, QStringLiteral("-days"), CA_DAYS,
                QStringLiteral("-subj"), QStringLiteral("/O=Vexa Fake Cloud/CN=Vexa Fake Cloud CA"),
                QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                QStringLiteral("-addext"),
                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign") },
        QStringList { QStringLiteral("req") } + EC_KEY
            + QStringList { QStringLiteral("-keyout"), KEY_FILE, QStringLiteral("-out"),
                QStringLiteral("server.csr"), QStringLiteral("-subj"),
                QStringLiteral("/O=Vexa Fake Cloud/CN=127.0.0.1") },
        QStringList { QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
            QStringLiteral("server.csr"), QStringLiteral("-CA"), CA_FILE, QStringLiteral("-CAkey"),
            QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
            SERVER_FILE, QStringLiteral("-days"), SERVER_DAYS, QStringLiteral("-extfile"),
            QStringLiteral("server.ext") },
    };
    for (const QStringList &step : steps)
        if (const QString error = openssl(work_dir, step); !error.isEmpty())
            return error;
    return {};
}

// Moves the new files into the state folder, the key first, the CA last.
QString install(const QString &work_dir, const QString &state_dir)
{
    for (const QString &name : { KEY_FILE, SERVER_FILE, CA_FILE }) {
        const QString target = QDir(state_dir).filePath(name);
        QFile::remove(target);
        if (!QFile::rename(QDir(work_dir).filePath(name), target))
            return QStringLiteral("cannot move %1 into %2").arg(name, state_dir);
    }
    QFile::setPermissions(
        QDir(state_dir).filePath(KEY_FILE), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return {};
}

} // namespace

QString check_certificates(const CertificateFiles &files)
{
    const X509Ptr ca = read_certificate(files.ca_pem);
    const X509Ptr server = read_certificate(files.server_pem);
    const PkeyPtr key = read_private_key(files.server_key);
    if (!ca || !server || !key)
        return QStringLiteral("a certificate file is missing or unreadable");
    if (!has_time_left(ca.get()) || !has_time_left(server.get()))
        return QStringLiteral("a certificate has expired or is about to");
    if (X509_check_ca(ca.get()) == 0)
        return QStringLiteral("ca.pem is not a CA certificate");
    if (X509_verify(server.get(), X509_get0_pubkey(ca.get())) != 1)
        return QStringLiteral("server.pem is not signed by ca.pem");
    if (X509_check_private_key(server.get(), key.get()) != 1)
        return QStringLiteral("server.key does not belong to server.pem");
    if (X509_check_ip_asc(server.get(), "127.0.0.1", 0) != 1
        || X509_check_host(server.get(), "localhost", 0, 0, nullptr) != 1)
        return QStringLiteral("server.pem does not name 127.0.0.1 and localhost");
    return {};
}

std::optional<CertificateFiles> ensure_certificates(const QString &state_dir, QString &error)
{
    const QDir dir(state_dir);
    CertificateFiles files { dir.filePath(CA_FILE), dir.filePath(SERVER_FILE),
        dir.filePath(KEY_FILE), false };
    const bool any_present = QFile::exists(files.ca_pem) || QFile::exists(files.server_pem)
        || QFile::exists(files.server_key);
    const QString unusable = check_certificates(files);
    if (unusable.isEmpty())
        return files;
    if (any_present)
        qCWarning(lcFakeCloud, "making new certificates: %s", qUtf8Printable(unusable));

    // Made aside and moved in whole, so an interrupted run leaves nothing half-made in place;
    // the CA key stays in the work folder and goes with it.
    QTemporaryDir work(dir.filePath(QStringLiteral(".certs-XXXXXX")));
    if (!work.isValid()) {
        error = QStringLiteral("cannot create a work folder in %1").arg(state_dir);
        return std::nullopt;
    }
    error = generate(work.path());
    if (error.isEmpty())
        error = install(work.path(), state_dir);
    if (error.isEmpty())
        error = check_certificates(files);
    if (!error.isEmpty())
        return std::nullopt;
    files.generated = true;
    qCInfo(lcFakeCloud, "made a CA and a server certificate in %s", qUtf8Printable(state_dir));
    return files;
}

} // namespace vexa::fake_cloud
