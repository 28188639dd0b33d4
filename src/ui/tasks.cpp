#include "ui/tasks.h"

#include "core/cloud/cloud_sync.h"
#include "core/device/block1_backup.h"
#include "core/local/logging.h"
#include "core/operations.h"

#include <exception>
#include <optional>
#include <stdexcept>

namespace vexa {

namespace {

// Logged when an error has no text of its own.
const QString REASON_UNKNOWN_ERROR = QStringLiteral("未知错误");

// The error's own text, for the log; never empty.
QString reason_of(const std::exception &e)
{
    const QString message = QString::fromUtf8(e.what());
    return message.isEmpty() ? REASON_UNKNOWN_ERROR : message;
}

void log_error(const char *what)
{
    const QString message = QString::fromLatin1(what) + logging::current_error_details();
    qCCritical(lcMainWindow, "%s", qUtf8Printable(message));
}

DeviceLocks &require_locks(DeviceLocks *locks)
{
    if (!locks)
        throw std::invalid_argument("no device access locks were given to the task");
    return *locks;
}

// Whether a failure of `kind` is logged as the tool's fault before the task reports it: not the
// operation's own refusals (no image, no adapter), whose message says it all; the device's
// protocol faults where `log_device_errors`; everything else (the connection lost, another
// program, a file, a fault of the tool).
bool logged_as_fault(FailureKind kind, bool log_device_errors)
{
    switch (kind) {
    case FailureKind::image_unavailable:
    case FailureKind::not_connected:
        return false;
    case FailureKind::no_answer:
    case FailureKind::bad_answer:
    case FailureKind::write_unconfirmed:
    case FailureKind::image_too_large:
    case FailureKind::version_too_old:
    case FailureKind::needs_repair:
        return log_device_errors;
    case FailureKind::unexpected:
    case FailureKind::connection_lost:
    case FailureKind::adapter_in_use:
    case FailureKind::hid_unavailable:
    case FailureKind::access_denied:
        break;
    }
    return true;
}

// Turns the error being handled into `task`'s failure signals: a Block 1 backup that could not
// be kept has a signal of its own; every other error fails with its text and kind, logged
// first as `unexpected` with its details where logged_as_fault says so.
template<typename Task>
void report_current_error(Task &task, const char *unexpected, bool log_device_errors = false)
{
    try {
        throw;
    } catch (const Block1BackupError &e) {
        qCCritical(lcMainWindow, "%s", e.what());
        emit task.backup_failed(QString::fromUtf8(e.what()));
    } catch (const std::exception &e) {
        const FailureKind kind = failure_kind(e);
        if (logged_as_fault(kind, log_device_errors))
            log_error(unexpected);
        emit task.failed(reason_of(e), kind);
    } catch (...) {
        log_error(unexpected);
        emit task.failed(REASON_UNKNOWN_ERROR, FailureKind::unexpected);
    }
}

void register_meta_types()
{
    qRegisterMetaType<vexa::FwEntry>("vexa::FwEntry");
    qRegisterMetaType<vexa::FwList>("vexa::FwList");
    qRegisterMetaType<vexa::progress::Phase>("vexa::progress::Phase");
}

} // namespace

// ---- ManifestLoader ----

ManifestLoader::ManifestLoader(const CloudSync *cs, QObject *parent)
    : QThread(parent)
    , _cs(cs)
{
    register_meta_types();
}

ManifestLoader::~ManifestLoader()
{
    wait();
}

void ManifestLoader::run()
{
    const NetworkSession network; // the attempts share one connection
    try {
        if (!_cs)
            throw std::invalid_argument("no cloud client was given to the manifest loader");
        const ManifestResult result = _cs->get_manifest();
        if (result.fault != CatalogueFault::none)
            emit fault_found(static_cast<int>(result.fault), result.fault_detail);
        if (!result.manifest) {
            emit failed();
            return;
        }
        emit loaded(installable_entries(*result.manifest), result.from_cache);
    } catch (...) {
        log_error("ManifestLoader unexpected error");
        emit failed();
    }
}

// ---- FlashWorker ----

FlashWorker::FlashWorker(
    const CloudSync *cs, FwEntry fw, QString old_ver, DeviceLocks *locks, QObject *parent)
    : QThread(parent)
    , _cs(cs)
    , _fw(std::move(fw))
    , _old_ver(std::move(old_ver))
    , _locks(locks)
{
    register_meta_types();
}

FlashWorker::~FlashWorker()
{
    wait();
}

void FlashWorker::run()
{
    const NetworkSession network; // the download address and the image share connections
    try {
        // Each phase is sent once, as its first span begins or its first report comes.
        std::optional<progress::Phase> sent;
        const auto enter = [this, &sent](progress::Phase phase) {
            if (sent != phase)
                emit phase_changed(*(sent = phase));
        };
        ops::Listener listener;
        listener.step = [&enter](const progress::Span &span) { enter(span.phase); };
        listener.progress = [this, &enter](double, double whole, const progress::Span &span) {
            enter(span.phase);
            emit progress(whole);
        };
        if (!_cs) {
            enter(progress::DOWNLOAD.phase);
            throw std::invalid_argument("no cloud client was given to the upgrade");
        }
        const ops::UpgradeResult result = ops::upgrade(*_cs, _fw, require_locks(_locks), listener);
        emit progress(1.0);
        if (result.block1 != Block1Source::device)
            emit repaired(result.block1 == Block1Source::backup);
        emit finished(_old_ver, _fw.version);
    } catch (...) {
        report_current_error(*this, "FlashWorker unexpected error");
    }
}

// ---- DeleteDataWorker ----

DeleteDataWorker::DeleteDataWorker(DeviceLocks *locks, QObject *parent)
    : QThread(parent)
    , _locks(locks)
{
    register_meta_types();
}

DeleteDataWorker::~DeleteDataWorker()
{
    wait();
}

void DeleteDataWorker::run()
{
    try {
        emit phase_changed(progress::Phase::reset_data);
        ops::Listener listener;
        listener.progress
            = [this](double, double whole, const progress::Span &) { emit progress(whole); };
        ops::reset_data(require_locks(_locks), listener);
        emit progress(1.0);
        emit finished();
    } catch (...) {
        report_current_error(*this, "DeleteDataWorker unexpected error");
    }
}

// ---- BootModeWorker ----

BootModeWorker::BootModeWorker(int mode, DeviceLocks *locks, QObject *parent)
    : QThread(parent)
    , _mode(mode)
    , _locks(locks)
{ }

BootModeWorker::~BootModeWorker()
{
    wait();
}

void BootModeWorker::run()
{
    try {
        ops::write_boot_mode(_mode, require_locks(_locks));
        emit finished();
    } catch (...) {
        // Every device error of a boot-mode write is logged.
        report_current_error(*this, "BootModeWorker error", true);
    }
}

} // namespace vexa
