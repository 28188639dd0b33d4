/*
 * Builds the key and certificate files for a TLS test server by running the openssl command step
 * by step in one temporary folder. A function-local static holds the result, so the first caller
 * waits for openssl and later callers get the same paths. The signing step reads files that the
 * earlier steps left in the folder, which fixes their order. The first failure ends the run and
 * leaves its text in the error field, with the path fields still empty.
 */
#include "cloud/test_certificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace vexa::test {

namespace {

constexpr int OPENSSL_TIMEOUT_MS = 30000;
// The -nodes option leaves the private keys unencrypted; otherwise openssl would ask for a
// passphrase and the run would stall.
const QStringList EC_KEY
    = { QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes") };
// Goes into the extension file of the signed certificate and, through -addext, into the
// self-signed one, so a client that refuses the latter does not do so over its host name.
const QString SERVER_NAMES = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");

// Runs openssl in `dir`; returns its error output on failure, empty on success.
QString openssl(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    // waitForFinished also returns false when openssl could not be started. A process still
    // running at the time-out is killed when p is destroyed.
    if (!p.waitForFinished(OPENSSL_TIMEOUT_MS) || p.exitStatus() != QProcess::NormalExit
        || p.exitCode() != 0)
        return QStringLiteral("openssl %1 failed: %2 %3")
            .arg(args.join(QLatin1Char(' ')), p.errorString(),
                QString::fromLocal8Bit(p.readAllStandardError()));
    return {};
}

TestCertificates make_certificates()
{
    // QTemporaryDir removes its folder when destroyed, so a plain local would leave the returned
    // paths pointing at nothing.
    static QTemporaryDir dir; // lives until the process ends
    TestCertificates c;
    if (!dir.isValid()) {
        c.error = QStringLiteral("cannot create a temporary folder for certificates");
        return c;
    }
    const QString d = dir.path();
    QFile ext(QDir(d).filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly)
        || ext.write(SERVER_NAMES.toUtf8()
               + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                 "extendedKeyUsage=serverAuth\n")
            < 0) {
        c.error = QStringLiteral("cannot write %1").arg(ext.fileName());
        return c;
    }
    // Closing flushes QFile's buffer; without it the signing step could read an empty or partial
    // extension file.
    ext.close();

    // In order: the test CA, the server's key and signing request, the request signed with ca.key,
    // and the self-signed pair. The third step needs ca.pem, ca.key and server.csr from the first
    // two, and takes its extensions from server.ext.
    const QList<QStringList> steps = {
        QStringList { QStringLiteral("req"), QStringLiteral("-x509") } + EC_KEY
            + QStringList { QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                QStringLiteral("-out"), QStringLiteral("ca.pem"), QStringLiteral("-days"),
                QStringLiteral("3"), QStringLiteral("-subj"), QStringLiteral("/CN=Vexa Test CA"),
                QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                QStringLiteral("-addext"),
                QStringLiteral("keyUsage=critical,keyCertSign,cRLSign") },
        QStringList { QStringLiteral("req") } + EC_KEY
            + QStringList { QStringLiteral("-keyout"), QStringLiteral("server.key"),
                QStringLiteral("-out"), QStringLiteral("server.csr"), QStringLiteral("-subj"),
                QStringLiteral("/CN=127.0.0.1") },
        QStringList { QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
            QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
            QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
            QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
            QStringLiteral("3"), QStringLiteral("-extfile"), QStringLiteral("server.ext") },
        QStringList { QStringLiteral("req"), QStringLiteral("-x509") } + EC_KEY
            + QStringList { QStringLiteral("-keyout"), QStringLiteral("self.key"),
                QStringLiteral("-out"), QStringLiteral("self.pem"), QStringLiteral("-days"),
                QStringLiteral("3"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                QStringLiteral("-addext"), SERVER_NAMES },
    };
    for (const QStringList &step : steps) {
        c.error = openssl(d, step);
        if (!c.error.isEmpty())
            return c;
    }
    const QDir folder(d);
    c.ca_pem = folder.filePath(QStringLiteral("ca.pem"));
    c.server_pem = folder.filePath(QStringLiteral("server.pem"));
    c.server_key = folder.filePath(QStringLiteral("server.key"));
    c.self_pem = folder.filePath(QStringLiteral("self.pem"));
    c.self_key = folder.filePath(QStringLiteral("self.key"));
    return c;
}

} // namespace

const TestCertificates &test_certificates()
{
    // Initialised once even when threads race for it. A failure is kept as well: later calls
    // return the same error and do not run openssl again.
    static const TestCertificates certificates = make_certificates();
    return certificates;
}

} // namespace vexa::test
