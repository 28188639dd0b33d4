/*
 * Turns the argument list into checked server settings, or into a text to print, or into an error.
 * The options are declared first and the list is parsed once; then help and version are served,
 * and the values are checked one after another. Port, limits, folder and secret are checked here,
 * while the fault options go to the setters of the faults module, which return an error text or an
 * empty string. The first error ends the work, except that the two secret checks share one error
 * field. Nothing is printed here and the process is not ended; that is left to the caller.
 */
#include "options.h"

#include <QCommandLineParser>

namespace vexa::fake_cloud {

namespace {

constexpr auto DESCRIPTION = R"(A local stand-in for the firmware cloud of the Vexa Firmware Tool.

Serves over HTTPS on 127.0.0.1:
  /manifest           the sample firmware catalogue (Authorization: Bearer <secret>)
  /download?key=KEY   {"url": pre-signed address, "expires": Unix seconds} (secret)
  /oss/KEY?expires=..&sig=..  the image; 403 for a bad, missing or expired signature
  /__control?...      switches faults while running (secret); parameters:
                      manifest_status, download_status, oss_status (0 = off),
                      hang=manifest,download,oss  bad_md5=VERSION,...
                      url_lifetime=SECONDS  reset=1; answers the faults and request counts

Prints "listening on https://127.0.0.1:PORT" once ready; writes STATE/port and STATE/env
(the application's settings for this server) and removes them on SIGTERM or SIGINT.)";

struct StatusOption
{
    Endpoint endpoint;
    const char *name;
};

// Both ends are allowed: 10 ms up to 600000 ms, which is ten minutes.
constexpr int MIN_HEAD_TIMEOUT_MS = 10;
constexpr int MAX_HEAD_TIMEOUT_MS = 600000;
constexpr int MAX_CONNECTIONS = 1000;

// The order matters: parse_options() builds its list of status options from this table and later
// uses the same index in both.
const StatusOption STATUS_OPTIONS[] = {
    { Endpoint::Manifest, "manifest-status" },
    { Endpoint::Download, "download-status" },
    { Endpoint::Oss, "oss-status" },
};

} // namespace

// The caller has to look at error and output before options: on an early return the options are
// only partly filled and still hold defaults for the rest.
ParsedOptions parse_options(const QStringList &arguments, const QStringList &known_versions)
{
    ParsedOptions out;
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(DESCRIPTION));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port({ QStringLiteral("p"), QStringLiteral("port") },
        QStringLiteral("Port to listen on; 0 (default) picks a free one."), QStringLiteral("PORT"),
        QStringLiteral("0"));
    const QCommandLineOption state(QStringLiteral("state"),
        QStringLiteral("State folder for certificates and the port file (default: %1).")
            .arg(DEFAULT_STATE_DIR),
        QStringLiteral("DIR"), DEFAULT_STATE_DIR);
    const QCommandLineOption secret(QStringLiteral("secret"),
        QStringLiteral("Bearer secret the endpoints expect (default: %1).").arg(DEFAULT_SECRET),
        QStringLiteral("S"), DEFAULT_SECRET);
    // Kept as a list because each option object is needed again after parsing, to ask whether it
    // was given.
    QList<QCommandLineOption> statuses;
    for (const StatusOption &s : STATUS_OPTIONS)
        statuses << QCommandLineOption(QString::fromLatin1(s.name),
            QStringLiteral("Answer every %1 request with this HTTP status (200-599).")
                .arg(endpoint_name(s.endpoint)),
            QStringLiteral("STATUS"));
    const QCommandLineOption hang(QStringLiteral("hang"),
        QStringLiteral("Never answer this endpoint: manifest, download or oss (repeatable)."),
        QStringLiteral("ENDPOINT"));
    const QCommandLineOption bad_md5(QStringLiteral("bad-md5"),
        QStringLiteral("Publish a wrong MD5 for this version (repeatable)."),
        QStringLiteral("VERSION"));
    const QCommandLineOption lifetime(QStringLiteral("url-lifetime"),
        QStringLiteral("Seconds a pre-signed address stays valid (default %1; 0: expired at once).")
            .arg(DEFAULT_URL_LIFETIME_S),
        QStringLiteral("SECONDS"), QString::number(DEFAULT_URL_LIFETIME_S));
    // The default comes from a fresh HttpServerLimits, so the help text and the value used when
    // the option is absent cannot drift apart. It passes through the same range check as a typed
    // value.
    const QCommandLineOption head_timeout(QStringLiteral("head-timeout-ms"),
        QStringLiteral("Milliseconds a client has to send its request head (default %1).")
            .arg(HttpServerLimits {}.head_timeout.count()),
        QStringLiteral("MS"), QString::number(HttpServerLimits {}.head_timeout.count()));
    const QCommandLineOption max_connections(QStringLiteral("max-connections"),
        QStringLiteral("Connections open at once; more are closed at once (default %1).")
            .arg(HttpServerLimits {}.max_connections),
        QStringLiteral("N"), QString::number(HttpServerLimits {}.max_connections));
    const QCommandLineOption keep_alive(QStringLiteral("keep-alive"),
        QStringLiteral("Serve every request of a connection instead of closing it after one."));
    parser.addOptions({ port, state, secret, hang, bad_md5, lifetime, head_timeout,
        max_connections, keep_alive });
    parser.addOptions(statuses);

