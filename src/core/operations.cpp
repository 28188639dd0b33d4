#include "core/operations.h"

#include "core/cloud/cloud_sync.h"
#include "core/cloud/ebf.h"
#include "core/device/device_locks.h"
#include "core/device/flash_map.h"
#include "core/device/hid_protocol.h"
#include "core/local/durable_file.h"
#include "core/local/history.h"
#include "core/local/logging.h"
#include "core/sleep_inhibitor.h"
#include "core/versions.h"
#include "version.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <span>
#include <thread>

namespace vexa::ops {

namespace {

std::span<const std::uint8_t> as_bytes(const QByteArray &data)
{
    return { reinterpret_cast<const std::uint8_t *>(data.constData()),
        static_cast<std::size_t>(data.size()) };
}

// Opens the target device on `dev` and returns its lock, held from before the open: the
// caller closes the device before it lets the lock go.
DeviceHold connect(
    VexaDevice &dev, const Target &target, DeviceLocks &locks, const QString &operation)
{
    DeviceHold held;
    if (target.serial.isEmpty() && target.path.empty()) {
        if (!connect_first(dev, locks, held, operation))
            throw Error(FailureKind::not_connected, REASON_CONNECT_FAILED);
        return held;
    }
    QStringList seen;
    // The first adapter that may be the target but that the system would not let this user
    // open: when no adapter is the target, that is the reason.
    std::optional<Error> denied;
    // Opens the adapter of `record` under `held`: true when it is the target.
    const auto attempt = [&](const DeviceRecord &record) {
        if (dev.try_connect_record(record)
            && (target.serial.isEmpty() || dev.serial() == target.serial))
            return true;
        if (!dev.serial().isEmpty())
            seen << dev.serial();
        if (dev.open_denied() && !denied
            && (target.serial.isEmpty() || record.serial.empty()
                || QString::fromStdString(record.serial) == target.serial))
            denied = access_denied(record.path, dev.open_error());
        dev.close();
        held.unlock();
        return false;
    };
    // Looking for a serial, an adapter that another thread is busy with is tried last: it may
    // be the one, but the free ones are not held up behind it.
    // Another program's adapter is not touched; when it may be the one asked for, that
    // program is named.
    std::vector<DeviceRecord> busy;
    std::optional<AdapterBusyError> other_program;
    enum class Took { held, thread_busy, other_program };
    const auto take = [&](const DeviceRecord &record, bool wait_for_thread) {
        try {
            if (wait_for_thread) {
                held = locks.hold(record, operation);
                return Took::held;
            }
            std::optional<DeviceHold> taken = locks.try_hold(record, operation);
            if (!taken)
                return Took::thread_busy;
            held = std::move(*taken);
            return Took::held;
        } catch (const AdapterBusyError &e) {
            const bool may_be_target = target.serial.isEmpty() || record.serial.empty()
                || QString::fromStdString(record.serial) == target.serial;
            if (may_be_target && !other_program)
                other_program.emplace(e);
            return Took::other_program;
        }
    };
    for (const DeviceRecord &record : enumerate_vexa()) {
        if (!target.path.empty() && record.path != target.path)
            continue;
        const Took took = take(record, !target.path.empty());
        if (took == Took::thread_busy)
            busy.push_back(record);
        if (took == Took::held && attempt(record))
            return held;
    }
    // The adapters that other threads hold are taken as each comes free, whichever first: a
    // thread writing one of them for minutes must not keep this one from its own adapter,
    // which a monitor looked at for a moment. Between tries the thread sleeps until one of
    // them is let go.
    while (!busy.empty()) {
        locks.wait_for_free(busy);
        for (auto it = busy.begin(); it != busy.end();) {
            const Took took = take(*it, false);
            if (took == Took::thread_busy) {
                ++it;
                continue;
            }
            const DeviceRecord record = *it;
            it = busy.erase(it);
            if (took == Took::held && attempt(record))
                return held;
        }
    }
    if (other_program)
        throw *other_program;
    if (denied)
        throw *denied;
    if (target.serial.isEmpty())
        throw Error(FailureKind::not_connected, REASON_CONNECT_FAILED);
    throw Error(
        FailureKind::not_connected, no_adapter_with_serial(target.serial, seen).toStdString());
}

// The device callback of an operation: its fraction, the whole operation's and the step.
template<std::size_t N>
ProgressCb device_progress(
    const Listener &listener, const std::array<progress::Span, N> &steps, double (*whole)(double))
{
    if (!listener.progress)
        return {};
    return [&listener, &steps, whole](
               double p) { listener.progress(p, whole(p), progress::span_at(steps, p)); };
}

double same(double p)
{
    return p;
}

// Why the computer is kept awake, as the system's power settings show it.
const QString WHY_UPGRADE = QStringLiteral("Writing firmware to the Vexa adapter");
const QString WHY_RESET = QStringLiteral("Resetting the user data of the Vexa adapter");
const QString WHY_BOOT_MODE = QStringLiteral("Writing the boot mode of the Vexa adapter");

// One operation's record in the update history: its started record, appended and synced before
// the operation may change the device, and its completed line when it ends, however it ends.
// An operation that stops before it reaches a device leaves its completed line alone.
class Record
{
public:
    Record(const char *operation, const Target &target)
    {
        _entry.time = QDateTime::currentDateTimeUtc();
        _entry.operation = QString::fromLatin1(operation);
        _entry.serial = target.serial;
        _entry.tool_version = QString::fromLatin1(APP_VERSION);
        _entry.id = history::new_id();
        _entry.pid = QCoreApplication::applicationPid();
        _clock.start();
    }
    history::Entry &entry() { return _entry; }
    // The device reached: its serial and the version it holds.
    void reached(const VexaDevice &dev)
    {
        _entry.serial = dev.serial();
        _entry.from = dev.version();
        if (_entry.to.isEmpty()) // a reset or a boot-mode write keeps the firmware
            _entry.to = _entry.from;
    }
    // What an upgrade is to write, known before anything is fetched or opened, so that a
    // failed one still says what it attempted.
    void attempt(const QString &version, const char *source, const QString &md5 = {},
        const QString &sha256 = {})
    {
        _entry.to = strip_leading_v(version);
        _entry.source = QString::fromLatin1(source);
        _entry.md5 = md5.toLower();
        // A digest of another length is no SHA-256 to record.
        _entry.sha256 = sha256.size() == 64 ? sha256.toLower() : QString();
    }
    void image(const QByteArray &image, const char *source, const QString &md5 = {})
    {
        _entry.source = QString::fromLatin1(source);
        _entry.md5 = md5.isEmpty() ? ebf::md5_hex(image) : md5;
        _entry.sha256 = ebf::sha256_hex(image);
    }
    // The operation is about to work on the device: its intent reaches the disk first. When it
    // cannot, nothing is written to the device. Earlier operations on the device that were cut
    // off (in `journal`) get their completed lines now: they stay interrupted.
    void start(const std::vector<history::Entry> &journal)
    {
        QString why;
        if (!history::append_started(_entry, &why))
            throw durable::WriteError(
                QStringLiteral("%1; nothing was written to the adapter").arg(why).toStdString());
        _entry.started = true;
        history::close_interrupted(journal, _entry.serial);
    }
    // Runs the device operation `write` on `dev`; when it fails, the record keeps whether it
    // had begun to change the device.
    template<typename Write> auto on_device(const VexaDevice &dev, Write write)
    {
        try {
            return write();
        } catch (...) {
            _entry.device_changed = dev._flash_changed;
            throw;
        }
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
        if (!_entry.started) { // a line without a started record needs neither id nor pid
            _entry.id.clear();
            _entry.pid = 0;
        }
        if (QString why; !history::append(_entry, &why))
            qCWarning(lcDevice, "update history not written: %s", qUtf8Printable(why));
    }

