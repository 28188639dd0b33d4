// MainWindow's handlers of the three things a user does to the device: upgrade its firmware,
// reset its user data, change its boot mode. They ask where needed, switch the window into its
// busy states, pause and resume the monitor, start the task, show its progress and its result.
// Also the close, which never cuts a device operation off halfway, and the destructor, which
// outlives every task.

#include "ui/main_window.h"

#include "core/operations.h"

#include "core/cloud/cloud_sync.h"
#include "core/display_text.h"
#include "core/local/logging.h"
#include "core/progress_plan.h"
#include "i18n/i18n.h"
#include "ui/proxy_dialog.h"
#include "ui/tasks.h"
#include "ui/usb_monitor.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace vexa {

using i18n::t;

namespace {

constexpr int PERCENT = 100;
// The bar jumps here when the device is about to be written: obtaining the image was the rest.
constexpr int FLASHING_START_PERCENT = static_cast<int>(progress::UPGRADE_IMAGE_SHARE * PERCENT);

constexpr char HINT_SAVED_STYLE[] = "color: #2E7D32;";
constexpr char VERSION_ARROW[] = "  →  ";
constexpr char REASON_VALUE[] = "reason";

QString tr_reason(const char *key, const QString &reason)
{
    return t(key, { { QString::fromLatin1(REASON_VALUE), reason } });
}

// A failure box's text: `key` with the user's text of the failure's kind as its reason.
QString failure_text(const char *key, FailureKind kind)
{
    return tr_reason(key, t(failure_key(kind)));
}

// A backup failure's box text: the user's language only. The file and the system's reason, in
// English, go to the log.
QString backup_failure_text()
{
    return tr_reason("msg.backup_failed", t("reason.backup_not_saved"));
}

// A Yes/No question with No preselected, in the language current now. True only for Yes: No,
// Escape and closing the box all decline.
bool ask_yes_no(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void show_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText); // reasons may carry outside text: never markup
    box.exec();
}

bool is_device_task(const QObject *object)
{
    return qobject_cast<const FlashWorker *>(object)
        || qobject_cast<const DeleteDataWorker *>(object)
        || qobject_cast<const BootModeWorker *>(object);
}

} // namespace

// ---- Upgrade and reset ----

template<typename Task> void MainWindow::_connect_operation(Task *task)
{
    connect(task, &Task::phase_changed, this, &MainWindow::_on_flash_phase);
    connect(task, &Task::progress, this, &MainWindow::_on_flash_progress);
    connect(task, &Task::failed, this, &MainWindow::_on_flash_failed);
    connect(task, &Task::backup_failed, this, &MainWindow::_on_backup_failed);
}

void MainWindow::_start_operation(
    const OperationStart &start, const std::function<QThread *()> &make_task)
{
    _scene.last_op = start.op;
    _scene.phase = start.phase;
    _scene.in_progress = true;
    _scene.flash_failed = false;
    if (_usb_monitor)
        _usb_monitor->pause(); // the task talks to the device alone
    _set_progress_mode(start.indeterminate);
    _scene.state = start.state;
    _retranslate();
    _begin_progress();
    QThread *task = make_task();
    _watch_device_task(task);
    task->start();
}

void MainWindow::_on_upgrade_clicked()
{
    const std::optional<FwEntry> entry = _selected_entry();
    if (!entry || !_scene.device_known() || _scene.in_progress || _closing)
        return;
    const QString target = entry->version;
    if (ops::asks_before_upgrade(_scene.device_needs_repair, _scene.device_version, target)
        && !ask_yes_no(this, t("dialog.confirm_upgrade"), t("dialog.version_incompatible")))
        return;
    if (_closing)
        return; // the window was closed while the question was open

    _repair_restored.reset();
    qCInfo(lcMainWindow, "upgrade started: %s -> %s",
        qUtf8Printable(_scene.device_needs_repair ? QStringLiteral("(needs repair)")
                                                  : _fmt_ver(_scene.device_version)),
        qUtf8Printable(_fmt_ver(target)));
    _start_operation({ LastOp::upgrade, State::downloading, progress::DOWNLOAD.phase, true },
        [this, &entry]() -> QThread * {
            // The entry taken before the question, the device version current after it.
            auto *worker = new FlashWorker(
                _cloud.get(), *entry, _scene.device_version, &_device_locks, this);
            _flash_worker = worker;
            _connect_operation(worker);
            connect(worker, &FlashWorker::repaired, this,
                [this](bool restored) { _repair_restored = restored; });
            connect(worker, &FlashWorker::finished, this, &MainWindow::_on_flash_finished);
            return worker;
        });
}

