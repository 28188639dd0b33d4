// vexa-fake-cloud: the firmware cloud on this machine, for demonstrations and end-to-end tests
// of the Vexa Firmware Tool. See options.cpp for the command line and cloud_service.h for
// what it answers.

#include "cloud/catalogue.h"
#include "cloud/certificates.h"
#include "cloud/cloud_service.h"
#include "cloud/https_server.h"
#include "cloud/log.h"
#include "options.h"
#include "state_folder.h"
#include "termination_signals.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <cstdio>

using namespace vexa::fake_cloud;

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

int fail(const QString &message, int status = EXIT_FAILED)
{
    std::fprintf(stderr, "vexa-fake-cloud: %s\n", qUtf8Printable(message));
    return status;
}

// The server's certificate and key as a TLS configuration; empty error on success.
QString tls_configuration(const CertificateFiles &files, QSslConfiguration &conf)
{
    QFile key_file(files.server_key);
    if (!key_file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1").arg(files.server_key);
    const QSslKey key(key_file.readAll(), QSsl::Ec, QSsl::Pem);
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(files.server_pem);
    if (key.isNull() || chain.isEmpty())
        return QStringLiteral("cannot load %1 and %2").arg(files.server_pem, files.server_key);
    conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificateChain(chain);
    conf.setPrivateKey(key);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    return {};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexa-fake-cloud"));
    install_log();
    TerminationSignals termination;
    if (!termination.ok())
        return fail(QStringLiteral("cannot watch SIGTERM and SIGINT"));

    const Catalogue catalogue;
    const ParsedOptions parsed = parse_options(QCoreApplication::arguments(), catalogue.versions());
    if (!parsed.error.isEmpty())
        return fail(parsed.error + QStringLiteral(" (see --help)"), EXIT_USAGE);
    if (!parsed.output.isEmpty()) {
        std::fputs(qUtf8Printable(parsed.output), stdout);
        return 0;
    }
    const Options &options = parsed.options;

    StateFolder state(options.state_dir);
    if (const QString error = state.open(); !error.isEmpty())
        return fail(error);
    QString error;
    const std::optional<CertificateFiles> certificates = ensure_certificates(state.path(), error);
    if (!certificates)
        return fail(error);
    QSslConfiguration tls;
    if (error = tls_configuration(*certificates, tls); !error.isEmpty())
        return fail(error);

    CloudService service(catalogue, options.secret.toLatin1(), options.faults);
    HttpsServer server(
        tls, [&service](const HttpRequest &r) { return service.handle(r); }, options.limits);
    if (error = server.listen(QHostAddress::LocalHost, options.port); !error.isEmpty())
        return fail(error);
    const QString base_url = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
    service.set_base_url(base_url);
    if (error = state.publish(server.port(), options.secret, certificates->ca_pem);
        !error.isEmpty())
        return fail(error);

    QObject::connect(&termination, &TerminationSignals::received, &app, [&server](int number) {
        qCInfo(lcFakeCloud, "stopping on signal %d", number);
        server.stop();
        QCoreApplication::quit();
    });
    qCInfo(lcFakeCloud, "state folder %s; faults %s", qUtf8Printable(state.path()),
        to_json(options.faults).dump().c_str());
    std::printf("listening on %s\n", qUtf8Printable(base_url));
    std::fflush(stdout);
    return QCoreApplication::exec();
}
