#include "ui/tasks.h"

#include "core/block1_backup.h"
#include "core/cloud_sync.h"
#include "core/hid_protocol.h"
#include "core/logging.h"
#include "core/vexa_device.h"

#include <charconv>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>

namespace vexa {

namespace {

// Phase keys of the translation catalogue.
constexpr char PHASE_DOWNLOADING[] = "label.downloading";
constexpr char PHASE_FLASHING[] = "label.flashing";
constexpr char PHASE_VERIFYING[] = "label.verifying";
constexpr char PHASE_DELETING[] = "label.deleting";

// Reasons shown to the user.
const QString REASON_DOWNLOAD_FAILED = QStringLiteral("固件下载失败或 MD5 不匹配");
const QString REASON_CONNECT_FAILED = QStringLiteral("设备连接失败");
const QString REASON_UNKNOWN_ERROR = QStringLiteral("未知错误");

// The upgrade's bar: the image is obtained up to 40 %, the device work fills the rest.
constexpr double FLASH_PROGRESS_BASE = 0.4;
constexpr double FLASH_PROGRESS_SPAN = 0.6;
// From this device-side fraction on, the device is reading back what was written.
constexpr double VERIFY_FROM = 0.85;

// The user-facing message of an error; never empty, so a failure always says something.
QString reason_of(const std::exception &e)
{
    const QString message = QString::fromUtf8(e.what());
    return message.isEmpty() ? REASON_UNKNOWN_ERROR : message;
}

// The same for the error being handled.
QString current_error_message()
{
    try {
        throw;
    } catch (const std::exception &e) {
        return reason_of(e);
    } catch (...) {
        return REASON_UNKNOWN_ERROR;
    }
}

void log_error(const char *what)
{
    const QString message = QString::fromLatin1(what) + logging::current_error_details();
    qCCritical(lcMainWindow, "%s", qUtf8Printable(message));
}

std::mutex &require_lock(std::mutex *hid_lock)
{
    if (!hid_lock)
        throw std::invalid_argument("no device access lock was given to the task");
    return *hid_lock;
}

std::span<const std::uint8_t> as_bytes(const QByteArray &data)
{
    return { reinterpret_cast<const std::uint8_t *>(data.constData()),
        static_cast<std::size_t>(data.size()) };
}

void register_meta_types()
{
    qRegisterMetaType<vexa::FwEntry>("vexa::FwEntry");
    qRegisterMetaType<vexa::FwList>("vexa::FwList");
}

} // namespace

std::vector<long long> _parse_ver(const QString &text)
{
    const std::vector<long long> invalid { 0 };
    qsizetype start = 0;
    while (start < text.size() && text.at(start) == QLatin1Char('v'))
        ++start;
    std::vector<long long> numbers;
    for (const QString &piece : text.mid(start).split(QLatin1Char('.'))) {
        if (piece.isEmpty())
            return invalid;
        for (const QChar c : piece)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return invalid;
        const QByteArray digits = piece.toLatin1();
        long long value = 0;
        const auto [end, ec]
            = std::from_chars(digits.constData(), digits.constData() + digits.size(), value);
        if (ec != std::errc() || end != digits.constData() + digits.size())
            return invalid; // too large for long long
        numbers.push_back(value);
    }
    return numbers;
}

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
    try {
        if (!_cs)
            throw std::invalid_argument("no cloud client was given to the manifest loader");
        const ManifestResult result = _cs->get_manifest();
        if (!result.manifest) {
            emit failed();
            return;
        }
        const nlohmann::ordered_json &manifest = *result.manifest;
        if (!manifest.is_object())
            throw std::runtime_error("the manifest is not a JSON object");
        FwList entries;
        const auto firmware = manifest.find("firmware");
        if (firmware != manifest.end()) {
            if (!firmware->is_array())
                throw std::runtime_error("the manifest member \"firmware\" is not an array");
            int index = 0;
            for (const FwEntry &entry : *firmware) {
                if (entry.is_object())
                    entries.push_back(entry);
                else
                    qCWarning(lcMainWindow,
                        "ManifestLoader: firmware entry %d is not an object; dropped", index);
                ++index;
            }
        }
        emit loaded(entries, result.from_cache);
    } catch (...) {
        log_error("ManifestLoader unexpected error");
        emit failed();
    }
}

// ---- FlashWorker ----

FlashWorker::FlashWorker(
    const CloudSync *cs, FwEntry fw, QString old_ver, std::mutex *hid_lock, QObject *parent)
    : QThread(parent)
    , _cs(cs)
    , _fw(std::move(fw))
    , _old_ver(std::move(old_ver))
    , _hid_lock(hid_lock)
{
    register_meta_types();
}

