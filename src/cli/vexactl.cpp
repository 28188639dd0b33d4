// vexactl: the Vexa Firmware Tool on the command line, for scripts, support and headless
// machines. The same operations layer, catalogue, image cache, settings and Block 1 backups as
// the window; no QtGui, no QtWidgets. See `vexactl --help` and vexactl(1).
// Tested by running the binary in tests/tst_vexactl.cpp against the preload emulator and the
// local HTTPS cloud.
//
// Its parts: cli_args (the command line), cli_output (what it prints), interrupt (Ctrl-C),
// command_kit (what the commands share: the adapter, the catalogue, questions, how a failure
// ends), all_adapters (--all), commands (one function per command); here the dispatch and main.

#include "cli/cli_args.h"
#include "cli/cli_output.h"
#include "cli/command_kit.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "core/cloud/https_get.h"
#include "core/local/logging.h"
#include "core/local/private_trust.h"
#include "i18n/i18n.h"
#include "version.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexa::cli {

namespace {

int run(const Args &args, Output &out)
{
    // One connection per host for the whole command, ended before the application object.
    const NetworkSession network;
    int code = EXIT_OK;
    QString error;
    try {
        if (args.command == QLatin1String("list"))
            return cmd_list(args, out);
        if (args.command == QLatin1String("catalogue"))
            return cmd_catalogue(args, out);
        if (args.command == QLatin1String("history"))
            return cmd_history(args, out);
        if (args.command == QLatin1String("diagnose"))
            return cmd_diagnose(args, out);
        if (args.command == QLatin1String("mirror"))
            return cmd_mirror(args, out);
        if (args.command == QLatin1String("upgrade"))
            code = cmd_upgrade(args, out);
        else if (args.command == QLatin1String("reset-data"))
            code = cmd_reset_data(args, out);
        else
            code = cmd_boot_mode(args, out);
    } catch (...) {
        load_texts(args); // the failure's text may be a translated one
        const Ending end = current_failure();
        code = end.code;
        error = end.error;
    }
    if (interrupt().requested) {
        code = EXIT_INTERRUPTED;
        if (error.isEmpty())
            out.problem(QStringLiteral("interrupted after the write had ended"));
        else
            error = QStringLiteral("interrupted: ") + error;
    }
    if (!error.isEmpty()) {
        out.problem(error);
        out.result({ { "ok", false }, { "serial", nullptr }, { "from", nullptr }, { "to", nullptr },
                       { "error", error.toStdString() } },
            {});
    }
    return code;
}

// The exit code once the answer has been written: a failed write of standard output (a full
// disk, a closed pipe) is a failure of its own, as it is for ls and git.
int answered(int code, int stdout_error)
{
    if (std::fflush(stdout) != 0 && stdout_error == 0)
        stdout_error = errno != 0 ? errno : EIO;
    if (std::ferror(stdout) && stdout_error == 0)
        stdout_error = EIO;
    if (stdout_error == 0)
        return code;
    std::fprintf(stderr, "vexactl: write error: %s\n", std::strerror(stdout_error));
    return code == EXIT_OK ? EXIT_FAILED : code;
}

} // namespace

} // namespace vexa::cli

int main(int argc, char *argv[])
{
    using namespace vexa::cli;
    block_stop_signals(); // before any thread exists
    // Every text is written as UTF-8: the console shows it as such, not in its ANSI code page.
    use_utf8_console();

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexactl"));
    Args args;
    try {
        args = parse(QCoreApplication::arguments().mid(1));
    } catch (const UsageError &e) {
        std::fprintf(stderr, "vexactl: %s\nTry 'vexactl --help'.\n", e.what());
        return EXIT_USAGE;
    }
    if (args.help) {
        const QString text = args.command.isEmpty() ? help_text() : command_help(args.command);
        std::fputs(qUtf8Printable(text), stdout);
        return answered(EXIT_OK, 0);
    }
    if (args.version) {
        std::printf("vexactl %s\n", vexa::APP_VERSION + 1);
        return answered(EXIT_OK, 0);
    }

    Output out(args.json, args.quiet);
    out.capture_log();
    // Nothing in ~/.vexatool is used (not even the log) unless the user alone can have put it
    // there.
    if (const QString untrusted = vexa::durable::begin_private_use(); !untrusted.isEmpty()) {
        out.problem(untrusted);
        out.result({ { "ok", false }, { "error", untrusted.toStdString() } }, {});
        return answered(EXIT_FAILED, out.stdout_error());
    }
    if (!args.lang.isEmpty() && !vexa::i18n::is_language_code(args.lang)) {
        out.problem(QStringLiteral("unknown language \"%1\"").arg(args.lang));
        return EXIT_USAGE;
    }
    watch_signals();
    const int code = run(args, out);
    return answered(code, out.stdout_error());
}
