#pragma once
// The device operations as a front end asks for them, for the window's tasks and for vexactl
// alike: list the attached adapters; upgrade (obtain the image from the cache or the cloud with
// its MD5 check, or take a local image, then connect, back up Block 1, write, verify); reset
// the user data; write the boot mode. Each is one blocking call on the caller's thread; each
// holds its adapter's lock (device_locks.h) only while it talks to it, so operations on separate
// adapters run side by side on their own threads, and each reports its progress
// through a Listener as steps and fractions from progress_plan.h. While the device is written
// the computer is kept awake (sleep_inhibitor.h); every operation that reaches for a device
// leaves its line in the update history (history.h), however it ends; one that reaches a device
// first records there, durably, what it is about to write, so that a process killed on the way
// leaves the adapter marked as needing repair (list_devices) until the operation has been run
// again to its end.
//
// Errors: the core's Error (failure.h) throughout: of kind image_unavailable or not_connected
// for what the layer itself decides (no image, no device); AdapterBusyError (adapter_lock.h)
// when another program holds the adapter; the device layer's VexaFlashError, HidError,
// Block1BackupError and std::invalid_argument pass through unchanged. No QtGui, no QtWidgets.
// Tested through the tasks (tests/tst_tasks.cpp) and vexactl (tests/tst_vexactl.cpp).

#include "core/cloud/cloud_sync.h"
#include "core/cloud/fw_entry.h"
#include "core/device/device_locks.h"
#include "core/device/vexa_device.h"
#include "core/progress_plan.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {

namespace ops {

// The errors' own texts for an image that could not be had and a device that could not be reached
// (the log's and vexactl's; the window names the kind in the user's language).
inline constexpr char REASON_DOWNLOAD_FAILED[] = "固件下载失败或 MD5 不匹配";
inline constexpr char REASON_CONNECT_FAILED[] = "设备连接失败";

struct Listener
{
    // A span begins (progress_plan.h): DOWNLOAD at the start of an upgrade, its first device
    // span once the image is there and the device is about to be opened.
    std::function<void(const progress::Span &span)> step;
    // A device report: the device fraction (0..1), the whole operation's fraction and the span
    // (step and phase) the report ends.
    std::function<void(double device, double whole, const progress::Span &span)> progress;
    // The device is open and read, nothing has been written: the caller may look at it (its
    // version, whether it needs repair) and throw to stop before any write.
    std::function<void(const VexaDevice &device)> connected;
};

// One attached adapter as listed.
struct DeviceInfo
{
    std::string path;
    bool answered = false; // false: it could not be opened or read
    // It opened, whether or not it then answered: false when the system refused the open.
    bool opened = false;
    // The system refused this user the adapter's node (no udev rule, not in its group):
    // `open_error` holds its text.
    bool access_denied = false;
    QString open_error;
    std::optional<LockHolder> in_use_by; // another program held it: it was not opened
    QString read_error; // the error that cut its reading short, if one did
    QString serial;
    QString version; // empty when none can be trusted
    // Its Block 1 is incomplete, or the journal says its last upgrade or reset was cut off
    // (`repair` says which and how to repair it).
    bool needs_repair = false;
    QString repair;
    // For an interrupted upgrade, the version it was writing, which the repair writes again.
    QString repair_upgrade_to;
    int boot_mode = -1;
};

// What the journal says of the device `serial`: what the user reads about its repair (empty when
// it needs none) and, for an interrupted upgrade, the version it was writing, which the repair
// writes again.
struct JournalRepair
{
    QString text;
    QString upgrade_to;
};
JournalRepair journal_repair(const QString &serial);

// Every attached adapter, in enumeration order, each read under its lock.
std::vector<DeviceInfo> list_devices(DeviceLocks &locks);
// One adapter as enumeration reported it, read under its lock (taken for `operation`, waiting
// for another thread of this process that holds it): what `list` and the window's monitor show.
// It needs repair when its Block 1 is incomplete or the journal says its last write was cut off.
DeviceInfo read_device(
    const DeviceRecord &record, DeviceLocks &locks, const QString &operation = QStringLiteral("list"));

// The adapter the window shows, of `records` (as enumeration reported them), read as
// read_device reads it: the first that answers, or the first that opens without answering, or
// that another program holds or whose reading failed; else the first that this user may not open
// (access_denied); else none (an empty path).
DeviceInfo read_first_device(const std::vector<DeviceRecord> &records, DeviceLocks &locks,
    const QString &operation = QStringLiteral("read"));

// The refusal of an adapter the system does not let this user open: kind access_denied, naming
// its node and the system's reason (hidapi's text, `cause`, where there is one).
Error access_denied(const std::string &path, const std::string &cause);

// Whether an upgrade from `current` to `target` asks first: a change of the major version. A
// device that needs repair has no version to compare, and any firmware repairs it.
bool asks_before_upgrade(bool needs_repair, const QString &current, const QString &target);

// Whether firmware `version` has boot modes (from BOOT_MODE_MIN_VER on).
bool boot_modes_supported(const QString &version);

// Opens on `dev` the first attached adapter that opens (the window's rule), under its locks,
// which `held` keeps while `dev` is open, recorded as held for `operation`. True when the
// adapter answered and was read; false with `dev` closed and `held` released. The caller
// declares `held` before `dev`, so that a throw closes the device before the lock goes.
// AdapterBusyError when another program holds that adapter.
bool connect_first(VexaDevice &dev, DeviceLocks &locks, DeviceHold &held, const QString &operation);

// A boot mode's label ("SWITCH" for 3); "?" outside the six modes.
QString boot_mode_label(int mode);

// The refusal of a serial that no attached adapter has, naming those that are attached.
QString no_adapter_with_serial(const QString &serial, const QStringList &attached);

// Which device an operation works on: the one at `path` (as listed), the one with `serial`, or
// with neither the first attached device that opens (the window's rule). An Error of kind
// not_connected when there is none.
struct Target
{
    QString serial;
    std::string path;
};

struct UpgradeResult
{
    QString serial;
    QString from; // the version the device held; empty when it needed repair
    QString to; // the version text written, without a leading "v"
    Block1Source block1 = Block1Source::device;
};

// Obtains the image of a catalogue entry through the cloud client (cache, else download, MD5
// checked, and SHA-256 where the entry has one), saying whether it came from the cache; an
// Error of kind image_unavailable when there is none.
CloudSync::FirmwareImage obtain_firmware(const CloudSync &cs, const FwEntry &fw);

// The whole upgrade to a catalogue entry.
UpgradeResult upgrade(const CloudSync &cs, const FwEntry &fw, DeviceLocks &locks,
    const Listener &listener = {}, const Target &target = {});
// The upgrade's part after the image: writes an image that obtain_firmware() gave for `fw`
// (obtained once for many adapters).
UpgradeResult install(const CloudSync::FirmwareImage &image, const FwEntry &fw, DeviceLocks &locks,
    const Listener &listener = {}, const Target &target = {});

// Writes an image already at hand as firmware `version` (a version text, "v" allowed).
UpgradeResult write_firmware(const QByteArray &image, const QString &version, DeviceLocks &locks,
    const Listener &listener = {}, const Target &target = {});

// Resets the user data; returns the device's serial.
QString reset_data(DeviceLocks &locks, const Listener &listener = {}, const Target &target = {});

// Writes the boot mode (0 to 5); returns the device's serial. Refused before anything is written
// for firmware without boot modes (boot_modes_supported).
QString write_boot_mode(
    int mode, DeviceLocks &locks, const Listener &listener = {}, const Target &target = {});

} // namespace ops
} // namespace vexa
