// The entry point: the Windows shell identity, logging, the translation catalogue and the saved
// language, the Qt application with its identity and icon, the window, the event loop.

#include "core/logging.h"
#include "i18n/i18n.h"
#include "ui/main_window.h"
#include "version.h"

#include <QApplication>
#include <QIcon>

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

} // namespace

int main(int argc, char *argv[])
{
    set_app_user_model_id();
    // Logging first, so that records of the catalogue and settings loading use the house format.
    vexa::logging::install();
    vexa::i18n::load();

    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setApplicationName(QStringLiteral("Vexa Firmware Tool"));
    QApplication::setOrganizationName(QStringLiteral("Kestrune"));
    if (const QString icon = vexa::_icon_path(); !icon.isEmpty())
        QApplication::setWindowIcon(QIcon(icon));

    vexa::MainWindow window;
    window.show();
    return QApplication::exec();
}
