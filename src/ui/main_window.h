#pragma once
// The application's single window: a frameless 400 x 620 widget with its own title bar, the
// device picture with a busy/failure overlay, a hint line, the version row or the progress row,
// the boot-mode list, the release notes, two action buttons and a status bar.
//
// The window keeps what it shows once, in its scene (`_scene`). Handlers record into it, then
// either derive the state again (`_update_ui`) or set it and render (`_retranslate`); rendering
// sets every state-dependent property of every widget from the scene, so it also answers a
// change of language.
//
// Construction, layout and style live in main_window.cpp; the title bar's menu, dragging and
// the watched child events in main_window_input.cpp; rendering in
// main_window_render.cpp; the catalogue, device and language events in main_window_events.cpp;
// the upgrade, reset and boot-mode operations and the close in main_window_operations.cpp;
// names for assistive technology, keyboard paths, announcements and fitting the screen in
// main_window_access.cpp.
// Tested by tests/tst_main_window.cpp (construction and rendering) and tests/tst_window_*.cpp
// (the flows, on the offscreen platform against the device emulator and a local HTTPS cloud).

#include "core/cloud/cloud_sync.h" // CatalogueFault
#include "core/cloud/fw_entry.h"
#include "core/device/device_locks.h"
#include "core/failure.h"
#include "core/progress_plan.h"
#include "core/versions.h" // _fmt_ver, _is_compatible_version
#include "i18n/notes.h" // _note_text

#include <QHash>
#include <QIcon>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QCloseEvent;
class QContextMenuEvent;
class QKeyEvent;
class QShowEvent;
class QComboBox;
class QLabel;
class QMouseEvent;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QThread;
class QTimer;
class QVBoxLayout;

namespace vexa {

class BootModeWorker;
class CloudSync;
class DeleteDataWorker;
class FlashWorker;
class ManifestLoader;
class StatusNotice;
class USBMonitor;

// Timings of the window's background work. The defaults are the application's; test programs
// shorten them.
struct MainWindowOptions
{
    std::chrono::milliseconds poll_interval { 1000 }; // device presence monitor
    std::optional<std::chrono::milliseconds> cloud_retry_pause; // absent: the client's own
    std::optional<std::chrono::milliseconds> cloud_image_timeout; // absent: the client's own
    std::chrono::milliseconds boot_mode_hint_time { 2000 }; // green "saved" hint
};

// Picture lookup: the images compiled into the application first, then res/images/ beside the
// executable. `_img_path` gives the unresolved second path when neither holds the file;
// `_icon_path` gives empty text then.
QString _img_path(const QString &name);
QString _icon_path();
// The application's icon: the frames of the logo up to 64 pixels (an empty icon without it).
QIcon _app_icon();
// The lookup itself, with both roots given: `packaged_root + "res/images/" + name` when it
// exists, else `app_root + "/res/images/" + name` resolved when it exists, else empty.
QString _find_image(const QString &name, const QString &packaged_root, const QString &app_root);

// The Windows application user model identifier for an application version.
QString app_user_model_id(const QString &app_version);

class MainWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr int W = 400;
    static constexpr int H = 620;
    static constexpr int IMG_W = 316;
    static constexpr int IMG_H = 134;
    static constexpr int OVERLAY_SIZE = 44;
    static constexpr std::chrono::milliseconds SPINNER_INTERVAL { 200 };

    enum class State {
        waiting,
        update_avail,
        no_net_no_cache,
        downloading,
        flashing,
        deleting,
        flash_failed,
        needs_repair, // a device whose Block 1 an interrupted write left incomplete
        access_denied, // an adapter is attached that this user may not open
    };
    enum class LastOp { upgrade, delete_data };

    // How long closing waits for the manifest loader and for the monitor.
    static constexpr std::chrono::milliseconds LOADER_CLOSE_WAIT { 3000 };
    static constexpr std::chrono::milliseconds MONITOR_CLOSE_WAIT { 2000 };

    MainWindow();
    // Builds, renders and starts the background tasks, like the constructor without arguments.
    explicit MainWindow(const MainWindowOptions &options);
    // Waits for every task: none may outlive the lock and the cloud client it borrows.
    ~MainWindow() override;