void MainWindow::_on_delete_clicked()
{
    if (_scene.device_version.isEmpty() || _scene.device_needs_repair || _scene.in_progress
        || _closing)
        return;
    if (!ask_yes_no(this, t("btn.delete_data"), t("dialog.confirm_delete")))
        return;
    if (_closing)
        return;

    qCInfo(lcMainWindow, "user-data reset started");
    _start_operation({ LastOp::delete_data, State::deleting, progress::Phase::reset_data, false },
        [this]() -> QThread * {
            auto *worker = new DeleteDataWorker(&_device_locks, this);
            _delete_worker = worker;
            _connect_operation(worker);
            connect(worker, &DeleteDataWorker::finished, this, &MainWindow::_on_delete_finished);
            return worker;
        });
}

void MainWindow::_set_progress_mode(bool indeterminate)
{
    if (indeterminate) {
        _prog_bar->setRange(0, 0);
        return;
    }
    _prog_bar->setRange(0, PERCENT);
    _prog_bar->setValue(0);
}

void MainWindow::_on_flash_phase(progress::Phase phase)
{
    if (!_scene.in_progress)
        return; // nothing runs that could report a phase
    _scene.phase = phase;
    switch (phase) {
    case progress::Phase::flash:
        _scene.state = State::flashing;
        _set_progress_mode(false);
        _prog_bar->setValue(FLASHING_START_PERCENT);
        _retranslate();
        return;
    case progress::Phase::download:
    case progress::Phase::verify:
    case progress::Phase::reset_data:
        _prog_label->setText(t(phase_key(phase)));
        _announce_phase(t(phase_key(phase)));
        return;
    }
}

void MainWindow::_on_flash_progress(double p)
{
    if (!_scene.in_progress || _prog_bar->maximum() == 0 || !std::isfinite(p))
        return; // an indeterminate bar has no value to show
    const double fraction = std::clamp(p, 0.0, 1.0);
    const int percent = static_cast<int>(fraction * PERCENT); // cut towards zero
    _prog_bar->setValue(percent);
    _prog_label->setText(
        QString::number(percent) + QStringLiteral("%  ") + t(phase_key(_scene.phase)));
    _announce_phase(t(phase_key(_scene.phase)));
}

void MainWindow::_on_flash_finished(const QString &old_version, const QString &new_version)
{
    _spinner_timer->stop();
    _scene.in_progress = false;
    _scene.device_version = new_version;
    _scene.device_needs_repair = false;
    _scene.flash_failed = false;
    const std::optional<bool> repaired = std::exchange(_repair_restored, std::nullopt);
    // The monitor forgets the device; its next poll reports what the device now holds.
    if (_usb_monitor)
        _usb_monitor->resume();
    qCInfo(lcMainWindow, "upgrade finished: %s -> %s", qUtf8Printable(_fmt_ver(old_version)),
        qUtf8Printable(_fmt_ver(new_version)));
    if (_closing)
        return;
    // A repaired device had no version: the box says what it was and where its settings came
    // from.
    QString text = t("flash_success.upgrade") + QStringLiteral("\n\n")
        + (old_version.isEmpty() ? t("label.needs_repair") : _fmt_ver(old_version))
        + QString::fromUtf8(VERSION_ARROW) + _fmt_ver(new_version);
    if (repaired)
        text += QStringLiteral("\n\n")
            + t(*repaired ? "msg.repair_restored" : "msg.repair_defaults");
    show_box(this, QMessageBox::Information, t("msg.popup_ok_title"), text);
    _update_ui();
}

void MainWindow::_on_delete_finished()
{
    _spinner_timer->stop();
    _scene.in_progress = false;
    _scene.flash_failed = false;
    if (_usb_monitor)
        _usb_monitor->resume();
    qCInfo(lcMainWindow, "user-data reset finished");
    if (_closing)
        return;
    show_box(this, QMessageBox::Information, t("msg.popup_ok_title"), t("flash_success.delete"));
    _update_ui();
}

