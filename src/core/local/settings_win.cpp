// Where the settings are on Windows. The administrator's file lies in the machine's ProgramData
// (%ProgramData%\Kestrune\Vexa Firmware Tool\vexatool.json), never at a path such as \etc\...
// that means a folder on the current drive, which any local user may create. ProgramData lets
// every user create folders and files, so the file is used only where no one but the
// administrators can change what the tool reads: the file and every folder above it must be
// owned by the administrators (or SYSTEM, TrustedInstaller, or this user when this user is an
// administrator), and no one else may be allowed to write or delete the file, or to delete,
// rename or re-permission a folder on the way. That others may add files to the folder, as
// ProgramData's own access list allows, changes nothing the tool reads. Else the file beside
// the program is read, and the refusal says why.

#include "core/local/settings.h"
#include "core/local/settings_platform.h"

#include <QDir>
#include <QFileInfo>

#include <memory>
#include <optional>
#include <vector>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <windows.h>

namespace vexa {

namespace {

constexpr wchar_t TRUSTED_INSTALLER[]
    = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr auto SYSTEM_SETTINGS = "Kestrune/Vexa Firmware Tool/vexatool.json";

// What lets someone change the file itself, and what lets someone replace or re-permission a
// folder above it (and so anything in it).
constexpr DWORD CHANGES_FILE = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER
    | GENERIC_WRITE | GENERIC_ALL;
constexpr DWORD CHANGES_FOLDER = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

struct LocalFreer
{
    void operator()(void *p) const { LocalFree(p); }
};
template<typename T> using LocalPtr = std::unique_ptr<T, LocalFreer>;

std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The account's name as Windows shows it (DOMAIN\name), else its SID.
QString account_name(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        const QString user = QString::fromWCharArray(name, static_cast<qsizetype>(name_size));
        return domain_size > 0
            ? QString::fromWCharArray(domain, static_cast<qsizetype>(domain_size))
                + QLatin1Char('\\') + user
            : user;
    }
    wchar_t *text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("an unknown account");
    const LocalPtr<wchar_t> owned(text);
    return QString::fromWCharArray(text);
}

// The accounts whose changes are the administrators' own.
class Administrators
{
public:
    Administrators()
    {
        PSID installer = nullptr;
        if (ConvertStringSidToSidW(TRUSTED_INSTALLER, &installer))
            _installer.reset(installer);
        BOOL admin = FALSE;
        BYTE admins[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof admins;
        if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)
            && CheckTokenMembership(nullptr, admins, &admin) && admin)
            _self = current_user();
    }
    bool include(PSID sid) const
    {
        return IsWellKnownSid(sid, WinBuiltinAdministratorsSid)
            || IsWellKnownSid(sid, WinLocalSystemSid)
            // Rights given to the owner as such: the owner is checked on its own.
            || IsWellKnownSid(sid, WinCreatorOwnerRightsSid)
            || (_installer && EqualSid(sid, _installer.get()))
            || (!_self.empty() && EqualSid(sid, const_cast<BYTE *>(_self.data())));
    }

private:
    static std::vector<BYTE> current_user()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return {};
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> buffer(size);
        std::vector<BYTE> sid;
        if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const PSID user = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
            const auto *bytes = static_cast<const BYTE *>(user);
            sid.assign(bytes, bytes + GetLengthSid(user));
        }
        CloseHandle(token);
        return sid;
    }

    LocalPtr<void> _installer;
    std::vector<BYTE> _self;
};

// Who other than the administrators could change `path` through its owner or access list
// (`rights` says what counts as a change); empty when no one.
QString outsider_of(const QString &path, DWORD rights, const Administrators &admins)
{
    const QString shown = QDir::toNativeSeparators(path);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl, nullptr,
        &descriptor);
    if (error != ERROR_SUCCESS)
        return QStringLiteral("the owner and permissions of %1 cannot be read (%2)")
            .arg(shown, qt_error_string(static_cast<int>(error)).trimmed());
    const LocalPtr<void> owned(descriptor);
    if (!owner || !admins.include(owner))
        return QStringLiteral("%1 belongs to %2, not to the administrators")
            .arg(shown, owner ? account_name(owner) : QStringLiteral("no one"));
    if (!dacl)
        return QStringLiteral("%1 has no access list, so everyone may change it").arg(shown);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            continue;
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        // Entries only for what is created inside later, and refusals, give no one anything.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        PSID sid = const_cast<DWORD *>(&allowed->SidStart);
        if ((allowed->Mask & rights) && !admins.include(sid))
            return QStringLiteral("%1 may be changed by %2, not only by the administrators")
                .arg(shown, account_name(sid));
    }
    return {};
}

std::optional<QString> program_data()
{
    wchar_t *folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder))) {
        CoTaskMemFree(folder);
        return std::nullopt;
    }
    QString path = QDir::fromNativeSeparators(QString::fromWCharArray(folder));
    CoTaskMemFree(folder);
    return path;
}

} // namespace

QString Settings::system_path()
{
    const std::optional<QString> data = program_data();
    if (!data || data->isEmpty())
        return {};
    return QDir::toNativeSeparators(QDir(*data).filePath(QString::fromLatin1(SYSTEM_SETTINGS)));
}

QString Settings::system_path_problem()
{
    const QString system = system_path();
    if (system.isEmpty() || !QFileInfo(system).isFile())
        return {};
    const Administrators admins;
    QString problem = outsider_of(system, CHANGES_FILE, admins);
    // Every folder above it, up to the drive's root.
    for (QString at = QFileInfo(system).absolutePath(); problem.isEmpty();) {
        problem = outsider_of(at, CHANGES_FOLDER, admins);
        const QString up = QFileInfo(at).absolutePath();
        if (up == at)
            break;
        at = up;
    }
    if (problem.isEmpty())
        return {};
    return QStringLiteral("settings file %1 ignored: %2; only a file that no one but the "
                          "administrators can change is used")
        .arg(system, problem);
}

namespace settings_platform {

QString system_files_help()
{
    return QStringLiteral("  2. %1\n"
                          "     (the administrator's settings file, used only where no one but "
                          "the\n     administrators can change it)\n"
                          "  3. %2\n"
                          "     (beside the program), read only where the file in 2. is not "
                          "used\n")
        .arg(Settings::system_path(), Settings::beside_program_path());
}

QString program_folder()
{
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0)
            return {};
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(name.size() * 2);
    }
    return QFileInfo(QString::fromStdWString(name)).absolutePath();
}

} // namespace settings_platform
} // namespace vexa