    // What the window shows, as a whole: everything its rendering reads, kept here once. Every
    // event records into it and the window renders from it; `scene()` reads it, `stage()`
    // replaces it and renders it (nothing is started or stopped). The screen renderer stages
    // every state through it, and the tests stage what a flow would take long to reach.
    struct Scene
    {
        State state = State::waiting;
        QString device_version;
        QString device_serial;
        int boot_mode = 0; // the device's boot mode (its pc_enum)
        int adapter_count = 0; // as the monitor last counted them
        // The device's Block 1 was left incomplete by an interrupted write; `repair_target` is
        // the version that upgrade was writing (empty when none is known).
        bool device_needs_repair = false;
        QString repair_target;
        // Another program holds the adapter: named here ("vexactl (pid 4242)"), nothing may be
        // written meanwhile.
        QString device_in_use_by;
        bool hid_unavailable = false; // the monitor found the system's HID layer not working
        QString access_denied_path; // an attached adapter's node that this user may not open
        FwList firmware; // the catalogue's entries, beta ones included
        bool from_cache = false;
        bool manifest_ok = false;
        bool manifest_loading = true;
        // Why the cloud's catalogue was not had, and the host, status or folder concerned.
        CatalogueFault catalogue_fault = CatalogueFault::none;
        QString catalogue_fault_detail;
        bool in_progress = false;
        bool flash_failed = false;
        LastOp last_op = LastOp::upgrade;
        progress::Phase phase = progress::Phase::download; // of the running operation
        bool beta_mode = false;
        int spinner_frame = 0;
        // The pictures, decoded in the window's first turn; before it, staging decodes them and
        // these are not taken. Null: the blue panel alone.
        QPixmap guide_picture;
        QPixmap device_picture;

        // A device is shown: one with a version, or one that needs repair (it has none to
        // trust).
        bool device_known() const { return !device_version.isEmpty() || device_needs_repair; }
        // A device is there: a known one, or one that another program holds (unread as yet).
        bool device_attached() const { return device_known() || !device_in_use_by.isEmpty(); }
    };
    const Scene &scene() const { return _scene; }
    // How a staged scene is shown: as given, or with the state derived from the rest of it as
    // after any event of a device or the catalogue (an operation running keeps its state).
    enum class Staging { as_given, derived };
    void stage(const Scene &scene, Staging how = Staging::as_given);

    // What the window shows, read-only: its state, the device it shows (version and serial,
    // empty without one) and whether a device operation is running.
    State state() const { return _scene.state; }
    const QString &device_version() const { return _scene.device_version; }
    const QString &device_serial() const { return _scene.device_serial; }
    bool in_progress() const { return _scene.in_progress; }
    // What was announced to assistive technology, oldest first (the latest ANNOUNCED_KEPT).
    const QStringList &announced() const { return _announced; }
    static constexpr qsizetype ANNOUNCED_KEPT = 64;

    // The busy overlay's frames, in turn.
    static constexpr std::array<char16_t, 4> SPINNER_FRAMES { u'◐', u'◓', u'◑', u'◒' };

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Rendering.
    void _update_ui();
    void _retranslate();
    void _update_btns();
    void _update_arrow();
    void _refresh_net_indicator();
    void _take_pictures();
    void _set_image(const QPixmap &image);
    void _tick_spinner();
    void _refresh_notes();

    // The firmware entry of the version list's current item; absent for the "---" item or an
    // empty list.
    std::optional<FwEntry> _selected_entry() const;
    // The hint line's serial line: "label.sn_prefix" and the serial in the current language,
    // empty without a serial; shown in HINT_SERIAL_STYLE.
    QString _serial_line() const;
    // The serial line, and below it how many adapters are attached when there is more than one.
    QString _device_line() const;
    static constexpr char HINT_SERIAL_STYLE[] = "color: #444444;";

    // The title bar's context menu: copy the diagnostic report, open the log folder.
    // The title bar's menu at `pos`; opened from the keyboard, with its first item active.
    void _show_title_menu(const QPoint &pos, bool from_keyboard = false);
    void _copy_diagnostic_report();

    // Title-bar dragging.
    void _tb_mouse_press(QMouseEvent *event);
    void _tb_mouse_move(QMouseEvent *event);
    void _tb_mouse_release(QMouseEvent *event);

