// The entry point: the Windows shell identity, logging, the translation catalogue and the saved
// language, the Qt application with its identity and icon, the window, the event loop.

#include "core/logging.h"
#include "i18n/i18n.h"
#include "ui/main_window.h"
#include "version.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_WIN
#include <memory>
#include <string>
#include <type_traits>
#include <windows.h>
#endif

namespace {

// Gives the process its own identity towards the Windows shell (taskbar grouping, icon).
// shell32 is looked up at run time; where the call is missing or fails, start-up goes on.
void set_app_user_model_id()
{
#ifdef Q_OS_WIN
    using SetIdFn = HRESULT(WINAPI *)(PCWSTR);
    const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> shell32(
        LoadLibraryW(L"shell32.dll"), &FreeLibrary);
    if (!shell32)
        return;
    const auto proc = GetProcAddress(shell32.get(), "SetCurrentProcessExplicitAppUserModelID");
    if (!proc)
        return;
    const auto set_id = reinterpret_cast<SetIdFn>(reinterpret_cast<void (*)()>(proc));
    const std::wstring id
        = vexa::app_user_model_id(QString::fromLatin1(vexa::APP_VERSION)).toStdWString();
    (void)set_id(id.c_str()); // a failure leaves the shell's default identity
#endif
}

constexpr char HELP[] = "Usage: vexa-firmware-tool [Qt options]\n"
                        "The Vexa Firmware Tool: upgrade the firmware of a Vexa adapter, reset its "
                        "user data,\nchoose its boot mode. Needs a graphical session; vexactl "
                        "offers the same on the\ncommand line (vexactl --help).\n\n"
                        "  --help     this text\n"
                        "  --version  the version of the tool\n\n"
                        "Files: ~/.vexatool/settings.json (language), ~/.vexatool/cache, "
                        "~/.vexatool/backups.\nSettings: vexatool.json beside the program; "
                        "environment VEXA_MANIFEST_URL,\nVEXA_DOWNLOAD_URL, VEXA_APP_SECRET, "
                        "VEXA_CACHE_KEY, VEXA_BETA_CODE, VEXA_CA_FILE.\n";

// --help and --version are answered before anything needs a display.
bool answer_command_line(int argc, char *argv[], int &status)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(HELP, stdout);
            status = 0;
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vexa-firmware-tool %s\n", vexa::APP_VERSION + 1);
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

int main(int argc, char *argv[])
{
    if (int status = 0; answer_command_line(argc, argv, status))
        return status;
    set_app_user_model_id();
    // Logging first, so that records of the catalogue and settings loading use the house format.
    vexa::logging::install();
    vexa::i18n::load();

    g_previous_handler = qInstallMessageHandler(&no_display_handler);
    QApplication app(argc, argv);
    qInstallMessageHandler(g_previous_handler);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setApplicationName(QStringLiteral("Vexa Firmware Tool"));
    QApplication::setOrganizationName(QStringLiteral("Kestrune"));
    if (const QString icon = vexa::_icon_path(); !icon.isEmpty())
        QApplication::setWindowIcon(QIcon(icon));

    vexa::MainWindow window;
    window.show();
    return QApplication::exec();
}