    history::Entry _entry;
    QElapsedTimer _clock;
};

// Refuses to write the device when the journal says an earlier upgrade or reset of it was cut
// off, unless `operation` is one that repairs that: an upgrade always, a data reset an
// interrupted reset.
void refuse_pending_repair(
    const VexaDevice &dev, const QString &operation, const std::vector<history::Entry> &journal)
{
    const std::optional<history::Entry> pending = history::pending_repair(journal, dev.serial());
    if (!pending || operation == QLatin1String("upgrade") || operation == pending->operation)
        return;
    throw VexaFlashError(FailureKind::needs_repair,
        QStringLiteral("%1 needs repair: %2")
            .arg(dev.serial(), history::repair_text(*pending))
            .toStdString());
}

// Opens the target device on `dev` for `record`'s operation, with its lock into `held`, lets
// the listener look at it before anything is written, then records the operation as started.
// `held` is declared before `dev`, so the device is closed before the lock is released, on
// every path.
void reach(VexaDevice &dev, DeviceHold &held, DeviceLocks &locks, const Target &target,
    const Listener &listener, Record &record)
{
    held = connect(dev, target, locks, record.entry().operation);
    record.reached(dev);
    const std::vector<history::Entry> journal = history::read_for(dev.serial());
    refuse_pending_repair(dev, record.entry().operation, journal);
    if (listener.connected)
        listener.connected(dev);
    record.start(journal);
}

// Writes `image` as `version` to the target device: the part of an upgrade after the image.
UpgradeResult write_image(const QByteArray &image, const QString &version, DeviceLocks &locks,
    const Listener &listener, const Target &target, Record &record)
{
    if (listener.step)
        listener.step(progress::UPGRADE_STEPS.front());
    UpgradeResult result;
    DeviceHold held;
    VexaDevice dev(DEFAULT_TIMEOUT_MS);
    reach(dev, held, locks, target, listener, record);
    result.serial = dev.serial();
    result.from = dev.version();
    const SleepInhibitor awake(WHY_UPGRADE); // from the first erase to the last read-back
    result.block1 = record.on_device(dev, [&] {
        return dev.flash_firmware(as_bytes(image), _parse_ver(version),
            device_progress(listener, progress::UPGRADE_STEPS, &progress::upgrade_overall));
    });
    result.to = dev.version();
    record.entry().to = result.to;
    return result;
}

// The same for the image of a catalogue entry, from the cache or the cloud.
UpgradeResult write_entry_image(const CloudSync::FirmwareImage &image, const FwEntry &fw,
    DeviceLocks &locks, const Listener &listener, const Target &target, Record &record)
{
    record.image(
        image.bytes, image.from_cache ? history::SOURCE_CACHE : history::SOURCE_CATALOGUE, fw.md5);
    return write_image(image.bytes, fw.version, locks, listener, target, record);
}

} // namespace

bool connect_first(VexaDevice &dev, DeviceLocks &locks, DeviceHold &held, const QString &operation)
{
    std::optional<Error> denied;
    for (const DeviceRecord &record : enumerate_vexa()) {
        held = locks.hold(record, operation);
        if (dev.try_connect_record(record))
            return true;
        const bool opened = dev.is_open();
        if (dev.open_denied() && !denied)
            denied = access_denied(record.path, dev.open_error());
        dev.close();
        held.unlock();
        if (opened)
            break; // it opened but did not answer: no other is taken in its place
    }
    // An adapter is there, but this user may not open it: that, not "no adapter", is the news.
    if (denied)
        throw *denied;
    return false;
}

JournalRepair journal_repair(const QString &serial)
{
    const std::optional<history::Entry> pending
        = history::pending_repair(history::read_for(serial), serial);
    if (!pending)
        return {};
    return { history::repair_text(*pending),
        pending->operation == QLatin1String("upgrade") ? pending->to : QString() };
}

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

DeviceInfo read_device(const DeviceRecord &record, DeviceLocks &locks, const QString &operation)
{
    DeviceInfo info;
    info.path = record.path;
    try {
        const DeviceHold held = locks.hold(record, operation);
        VexaDevice dev;
        const bool answered = dev.try_connect_record(record);
        info.opened = dev.is_open();
        info.access_denied = dev.open_denied();
        info.open_error = QString::fromStdString(dev.open_error());
        if (answered) {
            info.answered = true;
            info.serial = dev.serial();
            info.version = dev.version();
            info.needs_repair = dev.needs_repair();
            // Cut off while writing it, by whatever program: even a Block 1 that reads
            // complete may sit over a half-written image.
            if (const JournalRepair journal = journal_repair(info.serial);
                !journal.text.isEmpty()) {
                info.needs_repair = true;
                info.repair = journal.text;
                info.repair_upgrade_to = journal.upgrade_to;
            }
            info.boot_mode = dev.block1_complete() ? dev.get_pc_enum_type() : -1;
        }
    } catch (const AdapterBusyError &e) {
        info = DeviceInfo {};
        info.path = record.path;
        info.serial = QString::fromStdString(record.serial);
        info.in_use_by = e.holder();
    } catch (const std::exception &e) {
        info = DeviceInfo {};
        info.path = record.path;
        info.read_error = QString::fromUtf8(e.what());
    }
    return info;
}

DeviceInfo read_first_device(
    const std::vector<DeviceRecord> &records, DeviceLocks &locks, const QString &operation)
{
    std::optional<DeviceInfo> denied;
    for (const DeviceRecord &record : records) {
        DeviceInfo info = read_device(record, locks, operation);
        // The first adapter that opens is the one; one that opens but does not answer is not
        // passed over for another (as connect_first).
        if (info.answered || info.opened || info.in_use_by || !info.read_error.isEmpty())
            return info;
        if (info.access_denied && !denied)
            denied = std::move(info);
    }
    return denied.value_or(DeviceInfo {});
}

std::vector<DeviceInfo> list_devices(DeviceLocks &locks)
{
    const std::vector<DeviceRecord> records = enumerate_vexa();
    std::vector<DeviceInfo> out(records.size());
    const auto read = [&](std::size_t i) {
        out[i] = read_device(records[i], locks);
        if (!out[i].read_error.isEmpty())
            qCWarning(
                lcDevice, "%s: %s", records[i].path.c_str(), qUtf8Printable(out[i].read_error));
    };
    if (records.size() == 1) {
        read(0);
        return out;
    }
    // Reading an adapter takes some 300 exchanges: each is read on a thread of its own.
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < records.size(); ++i)
        readers.emplace_back(read, i);
    readers.clear(); // joins them
    return out;
}

