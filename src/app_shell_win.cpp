#include "app_shell.h"

#include "ui/main_window.h"
#include "version.h"

#include <memory>
#include <string>
#include <type_traits>

#include <windows.h>

namespace vexa::app_shell {

QString program_name()
{
    return QStringLiteral("vexatool.exe");
}

QString command_line_name()
{
    return QStringLiteral("vexactl.exe");
}

void set_app_user_model_id()
{
    // shell32 is looked up at run time.
    using SetIdFn = HRESULT(WINAPI *)(PCWSTR);
    const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> shell32(
        LoadLibraryW(L"shell32.dll"), &FreeLibrary);
    if (!shell32)
        return;
    const auto proc = GetProcAddress(shell32.get(), "SetCurrentProcessExplicitAppUserModelID");
    if (!proc)
        return;
    const auto set_id = reinterpret_cast<SetIdFn>(reinterpret_cast<void (*)()>(proc));
    const std::wstring id = app_user_model_id(QString::fromLatin1(APP_VERSION)).toStdWString();
    (void)set_id(id.c_str()); // a failure leaves the shell's default identity
}

void show_answer(const QString &text)
{
    // A window program started from a console writes nowhere; one whose output leads to a file
    // or a pipe (vexatool.exe --help > help.txt) writes there as well.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out && out != INVALID_HANDLE_VALUE
        && (GetFileType(out) == FILE_TYPE_DISK || GetFileType(out) == FILE_TYPE_PIPE)) {
        const QByteArray bytes = text.toUtf8();
        DWORD written = 0;
        (void)WriteFile(
            out, bytes.constData(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    const std::wstring body = text.toStdWString();
    MessageBoxW(nullptr, body.c_str(), L"Vexa Firmware Tool", MB_OK | MB_ICONINFORMATION);
}

} // namespace vexa::app_shell