void MainWindow::_on_flash_failed(const QString &reason, FailureKind kind)
{
    _spinner_timer->stop();
    _scene.in_progress = false;
    _scene.flash_failed = true;
    if (_usb_monitor)
        _usb_monitor->resume();
    const bool upgrade = _scene.last_op == LastOp::upgrade;
    qCWarning(lcMainWindow, "%s failed: %s", upgrade ? "upgrade" : "user-data reset",
        qUtf8Printable(reason));
    if (_closing)
        return;
    // An image from a mirror is the mirror's: the user is told which one to look at.
    const QString mirror = _mirror_shown();
    show_box(this, QMessageBox::Critical, t("msg.popup_fail_title"),
        kind == FailureKind::image_unavailable && !mirror.isEmpty()
            ? tr_reason("msg.upgrade_fail",
                t("reason.mirror_image", { { QStringLiteral("mirror"), display::safe(mirror) } }))
            : failure_text(upgrade ? "msg.upgrade_fail" : "msg.delete_fail", kind));
    // Even when a device report came in while the box was open: the failure stays on screen
    // until the next derivation.
    _scene.state = State::flash_failed;
    _retranslate();
}

void MainWindow::_on_backup_failed(const QString &detail)
{
    // Nothing was written: the device is as it was, so this is no failed operation to retry.
    _spinner_timer->stop();
    _scene.in_progress = false;
    _scene.flash_failed = false;
    _repair_restored.reset();
    if (_usb_monitor)
        _usb_monitor->resume();
    qCWarning(lcMainWindow, "operation stopped before writing: %s", qUtf8Printable(detail));
    if (_closing)
        return;
    show_box(this, QMessageBox::Critical, t("msg.popup_fail_title"), backup_failure_text());
    _update_ui();
}

// ---- Boot mode ----

void MainWindow::_on_boot_mode_changed(int index)
{
    if (_scene.in_progress || _scene.device_version.isEmpty() || _closing)
        return;
    if (index == _scene.boot_mode || index < 0)
        return;
    const int previous = _scene.boot_mode;
    _scene.boot_mode = index; // at once, before anything is written
    if (_boot_mode_writing) {
        // One write at a time: the device ends with the last mode chosen, which the list shows.
        _boot_mode_pending = index;
        return;
    }
    _start_boot_mode_worker(index, previous);
}

void MainWindow::_start_boot_mode_worker(int mode, int previous_index)
{
    auto *worker = new BootModeWorker(mode, &_device_locks, this);
    _boot_mode_worker = worker;
    _boot_mode_writing = mode;
    connect(worker, &BootModeWorker::finished, this, &MainWindow::_on_boot_mode_done);
    connect(worker, &BootModeWorker::failed, this,
        [this, previous_index](const QString &reason, FailureKind kind) {
            _on_boot_mode_failed(reason, failure_text("msg.boot_mode_fail", kind), previous_index);
        });
    connect(worker, &BootModeWorker::backup_failed, this,
        [this, previous_index](const QString &detail) {
            _on_boot_mode_failed(detail, backup_failure_text(), previous_index);
        });
    _watch_device_task(worker);
    worker->start();
}

void MainWindow::_on_boot_mode_done()
{
    const std::optional<int> written = std::exchange(_boot_mode_writing, std::nullopt);
    const std::optional<int> pending = std::exchange(_boot_mode_pending, std::nullopt);
    // A change made during the write follows it, unless it went back to the mode just written.
    if (written && pending && *pending != *written)
        _start_boot_mode_worker(*pending, *written);
    if (_closing)
        return;

    _boot_mode_normal_hint = _device_line(); // in the language current now
    _hint_label->setStyleSheet(QString::fromLatin1(HINT_SAVED_STYLE));
    _hint_label->setText(t("msg.boot_mode_saved"));
    _announce(_hint_label, t("msg.boot_mode_saved"));
    if (!_boot_mode_hint_timer) {
        _boot_mode_hint_timer = new QTimer(this);
        _boot_mode_hint_timer->setSingleShot(true);
        connect(_boot_mode_hint_timer, &QTimer::timeout, this, &MainWindow::_end_boot_mode_hint);
    }
    // One timer: a later success restarts the green period rather than being cut short.
    _boot_mode_hint_timer->start(_options.boot_mode_hint_time);
}

