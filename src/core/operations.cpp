#include "core/operations.h"

#include "core/cloud_sync.h"
#include "core/ebf.h"
#include "core/flash_map.h"
#include "core/hid_protocol.h"
#include "core/history.h"
#include "core/logging.h"
#include "core/sleep_inhibitor.h"
#include "core/versions.h"
#include "version.h"

#include <QElapsedTimer>

#include <span>

namespace vexa::ops {

namespace {

std::span<const std::uint8_t> as_bytes(const QByteArray &data)
{
    return { reinterpret_cast<const std::uint8_t *>(data.constData()),
        static_cast<std::size_t>(data.size()) };
}

// Opens the target device on `dev`. The caller holds the lock.
void connect(VexaDevice &dev, const Target &target)
{
    if (target.serial.isEmpty()) {
        if (!dev.try_connect())
            throw OperationError(
                OperationError::Kind::no_device, QString::fromUtf8(REASON_CONNECT_FAILED));
        return;
    }
    QStringList seen;
    for (const DeviceRecord &record : enumerate_vexa()) {
        if (dev.try_connect_path(record.path) && dev.serial() == target.serial)
            return;
        if (!dev.serial().isEmpty())
            seen << dev.serial();
        dev.close();
    }
    throw OperationError(
        OperationError::Kind::no_device, no_adapter_with_serial(target.serial, seen));
}

// The device callback of an operation: its fraction, the whole operation's and the step.
template<std::size_t N>
ProgressCb device_progress(
    const Listener &listener, const std::array<progress::Span, N> &steps, double (*whole)(double))
{
    if (!listener.progress)
        return {};
    return [&listener, &steps, whole](
               double p) { listener.progress(p, whole(p), progress::step_at(steps, p)); };
}

double same(double p)
{
    return p;
}

// Why the computer is kept awake, as the system's power settings show it.
const QString WHY_UPGRADE = QStringLiteral("Writing firmware to the Vexa adapter");
const QString WHY_RESET = QStringLiteral("Resetting the user data of the Vexa adapter");
const QString WHY_BOOT_MODE = QStringLiteral("Writing the boot mode of the Vexa adapter");

// The catalogue's SHA-256 of an entry's image; a field that is there but not text can match no
// image, so such an entry is refused rather than taken unchecked.
QString expected_sha256(const FwEntry &fw)
{
    if (!fw.is_object() || !fw.contains("sha256"))
        return {};
    const FwEntry &value = fw["sha256"];
    return value.is_string() && !value.get<std::string>().empty()
        ? QString::fromStdString(value.get<std::string>())
        : QStringLiteral("not a text");
}

// One operation's line in the update history, written when it ends.
class Record
{
public:
    Record(const char *operation, const Target &target)
    {
        _entry.time = QDateTime::currentDateTimeUtc();
        _entry.operation = QString::fromLatin1(operation);
        _entry.serial = target.serial;
        _entry.tool_version = QString::fromLatin1(APP_VERSION);
        _clock.start();
    }
    history::Entry &entry() { return _entry; }
    // The device reached: its serial and the version it holds.
    void reached(const VexaDevice &dev)
    {
        _entry.serial = dev.serial();
        _entry.from = dev.version();
        _entry.to = _entry.from;
    }
    void image(const QByteArray &image, const char *source, const QString &md5 = {})
    {
        _entry.source = QString::fromLatin1(source);
        _entry.md5 = md5.isEmpty() ? ebf::md5_hex(image) : md5;
        _entry.sha256 = ebf::sha256_hex(image);
    }
    // Runs `operation`, then writes the line with its outcome; what it throws passes on.
    template<typename Operation> auto run(Operation operation)
    {
        try {
            auto result = operation();
            end(QString::fromLatin1(history::RESULT_OK), {});
            return result;
        } catch (const std::exception &e) {
            end(QString::fromLatin1(history::RESULT_FAILED), QString::fromUtf8(e.what()));
            throw;
        } catch (...) {
            end(QString::fromLatin1(history::RESULT_FAILED), QStringLiteral("unknown error"));
            throw;
        }
    }

private:
    void end(const QString &result, const QString &error)
    {
        _entry.result = result;
        _entry.error = error;
        _entry.duration_ms = _clock.elapsed();
        if (QString why; !history::append(_entry, &why))
            qCWarning(lcDevice, "update history not written: %s", qUtf8Printable(why));
    }