FlashWorker::~FlashWorker()
{
    wait();
}

void FlashWorker::run()
{
    try {
        emit phase_changed(QString::fromLatin1(PHASE_DOWNLOADING));
        if (!_cs)
            throw std::invalid_argument("no cloud client was given to the upgrade");
        const QString download_key = entry_text(_fw, "downloadKey");
        const QString md5 = entry_text(_fw, "md5");
        // No lock while the image is obtained: this may take long (network retries).
        const std::optional<QByteArray> image = _cs->get_firmware_bin(download_key, md5);
        if (!image) {
            emit failed(REASON_DOWNLOAD_FAILED);
            return;
        }
        emit phase_changed(QString::fromLatin1(PHASE_FLASHING));
        const QString version = entry_text(_fw, "version");
        const std::vector<long long> numbers = _parse_ver(version);
        Block1Source source = Block1Source::device;
        {
            std::unique_lock lock(require_lock(_hid_lock));
            VexaDevice device(DEFAULT_TIMEOUT_MS, _hid_lock);
            if (!device.try_connect()) {
                emit failed(REASON_CONNECT_FAILED);
                return; // closes the device, then releases the lock
            }
            const auto on_progress = [this](double p) {
                if (p >= VERIFY_FROM)
                    emit phase_changed(QString::fromLatin1(PHASE_VERIFYING));
                emit progress(FLASH_PROGRESS_BASE + FLASH_PROGRESS_SPAN * p);
            };
            source = device.flash_firmware(as_bytes(*image), numbers, on_progress);
        } // closes the device, then releases the lock; an error unwinds the same way
        emit progress(1.0);
        if (source != Block1Source::device)
            emit repaired(source == Block1Source::backup);
        emit finished(_old_ver, version);
    } catch (const Block1BackupError &e) {
        qCCritical(lcMainWindow, "%s", e.what());
        emit backup_failed(QString::fromUtf8(e.what()));
    } catch (const VexaFlashError &e) {
        emit failed(reason_of(e));
    } catch (...) {
        log_error("FlashWorker unexpected error");
        emit failed(current_error_message());
    }
}

// ---- DeleteDataWorker ----

DeleteDataWorker::DeleteDataWorker(std::mutex *hid_lock, QObject *parent)
    : QThread(parent)
    , _hid_lock(hid_lock)
{ }

DeleteDataWorker::~DeleteDataWorker()
{
    wait();
}

void DeleteDataWorker::run()
{
    try {
        emit phase_changed(QString::fromLatin1(PHASE_DELETING));
        {
            std::unique_lock lock(require_lock(_hid_lock));
            VexaDevice device(DEFAULT_TIMEOUT_MS, _hid_lock);
            if (!device.try_connect()) {
                emit failed(REASON_CONNECT_FAILED);
                return; // closes the device, then releases the lock
            }
            device.delete_data([this](double p) { emit progress(p); });
        } // closes the device, then releases the lock
        emit progress(1.0);
        emit finished();
    } catch (const Block1BackupError &e) {
        qCCritical(lcMainWindow, "%s", e.what());
        emit backup_failed(QString::fromUtf8(e.what()));
    } catch (const VexaFlashError &e) {
        emit failed(reason_of(e));
    } catch (...) {
        log_error("DeleteDataWorker unexpected error");
        emit failed(current_error_message());
    }
}

// ---- BootModeWorker ----

BootModeWorker::BootModeWorker(int mode, std::mutex *hid_lock, QObject *parent)
    : QThread(parent)
    , _mode(mode)
    , _hid_lock(hid_lock)
{ }

BootModeWorker::~BootModeWorker()
{
    wait();
}

void BootModeWorker::run()
{
    try {
        _write_mode();
    } catch (...) {
        // Only taking the lock itself can fail out here.
        log_error("BootModeWorker error");
        emit failed(current_error_message());
    }
}

// The lock is taken first and released last; the failure is reported while the device is
// still open, so the order is: failed, close, release.
void BootModeWorker::_write_mode()
{
    std::unique_lock lock(require_lock(_hid_lock));
    std::optional<VexaDevice> device;
    try {
        device.emplace(); // without the lock: this thread holds it already
        if (!device->try_connect()) {
            emit failed(REASON_CONNECT_FAILED);
            return;
        }
        device->set_pc_enum_type(_mode);
        device->close();
        emit finished();
    } catch (const Block1BackupError &e) {
        qCCritical(lcMainWindow, "%s", e.what());
        emit backup_failed(QString::fromUtf8(e.what()));
    } catch (...) {
        log_error("BootModeWorker error");
        emit failed(current_error_message());
    }
}

} // namespace vexa