Error access_denied(const std::string &path, const std::string &cause)
{
    // hidapi's own text names the node and the system's reason.
    const std::string text
        = cause.empty() ? "the adapter at " + path + " may not be opened by this user" : cause;
    return Error(FailureKind::access_denied, text, cause);
}

bool asks_before_upgrade(bool needs_repair, const QString &current, const QString &target)
{
    return !needs_repair && !_is_compatible_version(current, target);
}

bool boot_modes_supported(const QString &version)
{
    return VexaDevice::_ver_ge(version, QString::fromLatin1(BOOT_MODE_MIN_VER));
}

CloudSync::FirmwareImage obtain_firmware(const CloudSync &cs, const FwEntry &fw)
{
    QString why; // the client's account of the fault, added to the general reason
    std::optional<CloudSync::FirmwareImage> image
        = cs.fetch_firmware(fw.download_key, fw.md5, fw.sha256, &why);
    if (!image)
        throw Error(FailureKind::image_unavailable,
            why.isEmpty() ? std::string(REASON_DOWNLOAD_FAILED)
                          : QStringLiteral("%1 (%2)")
                                .arg(QString::fromUtf8(REASON_DOWNLOAD_FAILED), why)
                                .toStdString(),
            why.toStdString());
    return std::move(*image);
}