    history::Entry _entry;
    QElapsedTimer _clock;
};

// Opens the target device on `dev` for `record`'s operation and lets the listener look at it
// before anything is written. The caller holds the lock; the device is closed before the lock is
// released, on every path.
void reach(VexaDevice &dev, const Target &target, const Listener &listener, Record &record)
{
    connect(dev, target);
    record.reached(dev);
    if (listener.connected)
        listener.connected(dev);
}

// Writes `image` as `version` to the target device: the part of an upgrade after the image.
UpgradeResult write_image(const QByteArray &image, const QString &version, std::mutex &hid_lock,
    const Listener &listener, const Target &target, Record &record)
{
    if (listener.step)
        listener.step(progress::Step::erase);
    UpgradeResult result;
    std::unique_lock lock(hid_lock);
    VexaDevice dev(DEFAULT_TIMEOUT_MS, &hid_lock);
    reach(dev, target, listener, record);
    result.serial = dev.serial();
    result.from = dev.version();
    const SleepInhibitor awake(WHY_UPGRADE); // from the first erase to the last read-back
    result.block1 = dev.flash_firmware(as_bytes(image), _parse_ver(version),
        device_progress(listener, progress::UPGRADE_STEPS, &progress::upgrade_overall));
    result.to = dev.version();
    record.entry().to = result.to;
    return result;
}

} // namespace

QString boot_mode_label(int mode)
{
    if (mode < 0 || mode >= static_cast<int>(PC_ENUM_DEV_LABELS.size()))
        return QStringLiteral("?");
    const std::string_view label = PC_ENUM_DEV_LABELS[static_cast<std::size_t>(mode)];
    return QString::fromLatin1(label.data(), static_cast<qsizetype>(label.size()));
}

QString no_adapter_with_serial(const QString &serial, const QStringList &attached)
{
    return QStringLiteral("no adapter with serial %1 is attached (attached: %2)")
        .arg(serial, attached.isEmpty() ? QStringLiteral("none") : attached.join(u", "));
}

std::vector<DeviceInfo> list_devices(std::mutex &hid_lock)
{
    std::vector<DeviceInfo> out;
    std::unique_lock lock(hid_lock);
    for (const DeviceRecord &record : enumerate_vexa()) {
        DeviceInfo info;
        info.path = record.path;
        VexaDevice dev;
        if (dev.try_connect_path(record.path)) {
            info.answered = true;
            info.serial = dev.serial();
            info.version = dev.version();
            info.needs_repair = dev.needs_repair();
            info.boot_mode = dev.block1_complete() ? dev.get_pc_enum_type() : -1;
        }
        out.push_back(std::move(info));
    }
    return out;
}

QByteArray obtain_image(const CloudSync &cs, const FwEntry &fw)
{
    return obtain_firmware(cs, fw).bytes;
}

CloudSync::FirmwareImage obtain_firmware(const CloudSync &cs, const FwEntry &fw)
{
    std::optional<CloudSync::FirmwareImage> image = cs.fetch_firmware(
        entry_text(fw, "downloadKey"), entry_text(fw, "md5"), expected_sha256(fw));
    if (!image)
        throw OperationError(
            OperationError::Kind::image_unavailable, QString::fromUtf8(REASON_DOWNLOAD_FAILED));
    return std::move(*image);
}

UpgradeResult upgrade(const CloudSync &cs, const FwEntry &fw, std::mutex &hid_lock,
    const Listener &listener, const Target &target)
{
    Record record("upgrade", target);
    return record.run([&] {
        if (listener.step)
            listener.step(progress::Step::download);
        // No lock while the image is obtained: this may take long (network retries).
        const CloudSync::FirmwareImage image = obtain_firmware(cs, fw);
        record.image(image.bytes,
            image.from_cache ? history::SOURCE_CACHE : history::SOURCE_CATALOGUE,
            entry_text(fw, "md5"));
        return write_image(
            image.bytes, entry_text(fw, "version"), hid_lock, listener, target, record);
    });
}

UpgradeResult write_firmware(const QByteArray &image, const QString &version, std::mutex &hid_lock,
    const Listener &listener, const Target &target)
{
    Record record("upgrade", target);
    return record.run([&] {
        record.image(image, history::SOURCE_FILE);
        return write_image(image, version, hid_lock, listener, target, record);
    });
}

QString reset_data(std::mutex &hid_lock, const Listener &listener, const Target &target)
{
    Record record("reset-data", target);
    return record.run([&] {
        std::unique_lock lock(hid_lock);
        VexaDevice dev(DEFAULT_TIMEOUT_MS, &hid_lock);
        reach(dev, target, listener, record);
        const SleepInhibitor awake(WHY_RESET);
        dev.delete_data(device_progress(listener, progress::RESET_STEPS, &same));
        return dev.serial();
    });
}

QString write_boot_mode(
    int mode, std::mutex &hid_lock, const Listener &listener, const Target &target)
{
    Record record("boot-mode", target);
    record.entry().boot_mode = mode;
    return record.run([&] {
        std::unique_lock lock(hid_lock);
        VexaDevice dev; // without the lock: this thread holds it already
        reach(dev, target, listener, record);
        const SleepInhibitor awake(WHY_BOOT_MODE);
        dev.set_pc_enum_type(mode);
        return dev.serial();
    });
}

} // namespace vexa::ops
