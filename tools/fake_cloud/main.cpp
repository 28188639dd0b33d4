// vexa-fake-cloud: the firmware cloud on this machine, for demonstrations and end-to-end tests
// of the Vexa Firmware Tool. The cloud itself is the vexa_test_cloud library in tests/cloud
// (cloud_service.h says what it answers); this program adds the command line (options.cpp),
// the state folder and a clean stop on SIGTERM and SIGINT.

#include "cloud/catalogue.h"
#include "cloud/certificates.h"
#include "cloud/cloud_service.h"
#include "cloud/http_server.h"
#include "cloud/log.h"
#include "options.h"
#include "state_folder.h"
#include "termination_signals.h"

#include <QCoreApplication>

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexa-fake-cloud"));
    install_log();
    // Set up before anything is written: a signal during start-up waits in the socket pair until
    // exec() runs, instead of ending the process with its files left behind.
    TerminationSignals termination;
    if (!termination.ok())
        return fail(QStringLiteral("cannot watch SIGTERM and SIGINT"));

    const Catalogue catalogue;
    // Settled before the state folder is opened, so --help also works while another server holds
    // that folder's lock.
    const ParsedOptions parsed = parse_options(QCoreApplication::arguments(), catalogue.versions());
    if (!parsed.error.isEmpty())
        return fail(parsed.error + QStringLiteral(" (see --help)"), EXIT_USAGE);
    if (!parsed.output.isEmpty()) {
        std::fputs(qUtf8Printable(parsed.output), stdout);
        return 0;
    }
    const Options &options = parsed.options;

    // Declared before the server and so destroyed after it. Opening it first also puts the
    // certificate work below under the folder's lock.
    StateFolder state(options.state_dir);
    if (const QString error = state.open(); !error.isEmpty())
        return fail(error);
    QString error;
    const std::optional<CertificateFiles> certificates = ensure_certificates(state.path(), error);
    if (!certificates)
        return fail(error);
    const std::optional<QSslConfiguration> tls
        = server_tls(certificates->server_pem, certificates->server_key, error);
    if (!tls)
        return fail(error);

    // The server's handler keeps a reference to this object, so it must be declared first to
    // outlive the server.
    CloudService service(catalogue, options.secret.toLatin1(), options.faults);
    HttpServer server(
        tls, [&service](const HttpRequest &r) { return service.handle(r); }, options.limits);
    if (error = server.listen(QHostAddress::LocalHost, options.port); !error.isEmpty())
        return fail(error);
    // With port 0 the real port is known only after listen(), so the address uses server.port()
    // and not options.port.
    const QString base_url = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
    service.set_base_url(base_url);
    // Comes after listen(), so a script that finds the port file can connect.
    if (error = state.publish(server.port(), options.secret, certificates->ca_pem);
        !error.isEmpty())
        return fail(error);

    // quit() makes exec() return 0; leaving main() then runs the destructor that removes the port
    // and env files.
    QObject::connect(&termination, &TerminationSignals::received, &app, [&server](int number) {
        qCInfo(lcFakeCloud, "stopping on signal %d", number);
        server.stop();
        QCoreApplication::quit();
    });
    qCInfo(lcFakeCloud, "state folder %s; faults %s", qUtf8Printable(state.path()),
        to_json(options.faults).dump().c_str());
    std::printf("listening on %s\n", qUtf8Printable(base_url));
    // Stdout to a pipe is buffered; without the flush a waiting script would not see the line.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
