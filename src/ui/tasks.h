#pragma once
// The background tasks of the window: the manifest loader, the firmware upgrade, the user-data
// reset and the boot-mode write. Each is a QThread whose run() does the work once and reports
// only through its signals, queued to the GUI thread. Nothing thrown inside run() escapes it:
// every failure becomes the task's `failed` signal.
//
// Each task declares its own success signal `finished`, sent only at the end of a successful
// run. It hides QThread::finished (the thread-end notification, sent whatever the outcome):
// connect success handlers by member pointer to the task's own signal, e.g.
// connect(worker, &FlashWorker::finished, ...), never to &QThread::finished.
//
// The device tasks are thin wrappers around the operations layer (core/operations.h), which
// talks to the device only while it holds the device's lock (device_locks.h); every result is
// sent once the device is closed and the lock released.
// Tested in tests/tst_tasks.cpp against the device emulator and the local HTTPS test cloud.

#include "core/cloud/fw_entry.h"
#include "core/device/device_locks.h"
#include "core/failure.h"
#include "core/progress_plan.h"
#include "core/versions.h" // _parse_ver

#include <QString>
#include <QThread>

#include <mutex>
#include <vector>

namespace vexa {

class CloudSync;

// Fetches the firmware catalogue once. Takes no lock and touches no device.
class ManifestLoader : public QThread
{
    Q_OBJECT

public:
    explicit ManifestLoader(const CloudSync *cs, QObject *parent = nullptr);
    ~ManifestLoader() override; // waits for the thread

signals:
    // The manifest's "firmware" entries (objects only) and whether they came from the cache.
    void loaded(vexa::FwList entries, bool from_cache);
    void failed();
    // Before `loaded` (from the cache) or `failed`, when the cloud's answer was not had: why
    // (a CatalogueFault) and the host, status or folder it concerns.
    void fault_found(int fault, QString detail);

protected:
    void run() override;

private:
    const CloudSync *_cs;
};

// Every device task ends with exactly one of: its own `finished`, `failed(reason, kind)` (the
// error's own text for the log, its kind for the user), or `backup_failed(detail)` when the
// device's settings could not be backed up, in which case nothing on the device was changed.

// Obtains the image of `fw` through the cloud client, then writes it to the device. A device
// whose Block 1 was left incomplete is repaired on the way: `repaired` (before `finished`)
// says whether its settings came from a backup or were reset to the defaults.
class FlashWorker : public QThread
{
    Q_OBJECT

public:
    FlashWorker(const CloudSync *cs, FwEntry fw, QString old_ver, DeviceLocks *locks,
        QObject *parent = nullptr);
    ~FlashWorker() override; // waits for the thread

signals:
    // The phase the upgrade is in, sent as it begins (progress_plan.h).
    void phase_changed(vexa::progress::Phase phase);
    void progress(double value);
    void repaired(bool settings_restored);
    void finished(QString old_ver, QString new_ver);
    void failed(QString reason, vexa::FailureKind kind);
    void backup_failed(QString detail);

protected:
    void run() override;

private:
    const CloudSync *_cs;
    FwEntry _fw;
    QString _old_ver;
    DeviceLocks *_locks;
};

// Resets the device's user data, keeping its firmware.
class DeleteDataWorker : public QThread
{
    Q_OBJECT

public:
    explicit DeleteDataWorker(DeviceLocks *locks, QObject *parent = nullptr);
    ~DeleteDataWorker() override; // waits for the thread

signals:
    void phase_changed(vexa::progress::Phase phase); // reset_data, at the start
    void progress(double value);
    void finished();
    void failed(QString reason, vexa::FailureKind kind);
    void backup_failed(QString detail);

protected:
    void run() override;

private:
    DeviceLocks *_locks;
};

// Writes the device's boot mode (0 to 5).
class BootModeWorker : public QThread
{
    Q_OBJECT

public:
    BootModeWorker(int mode, DeviceLocks *locks, QObject *parent = nullptr);
    ~BootModeWorker() override; // waits for the thread

signals:
    void finished();
    void failed(QString reason, vexa::FailureKind kind);
    void backup_failed(QString detail);

protected:
    void run() override;

private:
    void _write_mode();

    int _mode;
    DeviceLocks *_locks;
};

} // namespace vexa