UpgradeResult upgrade(const CloudSync &cs, const FwEntry &fw, DeviceLocks &locks,
    const Listener &listener, const Target &target)
{
    Record record("upgrade", target);
    record.attempt(fw.version, history::SOURCE_CATALOGUE, fw.md5, fw.sha256.hex());
    return record.run([&] {
        if (listener.step)
            listener.step(progress::DOWNLOAD);
        // No lock while the image is obtained: this may take long (network retries).
        return write_entry_image(obtain_firmware(cs, fw), fw, locks, listener, target, record);
    });
}

UpgradeResult install(const CloudSync::FirmwareImage &image, const FwEntry &fw, DeviceLocks &locks,
    const Listener &listener, const Target &target)
{
    Record record("upgrade", target);
    record.attempt(fw.version, image.from_cache ? history::SOURCE_CACHE : history::SOURCE_CATALOGUE,
        fw.md5, fw.sha256.hex());
    return record.run(
        [&] { return write_entry_image(image, fw, locks, listener, target, record); });
}

UpgradeResult write_firmware(const QByteArray &image, const QString &version, DeviceLocks &locks,
    const Listener &listener, const Target &target)
{
    Record record("upgrade", target);
    record.attempt(version, history::SOURCE_FILE);
    return record.run([&] {
        record.image(image, history::SOURCE_FILE);
        return write_image(image, version, locks, listener, target, record);
    });
}

QString reset_data(DeviceLocks &locks, const Listener &listener, const Target &target)
{
    Record record("reset-data", target);
    return record.run([&] {
        DeviceHold held;
        VexaDevice dev(DEFAULT_TIMEOUT_MS);
        reach(dev, held, locks, target, listener, record);
        const SleepInhibitor awake(WHY_RESET);
        record.on_device(
            dev, [&] { dev.delete_data(device_progress(listener, progress::RESET_STEPS, &same)); });
        return dev.serial();
    });
}

QString write_boot_mode(
    int mode, DeviceLocks &locks, const Listener &listener, const Target &target)
{
    Record record("boot-mode", target);
    record.entry().boot_mode = mode;
    return record.run([&] {
        DeviceHold held;
        VexaDevice dev; // without the lock: this thread holds it already
        Listener checked = listener;
        checked.connected = [&listener](const VexaDevice &device) {
            if (!device.needs_repair() && !boot_modes_supported(device.version()))
                throw Error(FailureKind::unexpected,
                    QStringLiteral("firmware %1 has no boot modes (from %2 on)")
                        .arg(_fmt_ver(device.version()), QString::fromLatin1(BOOT_MODE_MIN_VER))
                        .toStdString());
            if (listener.connected)
                listener.connected(device);
        };
        reach(dev, held, locks, target, checked, record);
        const SleepInhibitor awake(WHY_BOOT_MODE);
        record.on_device(dev, [&] { dev.set_pc_enum_type(mode); });
        return dev.serial();
    });
}

} // namespace vexa::ops
