/*
 * Makes, checks and loads the TLS identities of the local cloud: the openssl command creates them,
 * libcrypto calls examine them, and Qt classes turn them into a server configuration.
 * ensure_certificates reuses the files of a state folder when check_certificates accepts them;
 * otherwise generate fills a work folder, install moves the results into place and the same check
 * runs on them again. test_certificates has generate write straight into a temporary folder
 * instead. server_tls only reads files, so one of these two has to come first. Helpers that return
 * text report success as an empty string.
 */
#include "cloud/certificates.h"

#include "cloud/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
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

// Plain names without a folder: openssl runs inside the target folder, so they serve both as its
// arguments and as the names looked up there afterwards.
const QString CA_FILE = QStringLiteral("ca.pem");
const QString CA_KEY_FILE = QStringLiteral("ca.key");
const QString SERVER_FILE = QStringLiteral("server.pem");
const QString KEY_FILE = QStringLiteral("server.key");
const QString SELF_FILE = QStringLiteral("self.pem");
const QString SELF_KEY_FILE = QStringLiteral("self.key");
// The limit for one openssl command, not for a whole set: the three steps for a state folder may
// take up to 90 seconds together.
constexpr std::chrono::milliseconds OPENSSL_TIMEOUT { 30000 };
const QString CA_DAYS = QStringLiteral("3650");
const QString SERVER_DAYS = QStringLiteral("825");
// A certificate this close to its end is replaced rather than served.
constexpr int MIN_DAYS_LEFT = 1;

// The common name must differ from the one in SERVER_SUBJECT, because server_tls compares issuer
// and subject by common name to decide whether the CA belongs behind a certificate.
const QString CA_SUBJECT = QStringLiteral("/O=Vexa Fake Cloud/CN=Vexa Fake Cloud CA");
const QString SERVER_SUBJECT = QStringLiteral("/O=Vexa Fake Cloud/CN=127.0.0.1");
// check_certificates asks for both names, so dropping one here makes ensure_certificates reject
// the set it has just made.
const QString SERVER_NAMES = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");
// Built from SERVER_NAMES during static initialisation, which follows the order of definition
// within a source file, so it has to stay below it.
const QByteArray SERVER_EXTENSIONS = SERVER_NAMES.toLatin1()
    + "\nbasicConstraints=critical,CA:FALSE\n"
      "keyUsage=critical,digitalSignature\n"
      "extendedKeyUsage=serverAuth\n";