void MainWindow::_end_boot_mode_hint()
{
    _hint_label->setStyleSheet(QString::fromLatin1(HINT_SERIAL_STYLE));
    _hint_label->setText(_boot_mode_normal_hint);
    _announce(_hint_label, _boot_mode_normal_hint);
}

void MainWindow::_on_boot_mode_failed(
    const QString &logged, const QString &shown, int previous_index)
{
    qCWarning(lcMainWindow, "BootModeWorker failed: %s", qUtf8Printable(logged));
    _boot_mode_writing.reset();
    // A change still waiting is dropped with the failed one: the box reports the failure, and
    // writing on regardless would change the device behind it. The list goes back to the mode
    // the device held before the failed write, and the user may choose again.
    _boot_mode_pending.reset();
    _scene.boot_mode = previous_index;
    {
        const QSignalBlocker block(_boot_mode_combo); // starts no new write
        _boot_mode_combo->setCurrentIndex(previous_index);
    }
    if (_closing)
        return;
    show_box(this, QMessageBox::Warning, t("msg.popup_fail_title"), shown);
}

bool MainWindow::_boot_mode_write_outstanding() const
{
    return _boot_mode_writing.has_value() || _boot_mode_pending.has_value();
}

// ---- Task lifetime and closing ----

void MainWindow::_watch_device_task(QThread *task)
{
    // The thread-end notification of QThread itself, whatever the outcome: the task's results
    // have been handled by then (they were queued before it), and the object may go.
    connect(task, &QThread::finished, this, &MainWindow::_on_device_task_ended);
    connect(task, &QThread::finished, task, &QObject::deleteLater);
}

bool MainWindow::_device_work_outstanding() const
{
    // A task whose thread has ended may still have its result queued: its flags say so.
    if (_scene.in_progress || _boot_mode_writing)
        return true;
    const auto tasks = findChildren<QThread *>(Qt::FindDirectChildrenOnly);
    return std::any_of(tasks.begin(), tasks.end(),
        [](const QThread *task) { return is_device_task(task) && task->isRunning(); });
}

void MainWindow::_on_device_task_ended()
{
    if (_closing && !_device_work_outstanding())
        _finish_close();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!_closing)
        _begin_close();
    if (_device_work_outstanding()) {
        // The device must not be left half written: the window goes away now, and the
        // application ends once the operation has ended and the device is closed.
        hide();
        event->ignore();
        return;
    }
    event->accept();
}

void MainWindow::_begin_close()
{
    _closing = true;
    if (_boot_mode_hint_timer)
        _boot_mode_hint_timer->stop();
    // Network waits are abandoned: the catalogue request, and an image download that has not
    // reached the device yet (that upgrade then ends without touching the device).
    if (_cloud)
        _cloud->cancel();
    if (_manifest_loader && _manifest_loader->isRunning())
        _manifest_loader->wait(QDeadlineTimer(LOADER_CLOSE_WAIT));
    if (_usb_monitor) {
        _usb_monitor->stop();
        _usb_monitor->wait(QDeadlineTimer(MONITOR_CLOSE_WAIT));
    }
    if (_device_work_outstanding())
        qCInfo(lcMainWindow, "closing once the running device operation has ended");
}

void MainWindow::_finish_close()
{
    if (_quit_requested)
        return;
    _quit_requested = true;
    // A poll that was waiting for the device ends now that the device is free.
    if (_usb_monitor)
        _usb_monitor->wait(QDeadlineTimer(MONITOR_CLOSE_WAIT));
    qCInfo(lcMainWindow, "device operation ended; closing");
    QCoreApplication::quit();
}

void MainWindow::_stop_background_work()
{
    if (_cloud)
        _cloud->cancel();
    if (_usb_monitor)
        _usb_monitor->stop();
    // Every task borrows the window's lock and cloud client: none may outlive them, and none
    // is cut off. Device operations end by themselves; network waits were cancelled above.
    const auto tasks = findChildren<QThread *>(Qt::FindDirectChildrenOnly);
    for (QThread *task : tasks)
        task->wait();
}

MainWindow::~MainWindow()
{
    _closing = true; // results that still arrive open no box
    remove_proxy_asker();
    _stop_background_work();
}

} // namespace vexa
