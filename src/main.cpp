// The entry point: the Windows shell identity, logging, the translation catalogue and the saved
// language, the Qt application with its identity and icon, the window, the event loop.

#include "app_shell.h"
#include "core/cloud/cloud_sync.h"
#include "core/device/block1_backup.h"
#include "core/local/durable_file.h"
#include "core/local/logging.h"
#include "core/local/private_trust.h"
#include "core/local/settings.h"
#include "i18n/i18n.h"
#include "ui/main_window.h"
#include "version.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

QString help_text()
{
    using namespace vexa;
    return QStringLiteral(
               "Usage: %1 [Qt options]\n"
               "The Vexa Firmware Tool: upgrade the firmware of a Vexa adapter, reset its user "
               "data,\nchoose its boot mode. Needs a graphical session; %2 offers the same on "
               "the\ncommand line (%2 --help).\n\n"
               "  --help     this text\n"
               "  --version  the version of the tool\n\n"
               "Files:\n  %3 (language)\n  %4 (catalogue, images)\n  %5 (Block 1 copies)\n"
               "  %6 (the log)\n\n")
               .arg(app_shell::program_name(), app_shell::command_line_name(),
                   durable::shown_path(i18n::_settings_file()),
                   durable::shown_path(CloudSync::home_cache_dir()),
                   durable::shown_path(block1_backup::root()),
                   durable::shown_path(logging::log_folder()))
        + Settings::order_help();
}

// --help and --version are answered before anything needs a display.
bool answer_command_line(int argc, char *argv[], int &status)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            vexa::app_shell::show_answer(help_text());
            status = 0;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            vexa::app_shell::show_answer(QStringLiteral("vexa-firmware-tool %1\n")
                                             .arg(QLatin1String(vexa::APP_VERSION + 1)));
            status = 0;
            return true;
        }
    }
    return false;
}

// Qt ends the process with a fatal record when no display can be opened; say so plainly and
// end with status 1 instead of aborting.
QtMessageHandler g_previous_handler = nullptr;
void no_display_handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        // Qt's own text suggests reinstalling, which would not help: the display is missing.
        (void)message;
        const char *display = std::getenv("DISPLAY");
        std::fprintf(stderr,
            "vexa-firmware-tool: cannot open a display (DISPLAY=%s).\n"
            "The window needs a graphical session; vexactl offers the same operations on the "
            "command line.\n",
            display && *display ? display : "(not set)");
        std::_Exit(1);
    }
    if (g_previous_handler)
        g_previous_handler(type, context, message);
}

} // namespace

// What happens before the window is mapped and first painted, in order, with its cost measured
// on a two-core machine under Xvfb (RelWithDebInfo, median of five starts; bench/whole_tool.sh
// compares the whole start with a bare Qt window program):
//   loading the program and Qt, the application object, the X connection       ~ 21 ms
//   the translation catalogue (22 KB of JSON, eight languages)                   ~  2 ms
//   building the widgets (the first of them sets up the style; the first text
//   measured initialises fontconfig, ~10 ms that a bare window pays as well)     ~ 16 ms
//   the style sheet                                                              ~  4 ms
//   the texts of the language and the first render                              ~  4 ms
//   show(): layout, style polish, font engines for each styled size             ~ 13 ms
// Mapped here. In the first turn of the event loop, before the first paint (which waits for
// the window to be exposed):
//   decoding the picture drawn at the panel's size (mostly the image reader's set-up)  ~  6 ms
// After that: the window icon (its frames up to 64 px), and the catalogue and device threads.
// Nothing touches the network, the certificate store or the device before the window is
// mapped; the cloud client's TLS trust is set up by its first request, on its own thread.
int main(int argc, char *argv[])
{
    if (int status = 0; answer_command_line(argc, argv, status))
        return status;
    vexa::app_shell::set_app_user_model_id();
    // Logging first, so that records of the catalogue and settings loading use the house format.
    vexa::logging::install();
    // Nothing in ~/.vexatool is used (not even the log) unless the user alone can have put it
    // there; the window then says the folder cannot be used.
    if (const QString untrusted = vexa::durable::begin_private_use(); !untrusted.isEmpty())
        qCritical("%s", qUtf8Printable(untrusted));
    vexa::i18n::load();

    g_previous_handler = qInstallMessageHandler(&no_display_handler);
    QApplication app(argc, argv);
    qInstallMessageHandler(g_previous_handler);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setApplicationName(QStringLiteral("Vexa Firmware Tool"));
    QApplication::setOrganizationName(QStringLiteral("Kestrune"));

    vexa::MainWindow window;
    window.show();
    // Mapping the window does not wait for the icon: it is set in the first turn of the loop.
    QTimer::singleShot(0, &window, [] { QApplication::setWindowIcon(vexa::_app_icon()); });
    return QApplication::exec();
}