    // parse() only reports, whereas process() would print and exit by itself. An unknown option
    // fails here even when --help is also given.
    if (!parser.parse(arguments)) {
        out.error = parser.errorText();
        return out;
    }
    // Comes before the value checks, so "--help --port 99999" still prints the help.
    if (parser.isSet(help)) {
        out.output = parser.helpText();
        return out;
    }
    if (parser.isSet(version)) {
        out.output = QStringLiteral("vexa-fake-cloud\n");
        return out;
    }
    // The program takes options only: "vexa-fake-cloud 8080" is refused, not started on a free
    // port with the number ignored.
    if (!parser.positionalArguments().isEmpty()) {
        out.error = QStringLiteral("unexpected argument \"%1\"")
                        .arg(parser.positionalArguments().first());
        return out;
    }

    Options &o = out.options;
    bool port_ok = false;
    // Checked as a wide number before it is narrowed: 65536 cast to quint16 would become 0 and
    // silently mean "pick a free port". Text, a negative number or an empty value clears port_ok.
    const uint port_value = parser.value(port).toUInt(&port_ok);
    if (!port_ok || port_value > 65535) {
        out.error = QStringLiteral("port must be 0 to 65535, not \"%1\"").arg(parser.value(port));
        return out;
    }
    o.port = static_cast<quint16>(port_value);
    bool limit_ok = false;
    const int head_ms = parser.value(head_timeout).toInt(&limit_ok);
    if (!limit_ok || head_ms < MIN_HEAD_TIMEOUT_MS || head_ms > MAX_HEAD_TIMEOUT_MS) {
        // The typed text is filled in last, so a "%1" inside it is not taken for a placeholder of
        // this message.
        out.error = QStringLiteral("head timeout must be %1 to %2 ms, not \"%3\"")
                        .arg(MIN_HEAD_TIMEOUT_MS)
                        .arg(MAX_HEAD_TIMEOUT_MS)
                        .arg(parser.value(head_timeout));
        return out;
    }
    o.limits.head_timeout = std::chrono::milliseconds(head_ms);
    // toInt() sets limit_ok anew on each call, so the flag can be shared with the timeout above.
    // Zero is refused, as the server could then accept nobody.
    const int connections = parser.value(max_connections).toInt(&limit_ok);
    if (!limit_ok || connections < 1 || connections > MAX_CONNECTIONS) {
        out.error = QStringLiteral("max connections must be 1 to %1, not \"%2\"")
                        .arg(MAX_CONNECTIONS)
                        .arg(parser.value(max_connections));
        return out;
    }
    o.limits.max_connections = connections;
    o.limits.keep_alive = parser.isSet(keep_alive);
    o.state_dir = parser.value(state);
    o.secret = parser.value(secret);
    // The default covers only a missing option; an explicit "--state=" still gives an empty text.
    if (o.state_dir.isEmpty()) {
        out.error = QStringLiteral("the state folder must not be empty");
        return out;
    }
    // The secret travels in a header line: printable ASCII without blanks, and not empty.
    for (const QChar c : o.secret)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7F)
            out.error = QStringLiteral("the secret must be printable ASCII without blanks");
    // An empty secret passes the loop above, which has no character to refuse. With both checks
    // passed the secret is pure ASCII, so the toLatin1() in main() loses nothing.
    if (o.secret.isEmpty())
        out.error = QStringLiteral("the secret must not be empty");
    // The loop condition ends it at the first error. An option that was not given is skipped,
    // which leaves that endpoint's fault at its default.
    for (int i = 0; out.error.isEmpty() && i < statuses.size(); ++i)
        if (parser.isSet(statuses[i]))
            out.error = set_status(o.faults, STATUS_OPTIONS[i].endpoint, parser.value(statuses[i]));
    // Repeated options are joined into one comma list, so "--hang oss --hang download" and "--hang
    // oss,download" both arrive as "oss,download". Without the option the setter gets an empty
    // text.
    if (out.error.isEmpty())
        out.error = set_hang(o.faults, parser.values(hang).join(QLatin1Char(',')));
    if (out.error.isEmpty())
        out.error
            = set_bad_md5(o.faults, parser.values(bad_md5).join(QLatin1Char(',')), known_versions);
    // Needs no isSet() test: the parser supplies the default lifetime when the option is absent.
    if (out.error.isEmpty())
        out.error = set_url_lifetime(o.faults, parser.value(lifetime));
    return out;
}

} // namespace vexa::fake_cloud
