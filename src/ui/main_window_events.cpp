// MainWindow's reactions to everything but the user's device operations: the catalogue's
// answer, the version list with its beta filter and the hidden beta unlock, device arrival and
// removal, the target and language choices. Each handler records fields, then lets the
// rendering derive the state and draw it.

#include "ui/main_window.h"

#include "core/local/logging.h"
#include "core/local/settings.h"
#include "core/versions.h"
#include "i18n/i18n.h"
#include "ui/tasks.h"
#include "ui/usb_monitor.h"

#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTimer>

namespace vexa {

using i18n::t;

namespace {

constexpr char BETA_MARK[] = " β";
constexpr char NO_ENTRY_ITEM[] = "---";
constexpr char UNKNOWN_VERSION[] = "?";

// The version of an entry as the list shows it before formatting: its text, or "?" when there
// is none (the catalogue offers no such entry).
QString listed_version(const FwEntry &entry)
{
    return entry.version.isEmpty() ? QString::fromLatin1(UNKNOWN_VERSION) : entry.version;
}

bool is_beta(const FwEntry &entry)
{
    // Exact comparison: "Beta" is not the beta channel. A missing channel reads as "stable".
    return entry.is_beta();
}

} // namespace

// ---- Catalogue ----

void MainWindow::_start_manifest_loader()
{
    if (!_cloud) {
        // Without a cloud client (its creation failure is logged) there is no catalogue: the
        // answer is a failure, delivered later like the loader's own.
        QTimer::singleShot(0, this, &MainWindow::_on_manifest_failed);
        return;
    }
    _manifest_loader = new ManifestLoader(_cloud.get(), this);
    connect(
        _manifest_loader, &ManifestLoader::fault_found, this, [this](int fault, QString detail) {
            _scene.catalogue_fault = static_cast<CatalogueFault>(fault);
            _scene.catalogue_fault_detail = detail;
        });
    connect(_manifest_loader, &ManifestLoader::loaded, this, &MainWindow::_on_manifest_loaded);
    connect(_manifest_loader, &ManifestLoader::failed, this, &MainWindow::_on_manifest_failed);
    // It answers once; the manifest is requested once per run.
    _manifest_loader->start();
}

void MainWindow::_on_manifest_loaded(const FwList &entries, bool from_cache)
{
    _scene.firmware = entries;
    _scene.from_cache = from_cache;
    _scene.manifest_ok = true;
    _scene.manifest_loading = false;
    _populate_fw_combo();
    _update_ui();
}

void MainWindow::_on_manifest_failed()
{
    _scene.firmware.clear();
    _scene.from_cache = false;
    _scene.manifest_ok = false;
    _scene.manifest_loading = false;
    _populate_fw_combo();
    _update_ui();
}

void MainWindow::_populate_fw_combo()
{
    {
        const QSignalBlocker block(_ver_target); // a refill runs no target handler
        _ver_target->clear();
        const FwList shown = _filter_firmware_list(_scene.firmware);
        for (const FwEntry &entry : shown) {
            QString text = _fmt_ver(listed_version(entry));
            if (is_beta(entry))
                text += QString::fromUtf8(BETA_MARK);
            _ver_target->addItem(text, QVariant::fromValue(entry));
        }
        if (shown.empty())
            _ver_target->addItem(QString::fromLatin1(NO_ENTRY_ITEM));
    }
    // The first item is the current one now: a refill never keeps the previous selection, but
    // a device that needs repair is offered the firmware its interrupted upgrade was writing.
    _select_repair_target();
    _refresh_notes();
}

void MainWindow::_select_repair_target()
{
    if (!_scene.device_needs_repair || _scene.repair_target.isEmpty())
        return;
    for (int i = 0; i < _ver_target->count(); ++i) {
        const QVariant data = _ver_target->itemData(i);
        if (!data.isValid()
            || strip_leading_v(listed_version(data.value<FwEntry>())) != _scene.repair_target)
            continue;
        {
            const QSignalBlocker block(_ver_target);
            _ver_target->setCurrentIndex(i);
        }
        _refresh_notes();
        return;
    }
}

FwList MainWindow::_filter_firmware_list(const FwList &entries) const
{
    if (_scene.beta_mode)
        return entries;
    FwList stable;
    for (const FwEntry &entry : entries)
        if (!is_beta(entry))
            stable.push_back(entry);
    return stable;
}

// ---- Device ----

void MainWindow::_start_usb_monitor()
{
    _usb_monitor = new USBMonitor(&_device_locks, this);
    _usb_monitor->poll_interval = _options.poll_interval;
    connect(_usb_monitor, &USBMonitor::device_connected, this, &MainWindow::_on_device_connected);
    connect(
        _usb_monitor, &USBMonitor::device_needs_repair, this, &MainWindow::_on_device_needs_repair);
    connect(
        _usb_monitor, &USBMonitor::device_disconnected, this, &MainWindow::_on_device_disconnected);
    connect(_usb_monitor, &USBMonitor::device_in_use, this, &MainWindow::_on_device_in_use);
    connect(_usb_monitor, &USBMonitor::device_access_denied, this,
        &MainWindow::_on_device_access_denied);
    connect(_usb_monitor, &USBMonitor::hid_unavailable, this, [this] {
        _scene.hid_unavailable = true;
        _update_ui();
    });
    connect(_usb_monitor, &USBMonitor::adapters_counted, this, &MainWindow::_on_adapters_counted);
    _usb_monitor->start();
}

void MainWindow::_on_device_connected(const QString &version, const QString &serial, int pc_enum)
{
    _scene.device_version = version;
    _scene.device_serial = serial;
    _scene.device_needs_repair = false;
    _scene.device_in_use_by.clear();
    _scene.access_denied_path.clear();
    _scene.flash_failed = false;
    if (_boot_mode_write_outstanding()) {
        // The mode read may predate a write that is still to come: the list keeps the mode the
        // user chose, which the device holds once the writes have ended.
        qCDebug(lcMainWindow, "device reported boot mode %d while a boot-mode write is pending",
            pc_enum);
    } else {
        _scene.boot_mode = pc_enum;
        const QSignalBlocker block(_boot_mode_combo); // showing the mode starts no write
        _boot_mode_combo->setCurrentIndex(pc_enum);
    }
    _update_ui();
}

void MainWindow::_on_device_needs_repair(const QString &serial, const QString &upgrade_to)
{
    _scene.repair_target = upgrade_to; // the repair writes the same firmware again
    _scene.device_version.clear(); // the version it claims is not to be trusted
    _scene.device_serial = serial;
    _scene.device_needs_repair = true;
    _scene.device_in_use_by.clear();
    _scene.access_denied_path.clear();
    _scene.flash_failed = false;
    _scene.boot_mode = 0;
    {
        const QSignalBlocker block(_boot_mode_combo);
        _boot_mode_combo->setCurrentIndex(0);
    }
    qCWarning(lcMainWindow, "device %s needs repair: its last write was interrupted",
        qUtf8Printable(serial));
    _select_repair_target();
    _update_ui();
}

void MainWindow::_on_device_disconnected()
{
    if (_scene.in_progress)
        return; // the operation's own result tells what happened to the device
    _forget_device();
    _update_ui();
}

void MainWindow::_forget_device()
{
    _scene.device_version.clear();
    _scene.device_serial.clear();
    _scene.device_needs_repair = false;
    _scene.device_in_use_by.clear();
    _scene.access_denied_path.clear();
    _scene.boot_mode = 0;
    _scene.flash_failed = false;
}

void MainWindow::_on_device_access_denied(const QString &path)
{
    if (_scene.in_progress)
        return; // the operation's own result tells what happened to the device
    // Nothing could be read from it: no version, no serial, nothing to write.
    _forget_device();
    _scene.access_denied_path = path;
    qCWarning(
        lcMainWindow, "the adapter at %s may not be opened by this user", qUtf8Printable(path));
    _update_ui();
}

void MainWindow::_on_device_in_use(const QString &program, qint64 pid, const QString &serial)
{
    // Held from the start, the device could not be read: its serial is the one enumeration
    // gives. One that was read keeps what was read.
    if (_scene.device_serial.isEmpty())
        _scene.device_serial = serial;
    // Non-breaking spaces: the program and its pid stay on one line.
    _scene.device_in_use_by = QStringLiteral("%1\u00A0(pid\u00A0%2)").arg(program).arg(pid);
    qCInfo(lcMainWindow, "the adapter is in use by %s (pid %lld)", qUtf8Printable(program),
        static_cast<long long>(pid));
    _update_ui();
}

void MainWindow::_on_adapters_counted(int count)
{
    _scene.adapter_count = count;
    // While a write's green hint is up, the line it returns to counts them instead.
    if (_boot_mode_hint_timer && _boot_mode_hint_timer->isActive())
        _boot_mode_normal_hint = _device_line();
    else
        _render_hint();
}

// ---- Lists ----

void MainWindow::_on_target_changed()
{
    _refresh_notes();
    _update_arrow();
    _update_btns();
}

void MainWindow::_on_lang_changed(int index)
{
    const QString code = _lang_combo->itemData(index).toString();
    if (!code.isEmpty())
        i18n::set_language(code); // re-renders through language_changed
}

// ---- Beta unlock ----

void MainWindow::_on_net_label_double_click(QMouseEvent *)
{
    _ask_beta_code();
}

void MainWindow::_ask_beta_code()
{
    QInputDialog dialog(this);
    dialog.setWindowTitle(QString());
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setLabelText(t(QStringLiteral("dialog.beta_code_prompt")));
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setOkButtonText(t(QStringLiteral("dialog.ok")));
    dialog.setCancelButtonText(t(QStringLiteral("dialog.cancel")));
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Exact comparison, nothing trimmed. An empty configured code unlocks nothing, not even an
    // empty entry.
    const QString code = Settings::get().beta_code;
    if (code.isEmpty() || dialog.textValue() != code)
        return;
    _scene.beta_mode = true;
    _populate_fw_combo();
    // Derive at once, so that the arrow, the buttons and the state follow the refilled list.
    _update_ui();
    _refresh_net_indicator();
}

} // namespace vexa
