#include "core/operations.h"

#include "core/cloud_sync.h"
#include "core/hid_protocol.h"
#include "core/logging.h"
#include "core/versions.h"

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

} // namespace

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
    const std::optional<QByteArray> image
        = cs.get_firmware_bin(entry_text(fw, "downloadKey"), entry_text(fw, "md5"));
    if (!image)
        throw OperationError(
            OperationError::Kind::image_unavailable, QString::fromUtf8(REASON_DOWNLOAD_FAILED));
    return *image;
}

UpgradeResult upgrade(const CloudSync &cs, const FwEntry &fw, std::mutex &hid_lock,
    const Listener &listener, const Target &target)
{
    if (listener.step)
        listener.step(progress::Step::download);
    // No lock while the image is obtained: this may take long (network retries).
    const QByteArray image = obtain_image(cs, fw);
    return write_firmware(image, entry_text(fw, "version"), hid_lock, listener, target);
}

UpgradeResult write_firmware(const QByteArray &image, const QString &version, std::mutex &hid_lock,
    const Listener &listener, const Target &target)
{
    if (listener.step)
        listener.step(progress::Step::erase);
    UpgradeResult result;
    std::unique_lock lock(hid_lock);
    VexaDevice dev(DEFAULT_TIMEOUT_MS, &hid_lock);
    connect(dev, target); // the device is closed before the lock is released, on every path
    if (listener.connected)
        listener.connected(dev);
    result.serial = dev.serial();
    result.from = dev.version();
    result.block1 = dev.flash_firmware(as_bytes(image), _parse_ver(version),
        device_progress(listener, progress::UPGRADE_STEPS, &progress::upgrade_overall));
    result.to = dev.version();
    return result;
}

QString reset_data(std::mutex &hid_lock, const Listener &listener, const Target &target)
{
    std::unique_lock lock(hid_lock);
    VexaDevice dev(DEFAULT_TIMEOUT_MS, &hid_lock);
    connect(dev, target);
    if (listener.connected)
        listener.connected(dev);
    dev.delete_data(device_progress(listener, progress::RESET_STEPS, &same));
    return dev.serial();
}

QString write_boot_mode(
    int mode, std::mutex &hid_lock, const Listener &listener, const Target &target)
{
    std::unique_lock lock(hid_lock);
    VexaDevice dev; // without the lock: this thread holds it already
    connect(dev, target);
    if (listener.connected)
        listener.connected(dev);
    dev.set_pc_enum_type(mode);
    return dev.serial();
}

} // namespace vexa::ops
