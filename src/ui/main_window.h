#pragma once
// The application's single window: a frameless 400 x 620 widget with its own title bar, the
// device picture with a busy/failure overlay, a hint line, the version row or the progress row,
// the boot-mode list, the release notes, two action buttons and a status bar.
//
// The window is driven by `_state`. Handlers record fields, then either derive the state again
// (`_update_ui`) or set it and render (`_retranslate`); rendering sets every state-dependent
// property of every widget from the fields, so it also answers a change of language.
//
// Construction, layout, style and dragging live in main_window.cpp; rendering in
// main_window_render.cpp. Tested by tests/tst_main_window.cpp on the offscreen platform.

#include "core/fw_entry.h"

#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

class QComboBox;
class QLabel;
class QMouseEvent;
class QProgressBar;
class QPushButton;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace vexa {

class CloudSync;

// Display form of a version: empty stays empty, a leading lower-case "v" is kept, anything
// else gets one.
QString _fmt_ver(const QString &version);
// True when both versions, stripped of leading "v"s, have the same first dotted component
// (compared as text).
bool _is_compatible_version(const QString &current, const QString &target);
// The release note of an entry in the current language, else in "en-US", else empty.
QString _note_text(const FwEntry &entry);

// Picture lookup: the images compiled into the application first, then res/images/ beside the
// executable. `_img_path` gives the unresolved second path when neither holds the file;
// `_icon_path` gives empty text then.
QString _img_path(const QString &name);
QString _icon_path();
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
    };
    enum class LastOp { upgrade, delete_data };

    MainWindow();
    ~MainWindow() override;

    // Rendering.
    void _update_ui();
    void _retranslate();
    void _update_btns();
    void _update_arrow();
    void _refresh_net_indicator();
    void _set_image(const QPixmap &image);
    void _tick_spinner();
    void _refresh_notes();

    // The firmware entry of the version list's current item; absent for the "---" item or an
    // empty list.
    std::optional<FwEntry> _selected_entry() const;
    bool _device_known() const { return !_device_version.isEmpty(); }

    // Title-bar dragging.
    void _tb_mouse_press(QMouseEvent *event);
    void _tb_mouse_move(QMouseEvent *event);
    void _tb_mouse_release(QMouseEvent *event);

    // List handlers.
    void _on_target_changed();
    void _on_lang_changed(int index);

    // The window's state and widgets. They are public so that the test programs and the
    // screen renderer can stage any state; only the GUI thread touches them.
    State _state = State::waiting;
    QString _device_version;
    QString _device_serial;
    int _device_pc_enum = 0;
    FwList _fw_list;
    bool _from_cache = false;
    bool _manifest_ok = false;
    bool _manifest_loading = true;
    bool _in_progress = false;
    bool _flash_failed = false;
    LastOp _last_op = LastOp::upgrade;
    bool _beta_mode_enabled = false;
    std::optional<QPoint> _drag_pos;
    std::mutex _hid_lock; // handed to the monitor and the device tasks; never taken here

    QPixmap _pix_guide;
    QPixmap _pix_vexa;
    std::array<QString, 4> _spinner_chars;
    int _spinner_frame = 0;
    QTimer *_spinner_timer = nullptr;
    std::unique_ptr<CloudSync> _cloud; // absent when the cloud client could not be created

    QWidget *_title_bar = nullptr;
    QLabel *_title_label = nullptr;
    QLabel *_img_label = nullptr;
    QLabel *_overlay = nullptr;
    QLabel *_hint_label = nullptr;
    QWidget *_ver_row = nullptr;
    QLabel *_ver_current = nullptr;
    QLabel *_arrow_label = nullptr;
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

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _build_ui();
    void _apply_stylesheet();
    void _build_title_bar(QVBoxLayout *root);
    void _build_content(QVBoxLayout *root);
    void _build_buttons(QVBoxLayout *root);
    void _build_status_bar(QVBoxLayout *root);
    void _create_cloud();

    // Rendering steps of `_retranslate`.
    void _render_image();
    void _render_overlay();
    void _render_hint();
    void _render_rows();
    QString _progress_text() const;
};

// The state's name as the window's log records and file names spell it.
const char *state_name(MainWindow::State state);
bool is_busy(MainWindow::State state);

} // namespace vexa