// Deleters that let unique_ptr own the OpenSSL objects, so they are freed on early returns too.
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
    // A file that cannot be opened gives a null BIO, which is passed on as a null certificate.
    // Only the first certificate in the file is read.
    auto bio = open_bio(path);
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PkeyPtr read_private_key(const QString &path)
{
    // With no callback given, OpenSSL asks on the terminal for the passphrase of an encrypted key.
    // new_key writes its keys unencrypted (-nodes), so a start never waits for input on them.
    auto bio = open_bio(path);
    return PkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool has_time_left(const X509 *cert)
{
    time_t soon = time(nullptr) + static_cast<time_t>(MIN_DAYS_LEFT) * 24 * 3600;
    // X509_cmp_time returns 0 for a date it cannot read, so the strict comparisons reject such a
    // certificate. A null time means now. With one day as the margin, a certificate that ends in
    // 20 hours fails and one that ends in 30 hours passes.
    return X509_cmp_time(X509_get0_notBefore(cert), nullptr) < 0
        && X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
}

// Runs openssl in `dir`; returns its error output on failure, empty on success.
QString openssl(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished also returns false when the program could not be started, so a missing
    // openssl ends up here as well as a time-out.
    if (!p.waitForFinished(static_cast<int>(OPENSSL_TIMEOUT.count()))
        || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("openssl %1 failed: %2 %3")
            .arg(args.value(0), p.errorString(),
                QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
    return {};
}

// Splits at each single blank, so the text must hold no double blanks and no argument with a blank
// inside. The subjects contain blanks, which is why new_key appends them separately.
QStringList words(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

// A new P-256 key `key` and a request for `subject` (`out`), or with `days` a certificate
// signed by that key itself, carrying `extensions`.
QStringList new_key(const QString &key, const QString &out, const QString &subject,
    const QString &days = {}, const QStringList &extensions = {})
{
    QStringList args = words("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes");
    args << QStringLiteral("-keyout") << key << QStringLiteral("-out") << out
         << QStringLiteral("-subj") << subject;
    if (!days.isEmpty())
        args << QStringLiteral("-x509") << QStringLiteral("-days") << days;
    for (const QString &extension : extensions)
        args << QStringLiteral("-addext") << extension;
    return args;
}

// Makes in `dir` a CA (CA_FILE, CA_KEY_FILE) and a server certificate it signs (SERVER_FILE,
// KEY_FILE), and with `self_signed` a self-signed server certificate too (SELF_FILE,
// SELF_KEY_FILE). Empty on success, else what went wrong.
QString generate(const QString &dir, bool self_signed)
{
    QFile ext(QDir(dir).filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly) || ext.write(SERVER_EXTENSIONS) != SERVER_EXTENSIONS.size())
        return QStringLiteral("cannot write %1").arg(ext.fileName());
    // Closing flushes the buffered text to disk before openssl reads the file.
    ext.close();
    // The order matters: the signing step reads the CA files of the first step and the request of
    // the second. It takes the extensions from server.ext because "x509 -req" does not copy them
    // from a request by default.
    QList<QStringList> steps = {
        new_key(CA_KEY_FILE, CA_FILE, CA_SUBJECT, CA_DAYS,
            { QStringLiteral("basicConstraints=critical,CA:TRUE"),
                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign") }),
        new_key(KEY_FILE, QStringLiteral("server.csr"), SERVER_SUBJECT),
        words("x509 -req -in server.csr -CAcreateserial -extfile server.ext")
            << QStringLiteral("-CA") << CA_FILE << QStringLiteral("-CAkey") << CA_KEY_FILE
            << QStringLiteral("-out") << SERVER_FILE << QStringLiteral("-days") << SERVER_DAYS,
    };
    if (self_signed)
        steps << new_key(SELF_KEY_FILE, SELF_FILE, SERVER_SUBJECT, SERVER_DAYS, { SERVER_NAMES });
    for (const QStringList &step : steps)
        if (const QString error = openssl(dir, step); !error.isEmpty())
            return error;
    return {};
}

// Moves the new files into the state folder, the key first, the CA last.
QString install(const QString &work_dir, const QString &state_dir)
{
    for (const QString &name : { KEY_FILE, SERVER_FILE, CA_FILE }) {
        const QString target = QDir(state_dir).filePath(name);
        // QFile::rename does not overwrite, so an old file has to go first. The result of remove
        // is not needed: a missing target is normal, and one that could not be removed makes the
        // rename fail. If a run stops between the moves, the new key no longer matches the old
        // server.pem, and the next start makes a new set.
        QFile::remove(target);
        if (!QFile::rename(QDir(work_dir).filePath(name), target))
            return QStringLiteral("cannot move %1 into %2").arg(name, state_dir);
    }
    QFile::setPermissions(
        QDir(state_dir).filePath(KEY_FILE), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return {};
}

TestCertificates make_test_certificates()
{
    static QTemporaryDir dir; // lives until the process ends
    TestCertificates c;
    if (!dir.isValid()) {
        c.error = QStringLiteral("cannot create a temporary folder for certificates");
        return c;
    }
    // The paths below are filled in even when this fails, so callers have to look at the error
    // before they use them.
    c.error = generate(dir.path(), true);
    const QDir folder(dir.path());
    c.ca_pem = folder.filePath(CA_FILE);
    c.server_pem = folder.filePath(SERVER_FILE);
    c.server_key = folder.filePath(KEY_FILE);
    c.self_pem = folder.filePath(SELF_FILE);
    c.self_key = folder.filePath(SELF_KEY_FILE);
    return c;
}

} // namespace

QString check_certificates(const CertificateFiles &files)
{
    const X509Ptr ca = read_certificate(files.ca_pem);
    const X509Ptr server = read_certificate(files.server_pem);
    const PkeyPtr key = read_private_key(files.server_key);
    // The checks below dereference all three pointers, so this one has to come first.
    if (!ca || !server || !key)
        return QStringLiteral("a certificate file is missing or unreadable");
    if (!has_time_left(ca.get()) || !has_time_left(server.get()))
        return QStringLiteral("a certificate has expired or is about to");
    if (X509_check_ca(ca.get()) == 0)
        return QStringLiteral("ca.pem is not a CA certificate");
    // This proves the signature alone and looks at no dates, hence the separate check above.
    // Errors give a negative value, so only 1 counts as success.
    if (X509_verify(server.get(), X509_get0_pubkey(ca.get())) != 1)
        return QStringLiteral("server.pem is not signed by ca.pem");
    if (X509_check_private_key(server.get(), key.get()) != 1)
        return QStringLiteral("server.key does not belong to server.pem");
    // Two calls are needed because the host check compares DNS names and the address check
    // compares IP entries.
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
    // Only decides whether to warn: on a first start there is nothing to replace and the log stays
    // quiet.
    const bool any_present = QFile::exists(files.ca_pem) || QFile::exists(files.server_pem)
        || QFile::exists(files.server_key);
    const QString unusable = check_certificates(files);
    // The caller's error text is left as it was on this path, so success has to be read from the
    // returned value.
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
    error = generate(work.path(), false);
    if (error.isEmpty())
        error = install(work.path(), state_dir);
    // Checks the files at their final paths, so a set is reported as made only if the next start
    // would accept it too.
    if (error.isEmpty())
        error = check_certificates(files);
    if (!error.isEmpty())
        return std::nullopt;
    files.generated = true;
    qCInfo(lcFakeCloud, "made a CA and a server certificate in %s", qUtf8Printable(state_dir));
    return files;
}

const TestCertificates &test_certificates()
{
    // Made once per process, and a failure is kept as well: later calls return the same error
    // without another attempt.
    static const TestCertificates certificates = make_test_certificates();
    return certificates;
}

std::optional<QSslConfiguration> server_tls(
    const QString &certificate_pem, const QString &key_pem, QString &error)
{
    QFile key_file(key_pem);
    if (!key_file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1").arg(key_pem);
        return std::nullopt;
    }
    // QSslKey has to be told the algorithm; Ec fits the P-256 keys that new_key makes.
    const QSslKey key(key_file.readAll(), QSsl::Ec, QSsl::Pem);
    QList<QSslCertificate> chain = QSslCertificate::fromPath(certificate_pem);
    if (key.isNull() || chain.isEmpty()) {
        error = QStringLiteral("cannot load %1 and %2").arg(certificate_pem, key_pem);
        return std::nullopt;
    }
    // The whole chain is sent, the CA beside the certificate after it, as real servers do: a
    // client that builds the chain only from what the server sends (Windows' schannel under
    // wine) finds the issuer there.
    const QString ca_pem = QFileInfo(certificate_pem).dir().filePath(CA_FILE);
    for (const QSslCertificate &ca : QSslCertificate::fromPath(ca_pem))
        if (chain.size() == 1 && ca.subjectInfo(QSslCertificate::CommonName)
                == chain.first().issuerInfo(QSslCertificate::CommonName)
            && ca != chain.first())
            chain.append(ca);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificateChain(chain);
    conf.setPrivateKey(key);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    return conf;
}

} // namespace vexa::fake_cloud
