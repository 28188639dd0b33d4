#pragma once
// The device presence monitor: a background thread that looks for the Vexa once per interval.
// When a device is newly seen it connects just long enough to read the firmware version, the
// serial number and the boot mode (ops::read_device, as `vexactl list` reads it), and reports
// them; when the device it reported goes away it
// reports the removal. It never changes anything on the device.
//
// A device's lock is taken only while that newly seen device is connected and read, so a poll
// with a known device (or none) never waits for a running device operation, and an operation
// on another adapter never holds the poll up. Each poll also looks whether another program
// holds the shown adapter's lock file (taking it for an instant when it is free) and says so. Each
// poll says how many adapters are attached. Tested in tests/tst_usb_monitor.cpp against the device
// emulator.

#include "core/device/device_locks.h"
#include "core/device/hid_protocol.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class USBMonitor : public QThread
{
    Q_OBJECT

public:
    // `locks` are the window's device access locks, borrowed for the monitor's lifetime;
    // a null pointer throws std::invalid_argument.
    explicit USBMonitor(DeviceLocks *locks, QObject *parent = nullptr);
    // Stops the loop and waits for the thread: a monitor is never destroyed while it runs.
    ~USBMonitor() override;

    // GUI thread. None of them waits for a poll under way.
    void pause();
    void resume(); // forgets the known device, so the next poll connects and reports afresh
    void stop(); // the loop ends after the current poll; the sleep is cut short

    // One poll: enumerate, connect to a newly seen device, or report the removal.
    void _poll_once();

    // Pause between polls; set before start().
    std::chrono::milliseconds poll_interval { 1000 };

signals:
    void device_connected(QString version, QString serial, int boot_mode);
    // A device with a serial number whose Block 1 was left incomplete by an interrupted write:
    // present, without a version that could be trusted; an upgrade repairs it.
    // `upgrade_to`: the version of an interrupted upgrade that the repair writes again (empty
    // when none is known).
    void device_needs_repair(QString serial, QString upgrade_to);
    void device_disconnected();
    // An adapter is attached, but the system does not let this user open it (no udev rule, not
    // in the device's group). Sent when the path changes; a removal is reported as for a device.
    void device_access_denied(QString path);
    // How many adapters are attached, whenever a poll finds the number changed.
    void adapters_counted(int count);
    // Another program holds the shown adapter (its lock file says which): the window must not
    // offer to write it. Sent when the holder changes; the device is read afresh once it is
    // free, since that program may have changed it.
    // Another program holds the adapter; its serial is the one enumeration reports.
    void device_in_use(QString program, qint64 pid, QString serial);
    // The system's HID layer could not be started (hid_init failed): no adapter can be seen.
    // Sent once.
    void hid_unavailable();

protected:
    void run() override;

private:
    void _connect_and_report(const std::vector<DeviceRecord> &records);
    // Whether another program holds `record`'s adapter; reports it when the holder changed.
    bool _held_elsewhere(const DeviceRecord &record);
    void _sleep_interval();

    DeviceLocks *_locks;
    std::atomic<int> _last_count { -1 };
    std::atomic<bool> _paused { false };
    std::atomic<bool> _stop_flag { false };
    std::atomic<bool> _connected { false };
    // Set by resume() when a device was known: the window still shows it, so an empty
    // enumeration must report its removal even though _connected has been cleared.
    std::atomic<bool> _removal_owed { false };
    qint64 _in_use_pid = 0; // the other program last reported; 0 when none (poll thread only)
    std::string _denied_path; // the adapter last reported as refused (poll thread only)
    bool _hid_failure_told = false; // poll thread only

    std::mutex _sleep_mutex;
    std::condition_variable _sleep_cv;
};

} // namespace vexa