    // Catalogue, device and language events (main_window_events.cpp).
    void _on_first_turn();
    void _start_manifest_loader();
    void _on_manifest_loaded(const vexa::FwList &entries, bool from_cache);
    void _on_manifest_failed();
    void _populate_fw_combo();
    FwList _filter_firmware_list(const FwList &entries) const;
    void _start_usb_monitor();
    void _on_device_connected(const QString &version, const QString &serial, int pc_enum);
    void _on_device_needs_repair(const QString &serial, const QString &upgrade_to);
    // For a device that needs repair after an interrupted upgrade: makes the entry that upgrade
    // was writing the list's current one, when it is listed.
    void _select_repair_target();
    void _on_device_disconnected();
    void _on_device_in_use(const QString &program, qint64 pid, const QString &serial);
    void _on_device_access_denied(const QString &path);
    // Clears what the window knows of a device (none is shown afterwards).
    void _forget_device();
    void _on_adapters_counted(int count);
    void _on_target_changed();
    void _on_lang_changed(int index);
    void _on_net_label_double_click(QMouseEvent *event);

    // Upgrade, reset and boot-mode operations (main_window_operations.cpp).
    void _on_upgrade_clicked();
    void _on_delete_clicked();
    void _on_boot_mode_changed(int index);
    void _on_boot_mode_done();
    // `logged` goes to the log, `shown` into the failure box.
    void _on_boot_mode_failed(const QString &logged, const QString &shown, int previous_index);
    void _set_progress_mode(bool indeterminate);
    void _on_flash_phase(progress::Phase phase);
    void _on_flash_progress(double p);
    void _on_flash_finished(const QString &old_version, const QString &new_version);
    void _on_delete_finished();
    void _on_flash_failed(const QString &reason, FailureKind kind);
    void _on_backup_failed(const QString &detail);

    // Everyone's access (main_window_access.cpp).
    void _ask_beta_code();
    void _start_keyboard_move();

    // The window's state; only the GUI thread touches it.
    Scene _scene;
    // Set by a repairing upgrade before its success: whether the settings came from a backup.
    std::optional<bool> _repair_restored;
    std::optional<QPoint> _drag_pos;
    DeviceLocks _device_locks; // handed to the monitor and the device tasks; never taken here

    bool _pictures_taken = false; // decoded by the first render after construction
    std::array<QString, 4> _spinner_chars;
    QTimer *_spinner_timer = nullptr;
    std::unique_ptr<CloudSync> _cloud; // absent when the cloud client could not be created

    // The background tasks: the monitor and the latest task of each kind. Every task is a child
    // of the window; a finished one deletes itself once its thread has ended, which clears its
    // reference here.
    QPointer<USBMonitor> _usb_monitor;
    QPointer<FlashWorker> _flash_worker;
    QPointer<DeleteDataWorker> _delete_worker;
    QPointer<BootModeWorker> _boot_mode_worker;
    QPointer<ManifestLoader> _manifest_loader;

    // Boot-mode writes run one at a time. `_boot_mode_writing` is the mode of the running write;
    // a change made meanwhile waits in `_boot_mode_pending` (only the latest one is kept) and is
    // written once the running write has succeeded.
    std::optional<int> _boot_mode_writing;
    std::optional<int> _boot_mode_pending;
    QTimer *_boot_mode_hint_timer = nullptr; // ends the green "saved" hint
    QString _boot_mode_normal_hint; // the hint line computed at the last saved boot mode

    // Set by the first close: the result boxes stay closed and the application ends once the
    // last device operation has ended.
    bool _closing = false;
    bool _constructed = false;
    bool _quit_requested = false;
    MainWindowOptions _options;

    // The widgets. Tests and the screen renderer find them by their object names
    // (ui/window_parts.h).
    QWidget *_title_bar = nullptr;
    QLabel *_title_label = nullptr;
    QLabel *_img_label = nullptr;
    QLabel *_overlay = nullptr;
    QLabel *_hint_label = nullptr;
    QWidget *_ver_row = nullptr;
    QLabel *_ver_current = nullptr;
    QLabel *_arrow_label = nullptr;
    QLabel *_lang_label = nullptr; // the language list's label, for assistive technology only
    QComboBox *_ver_target = nullptr;
    QWidget *_prog_row = nullptr;
    QProgressBar *_prog_bar = nullptr;
    QLabel *_prog_label = nullptr;
    QWidget *_boot_mode_row = nullptr;
    QLabel *_boot_mode_label = nullptr;
    QComboBox *_boot_mode_combo = nullptr;
    QLabel *_notes_header = nullptr;
    QTextEdit *_notes_text = nullptr;
    QPushButton *_upgrade_btn = nullptr;
    QPushButton *_delete_btn = nullptr;
    QLabel *_net_label = nullptr;
    QComboBox *_lang_combo = nullptr;
    QPushButton *_minimize_btn = nullptr;
    QPushButton *_close_btn = nullptr;

    // What was last announced to assistive technology, by source: each is said once.
    QStringList _announced;
    QHash<const QLabel *, QString> _last_announced; // by source: each text is said once
    QList<StatusNotice *> _notices; // the latest notifications, oldest first (_notify)
    static constexpr qsizetype NOTICES_KEPT = 8;
    // A list that changes only on a choice (the boot modes, the languages): moved by keys
    // without a choice yet (`browsed`), and the mark set while such a key is handled.
    struct ChoiceList
    {
        bool browsing = false;
        bool browsed = false;
    };
    ChoiceList _boot_mode_choice;
    ChoiceList _lang_choice;
    std::optional<QPoint> _move_start; // keyboard move mode: where the window was
    bool _fitting_connected = false; // the window follows a change of screen

    void _build_ui();
    void _apply_stylesheet();
    void _build_title_bar(QVBoxLayout *root);
    void _build_content(QVBoxLayout *root);
    void _build_buttons(QVBoxLayout *root);
    void _build_status_bar(QVBoxLayout *root);
    void _create_cloud();

    // Operations.
    // How an upgrade or a reset starts: which it is, its first state and phase, and whether its
    // bar starts without a percentage.
    struct OperationStart
    {
        LastOp op;
        State state;
        progress::Phase phase;
        bool indeterminate;
    };
    // Starts a device operation: the window turns busy, the monitor pauses, and the task that
    // `make_task` creates (with its own result signals connected) is watched and started.
    void _start_operation(const OperationStart &start, const std::function<QThread *()> &make_task);
    // The reports that an upgrade and a reset share: phase, progress, failure, backup failure.
    template<typename Task> void _connect_operation(Task *task);
    void _start_boot_mode_worker(int mode, int previous_index);
    void _end_boot_mode_hint();
    void _watch_device_task(QThread *task);
    void _on_device_task_ended();
    bool _device_work_outstanding() const;
    bool _boot_mode_write_outstanding() const;
    void _begin_close();
    void _finish_close();
    void _stop_background_work();

    // Access (main_window_access.cpp).
    void _build_access();
    void _render_access();
    void _announce(QLabel *source, const QString &text);
    // Presents the text to a screen reader as a notification, wherever the focus is.
    void _notify(const QString &text);
    void _announce_phase(const QString &step);
    // At the start of an operation: its phases are said afresh and the keyboard goes to the
    // progress bar (the buttons it was on are disabled).
    void _begin_progress();
    // The closed list's keys, wheel and focus for a list that changes only on a choice:
    // `chosen` is the item in force, `choose` makes a choice. True when the event was taken.
    bool _choice_list_event(QComboBox *list, ChoiceList &state, QEvent *event, int chosen,
        void (MainWindow::*choose)(int));
    // The list's `activated`: a choice, unless a browsing key moved it.
    void _choice_list_activated(
        ChoiceList &state, int index, int chosen, void (MainWindow::*choose)(int));
    int _chosen_language() const;
    void _fit_to_screen();

    // Rendering steps of `_retranslate`.
    void _render_image();
    void _render_overlay();
    void _render_hint();
    // The no-catalogue hint: what kept the catalogue away, where that is known.
    QString _catalogue_fault_text() const;
    // The mirror the catalogue comes from, as messages name it; empty: the cloud.
    QString _mirror_shown() const;
    void _render_rows();
    QString _progress_text() const;
};

// The translation key a progress phase is shown under.
const char *phase_key(progress::Phase phase);

// The state's name as the window's log records and file names spell it.
const char *state_name(MainWindow::State state);
bool is_busy(MainWindow::State state);

} // namespace vexa
