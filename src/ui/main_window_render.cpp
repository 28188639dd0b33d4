// MainWindow rendering: the state derivation, the complete render of the current state in the
// current language, the buttons, the arrow, the network indicator, the picture and the spinner.

#include "ui/main_window.h"

#include "core/operations.h"

#include "core/cloud/cloud_sync.h"
#include "core/display_text.h"

#include "core/device/flash_map.h"
#include "core/device/vexa_device.h"
#include "core/progress_plan.h"
#include "i18n/i18n.h"
#include "version.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

namespace vexa {

using i18n::t;

namespace {

// Dynamic property that apply_look sets on a button as the string "true" or "false". Qt does not
// look at style sheet selectors again when a property changes, so a change shows only after
// repolish.
constexpr char RETRY_PROPERTY[] = "retry";

// Styles that rendering gives single widgets on top of the window's sheet.
constexpr char OVERLAY_SPINNER_STYLE[]
    = "color: #1976D2; font-size: 30px; background: transparent;";
constexpr char OVERLAY_FAILED_STYLE[] = "color: #C62828; font-size: 34px; background: transparent;";
constexpr char FAILED_MARK[] = "⚠";
constexpr char HINT_GREY_STYLE[] = "color: #555555;";
constexpr char HINT_RED_STYLE[] = "color: #C62828;";
constexpr char ARROW_ACTIVE_STYLE[] = "color: #1976D2; font-size: 15px;";
constexpr char ARROW_IDLE_STYLE[] = "color: #8D8D8D; font-size: 15px;";
constexpr char NET_LOADING_STYLE[] = "color: #6A6A6A; font-size: 12px; background: transparent;";
constexpr char NET_ERROR_STYLE[] = "color: #C62828; font-size: 12px; background: transparent;";
constexpr char NET_CACHED_STYLE[] = "color: #BB4200; font-size: 12px; background: transparent;";
constexpr char NET_ONLINE_STYLE[] = "color: #2D7931; font-size: 12px; background: transparent;";
constexpr char BETA_SUFFIX[] = "  [β]";
constexpr char BOOT_MODE_COLON[] = "：";

// What one button shows after a render: a translation key rather than finished text, so that
// apply_look translates it anew in the current language each time. _update_btns fills one for each
// of its two buttons and applies them at the end.
struct ButtonLook
{
    const char *key;
    bool enabled;
    bool retry;
};

void apply_look(QPushButton *button, const ButtonLook &look)
{
    button->setText(t(look.key));
    button->setEnabled(look.enabled);
    button->setProperty(
        RETRY_PROPERTY, look.retry ? QStringLiteral("true") : QStringLiteral("false"));
}

// Makes the style drop and compute again what it holds for the button. It has to run after
// apply_look, because it picks up the property value that is set at that moment.
void repolish(QPushButton *button)
{
    button->style()->unpolish(button);
    button->style()->polish(button);
}

} // namespace

// ---- Free helpers ----

const char *state_name(MainWindow::State state)
{
    using S = MainWindow::State;
    // There is no default label, so a compiler can warn when a new state is left out here. The
    // return below the switch covers a value outside the enumeration.
    switch (state) {
    case S::waiting:
        return "waiting";
    case S::update_avail:
        return "update_avail";
    case S::no_net_no_cache:
        return "no_net_no_cache";
    case S::downloading:
        return "downloading";
    case S::flashing:
        return "flashing";
    case S::deleting:
        return "deleting";
    case S::flash_failed:
        return "flash_failed";
    case S::needs_repair:
        return "needs_repair";
    case S::access_denied:
        return "access_denied";
    }
    return "waiting";
}

// Decides in _render_rows whether the progress row replaces the version row. It looks at the state
// alone, not at the scene's in_progress flag, so a staged scene can show a busy state without a
// running operation.
bool is_busy(MainWindow::State state)
{
    using S = MainWindow::State;
    switch (state) {
    case S::downloading:
    case S::flashing:
    case S::deleting:
        return true;
    case S::waiting:
    case S::update_avail:
    case S::no_net_no_cache:
    case S::flash_failed:
    case S::needs_repair:
    case S::access_denied:
        return false;
    }
    return false;
}

const char *phase_key(progress::Phase phase)
{
    switch (phase) {
    case progress::Phase::download:
        return "label.downloading";
    case progress::Phase::flash:
        return "label.flashing";
    case progress::Phase::verify:
        return "label.verifying";
    case progress::Phase::reset_data:
        return "label.deleting";
    }
    return "label.flashing";
}

// ---- Derivation ----

std::optional<FwEntry> MainWindow::_selected_entry() const
{
    // currentData() is an invalid QVariant when nothing is selected, and an item may carry no
    // firmware entry. Comparing the exact meta type turns both into nullopt, where value() would
    // hand back a default-constructed entry.
    const QVariant data = _ver_target->currentData();
    if (data.metaType() != QMetaType::fromType<FwEntry>())
        return std::nullopt;
    return data.value<FwEntry>();
}

// Derives the state from the recorded fields, first match wins, then renders it. A failed
// operation outranks everything, and a refused device path counts only while no device is known.
// For example, a known device that needs repair gives needs_repair even with an entry selected,
// not update_avail; the upgrade button is then enabled by _update_btns instead.
void MainWindow::_update_ui()
{
    if (_scene.in_progress)
        return; // recorded fields take effect when the operation ends
    if (_scene.flash_failed)
        _scene.state = State::flash_failed;
    else if (!_scene.device_known() && !_scene.access_denied_path.isEmpty())
        _scene.state = State::access_denied;
    else if (!_scene.device_known())
        _scene.state
            = (_scene.manifest_ok || _scene.from_cache) ? State::waiting : State::no_net_no_cache;
    else if (_scene.device_needs_repair)
        _scene.state = State::needs_repair;
    else
        _scene.state = _selected_entry() ? State::update_avail : State::waiting;
    _retranslate();
}

// ---- Rendering ----

void MainWindow::stage(const Scene &scene, Staging how)
{
    // Compared before _scene is overwritten, since afterwards both sides would be equal and the
    // version list would never be refilled.
    const bool refill = scene.firmware != _scene.firmware || scene.beta_mode != _scene.beta_mode;
    _scene = scene;
    // The frame is used as an unchecked index into _spinner_chars, so a staged value is forced
    // into range: with 8 frames, 12 becomes 7 and -1 becomes 0. The list must not be empty, or the
    // upper bound would fall below the lower one.
    _scene.spinner_frame
        = std::clamp(scene.spinner_frame, 0, static_cast<int>(_spinner_chars.size()) - 1);
    _take_pictures(); // a scene read before the first turn has none yet
    if (refill)
        _populate_fw_combo();
    else
        _select_repair_target();
    // as_given renders the state exactly as the scene carries it, even one that the other fields
    // would not lead to. derived computes the state from those fields first.
    switch (how) {
    case Staging::as_given:
        _retranslate();
        return;
    case Staging::derived:
        _update_ui();
        return;
    }
}

// Renders the whole window from _scene without deriving the state, so it can be repeated at will,
// for instance after a change of language. Callers that changed the fields go through _update_ui,
// which ends here.
void MainWindow::_retranslate()
{
    _title_label->setText(t("app.title") + QStringLiteral("  ") + QString::fromLatin1(APP_VERSION));
    _render_image();
    _render_overlay();
    _render_hint();
    _render_rows();

    // A device that another program holds is there, busy, even before it could be read.
    _ver_current->setText(_scene.device_needs_repair ? t("label.needs_repair")
            : _scene.device_known()                  ? _fmt_ver(_scene.device_version)
            : _scene.device_in_use_by.isEmpty()      ? t("label.no_device")
                                                     : t("label.busy"));

    _notes_header->setText(_scene.from_cache
            ? t("msg.cache_hint") + QLatin1Char(' ') + t("label.notes")
            : t("label.notes"));
    // Without a selected entry the notes stay as they are; emptying them is left to
    // _refresh_notes.
    if (const auto entry = _selected_entry())
        _notes_text->setPlainText(display::safe(_note_text(*entry), display::Lines::many));

    _boot_mode_label->setText(t("label.boot_mode") + QString::fromUtf8(BOOT_MODE_COLON));
    // The boot mode can be changed only on a known device whose version supports it, while neither
    // an operation of this window nor another program is using it.
    _boot_mode_combo->setEnabled(_scene.device_known() && !_scene.in_progress
        && _scene.device_in_use_by.isEmpty() && ops::boot_modes_supported(_scene.device_version));

    _update_btns();
    _update_arrow();
    _refresh_net_indicator();
    _render_access();
}

void MainWindow::_render_image()
{
    if (!_constructed)
        return; // the first picture is shown in the first turn of the event loop
    _take_pictures();
    switch (_scene.state) {
    case State::waiting:
        // A device that is there, with no firmware entry to offer (catalogue unreachable, or the
        // "---" item chosen), or held by another program, is shown as itself: the guide would
        // ask to connect it.
        _set_image(_scene.device_attached() ? _scene.device_picture : _scene.guide_picture);
        return;
    case State::no_net_no_cache:
    case State::access_denied:
        _set_image(_scene.guide_picture);
        return;
    // These states concern a particular device, so its own picture is shown. A null picture is
    // allowed: _set_image then clears the label.
    case State::update_avail:
    case State::downloading:
    case State::flashing:
    case State::deleting:
    case State::flash_failed:
    case State::needs_repair:
        _set_image(_scene.device_picture);
        return;
    }
}

void MainWindow::_render_overlay()
{
    switch (_scene.state) {
    case State::downloading:
    case State::flashing:
    case State::deleting:
        _overlay->setStyleSheet(QString::fromLatin1(OVERLAY_SPINNER_STYLE));
        // The frame comes from the scene, where _tick_spinner keeps it. A render in the middle of
        // a spin therefore repeats the current character instead of starting over.
        _overlay->setText(_spinner_chars[static_cast<std::size_t>(_scene.spinner_frame)]);
        _overlay->show();
        // A running spinner is left alone, so the spin goes on without a jump.
        if (!_spinner_timer->isActive())
            _spinner_timer->start(SPINNER_INTERVAL);
        return;
    case State::flash_failed:
        _spinner_timer->stop();
        _overlay->setStyleSheet(QString::fromLatin1(OVERLAY_FAILED_STYLE));
        _overlay->setText(QString::fromUtf8(FAILED_MARK));
        _overlay->show();
        return;
    case State::waiting:
    case State::update_avail:
    case State::no_net_no_cache:
    case State::needs_repair:
    case State::access_denied:
        // The timer is stopped as well as the overlay hidden; otherwise _tick_spinner would go on
        // writing characters into a label nobody sees.
        _spinner_timer->stop();
        _overlay->hide();
        return;
    }
}

QString MainWindow::_serial_line() const
{
    return _scene.device_serial.isEmpty() ? QString() : t("label.sn_prefix") + _scene.device_serial;
}

// Joins the serial line and the notice about several adapters, leaving out whichever is missing.
// With 3 adapters and a serial number it gives two lines, with 3 and no serial only the notice,
// and with 1 adapter just the serial line, which may be empty.
QString MainWindow::_device_line() const
{
    if (_scene.adapter_count < 2)
        return _serial_line();
    const QString many = t("msg.many_adapters",
        { { QStringLiteral("count"), QString::number(_scene.adapter_count) } });
    const QString serial = _serial_line();
    return serial.isEmpty() ? many : serial + QLatin1Char('\n') + many;
}

namespace {

// What the window says of a catalogue it could not have: the hint, the indicator, and the name
// of the value the hint shows (the host, status or folder).
struct FaultTexts
{
    const char *hint;
    const char *indicator;
    // Null when the hint takes no value; _catalogue_fault_text then translates it without
    // arguments.
    const char *value;
};

// Picks the translation keys for a fault. Cases that break out of the switch end in the offline
// texts. The detail is only tested for being empty here; _catalogue_fault_text inserts it into the
// hint.
FaultTexts fault_texts(CatalogueFault fault, const QString &detail)
{
    // The network's own absence, and whatever is not known better, keep the offline look.
    constexpr FaultTexts OFFLINE { "msg.no_network", "net.error", nullptr };
    switch (fault) {
    case CatalogueFault::none:
        break;
    case CatalogueFault::not_configured:
        return { "msg.not_configured", "net.not_configured", "path" };
    case CatalogueFault::unreachable:
        // The message names the host, so it is used only when there is one to name. An unreachable
        // cloud with an empty detail reads as having no network.
        if (!detail.isEmpty())
            return { "msg.cloud_unreachable", "net.error", "host" };
        break;
    case CatalogueFault::cloud_error:
        return { "msg.cloud_error", "net.cloud_error", "status" };
    case CatalogueFault::folder_not_writable:
        return { "msg.folder_not_writable", "net.folder_error", "path" };
    case CatalogueFault::unreadable:
        return { "msg.cloud_unreadable", "net.cloud_error", nullptr };
    case CatalogueFault::proxy_credentials:
        return { "msg.proxy_credentials", "net.proxy_error", "proxy" };
    case CatalogueFault::proxy_unreachable:
        return { "msg.proxy_unreachable", "net.proxy_error", "proxy" };
    case CatalogueFault::mirror_unreadable:
        return { "msg.mirror_unreadable", "net.mirror_error", "mirror" };
    }
    return OFFLINE;
}

} // namespace

QString MainWindow::_catalogue_fault_text() const
{
    const FaultTexts texts = fault_texts(_scene.catalogue_fault, _scene.catalogue_fault_detail);
    if (!texts.value)
        return t(texts.hint);
    // The table supplies the placeholder's name and the scene its value. The detail passes through
    // display::safe before it reaches the translated text.
    return t(texts.hint,
        { { QString::fromLatin1(texts.value), display::safe(_scene.catalogue_fault_detail) } });
}

// The mirror's display text, or an empty string when there is no cloud object or its mirror is not
// in use. _refresh_net_indicator relies on the empty string as its test for "no mirror".
QString MainWindow::_mirror_shown() const
{
    return _cloud && _cloud->mirror().in_use() ? _cloud->mirror().shown : QString();
}

void MainWindow::_render_hint()
{
    const char *style = HINT_SERIAL_STYLE;
    QString text;
    switch (_scene.state) {
    case State::waiting:
        // A device can be known in the waiting state when no firmware entry is selected. Its
        // serial line is then more useful than the request to connect one.
        if (_scene.device_known()) {
            text = _device_line();
            break;
        }
        style = _scene.hid_unavailable ? HINT_RED_STYLE : HINT_GREY_STYLE;
        text = t(_scene.hid_unavailable ? "reason.hid_unavailable" : "label.waiting");
        break;
    case State::no_net_no_cache:
        style = HINT_RED_STYLE;
        text = _catalogue_fault_text();
        break;
    case State::flash_failed:
        style = HINT_RED_STYLE;
        text = t("label.flash_failed");
        break;
    case State::needs_repair:
        style = HINT_RED_STYLE;
        text = _serial_line() + QLatin1Char('\n') + t("label.needs_repair_hint");
        break;
    case State::access_denied:
        style = HINT_RED_STYLE;
        text = t("hint.access_denied",
            { { QStringLiteral("path"), display::safe(_scene.access_denied_path) } });
        break;
    case State::update_avail:
    case State::downloading:
    case State::flashing:
    case State::deleting:
        text = _device_line();
        break;
    }
    // Runs after the switch so that it replaces whatever hint the state chose. During an operation
    // of this window it is skipped and the state's own hint remains.
    if (!_scene.device_in_use_by.isEmpty() && !_scene.in_progress) {
        style = HINT_RED_STYLE;
        text = t("label.in_use", { { QStringLiteral("program"), _scene.device_in_use_by } });
        if (!_scene.device_serial.isEmpty())
            text = _serial_line() + QLatin1Char('\n') + text;
    }
    _hint_label->setStyleSheet(QString::fromLatin1(style));
    _hint_label->setText(text);
    _announce(_hint_label, text);
}

void MainWindow::_render_rows()
{
    const bool busy = is_busy(_scene.state);
    // The keyboard leaves the progress bar, as it goes, for the version list (or the notes).
    const bool progress_focused = focusWidget() == _prog_bar;
    // Hiding a widget that has the keyboard focus makes Qt move the focus elsewhere, which is why
    // the focus was read before the rows are switched.
    _ver_row->setVisible(!busy);
    _prog_row->setVisible(busy);
    // Runs once the version row is visible again, so that the list can receive the focus. A
    // disabled list cannot take it, and the notes get it instead. The cast gives both branches of
    // the conditional one common pointer type.
    if (!busy && progress_focused)
        (_ver_target->isEnabled() ? static_cast<QWidget *>(_ver_target) : _notes_text)
            ->setFocus(Qt::OtherFocusReason);
    if (busy)
        _prog_label->setText(_progress_text());
}

QString MainWindow::_progress_text() const
{
    // A maximum of 0 puts the progress bar into Qt's indeterminate mode, where a percentage would
    // mean nothing. Otherwise a value of 42 in the flash phase gives "42%", two spaces and the
    // translated "label.flashing".
    if (_prog_bar->maximum() == 0)
        return t("label.downloading");
    return QString::number(_prog_bar->value()) + QStringLiteral("%  ") + t(phase_key(_scene.phase));
}

// Starts from a default look for each button, lets the state adjust it, and then lets a foreign
// program's hold on the device switch both off. In the waiting state the defaults stand: no
// upgrade, and a data reset only for an intact, known device.
void MainWindow::_update_btns()
{
    // The data reset needs the device's settings intact; an upgrade repairs them first.
    const bool device = _scene.device_known() && !_scene.device_needs_repair;
    ButtonLook upgrade { "btn.upgrade", false, false };
    ButtonLook remove { "btn.delete_data", device, false };
    switch (_scene.state) {
    case State::update_avail:
        upgrade.enabled = true;
        break;
    case State::needs_repair:
        // The repair is done by an upgrade, so it needs a firmware entry to write. The delete
        // button is already off, because its default excludes a device that needs repair.
        upgrade.enabled = _selected_entry().has_value();
        break;
    case State::downloading:
    case State::flashing:
        upgrade.key = "btn.upgrading";
        remove.enabled = false;
        break;
    case State::deleting:
        remove = { "btn.deleting", false, false };
        break;
    case State::flash_failed:
        // Only the operation that failed turns into a retry. The other button keeps its default:
        // after a failed upgrade the reset stays available if the device is known and intact,
        // while after a failed reset the upgrade stays disabled.
        if (_scene.last_op == LastOp::upgrade)
            upgrade = { "btn.retry_upgrade", true, true };
        else
            remove = { "btn.retry_delete", true, true };
        break;
    case State::waiting:
    case State::no_net_no_cache:
    case State::access_denied:
        break;
    }
    // Placed after the switch so that it also disables a retry button. Only the enabled flags
    // change; caption and retry mark stay.
    if (!_scene.device_in_use_by.isEmpty() && !_scene.in_progress) {
        upgrade.enabled = false; // another program writes it, or may at any moment
        remove.enabled = false;
    }
    apply_look(_upgrade_btn, upgrade);
    apply_look(_delete_btn, remove);
    repolish(_upgrade_btn);
    repolish(_delete_btn);
}

void MainWindow::_update_arrow()
{
    const auto entry = _selected_entry();
    // Any difference lights the arrow, an older target as well as a newer one. Both versions go
    // through strip_leading_v first, so whatever it removes does not count as a difference.
    // Without a selected entry or a known device the arrow stays idle.
    const bool differs = entry && _scene.device_known()
        && strip_leading_v(entry->version) != strip_leading_v(_scene.device_version);
    _arrow_label->setStyleSheet(
        QString::fromLatin1(differs ? ARROW_ACTIVE_STYLE : ARROW_IDLE_STYLE));
}

void MainWindow::_refresh_net_indicator()
{
    const QString suffix = _scene.beta_mode ? QString::fromUtf8(BETA_SUFFIX) : QString();
    const char *style = NET_ONLINE_STYLE;
    QString text;
    // Why there is no catalogue, in full (the hint says it only without a device), and which
    // mirror it comes from: the tool tip and the description.
    QString cause;
    // Loading is tested first, so an earlier error or cached copy is not reported while a new
    // answer is pending. The text stays empty in the meantime.
    if (_scene.manifest_loading) {
        style = NET_LOADING_STYLE;
    } else if (!_scene.manifest_ok && !_scene.from_cache) {
        style = NET_ERROR_STYLE;
        text = t(fault_texts(_scene.catalogue_fault, _scene.catalogue_fault_detail).indicator)
            + suffix;
        cause = _catalogue_fault_text();
    } else if (_scene.from_cache) {
        // Reached whenever the catalogue came from the cache, even if manifest_ok is set as well,
        // so cached data is not labelled as online.
        style = NET_CACHED_STYLE;
        text = t("net.cached") + suffix;
    } else {
        text = t(_mirror_shown().isEmpty() ? "net.online" : "net.mirror") + suffix;
    }
    // Which mirror the catalogue comes from, whatever became of it.
    if (const QString mirror = _mirror_shown(); !mirror.isEmpty()) {
        const QString from
            = t("net.mirror_tip", { { QStringLiteral("mirror"), display::safe(mirror) } });
        // The mirror comes first and the fault, if there is one, goes on the next line. A cached
        // or online catalogue has no fault text here, so the mirror line then stands alone.
        cause = cause.isEmpty() ? from : from + QLatin1Char('\n') + cause;
    }
    _net_label->setStyleSheet(QString::fromLatin1(style));
    _net_label->setText(text);
    // A tool tip takes text that looks like markup as markup: the cause (which may name a host
    // or carry the cloud's words) is given as plain text made into markup.
    _net_label->setToolTip(
        cause.isEmpty() ? QString() : Qt::convertFromPlainText(cause, Qt::WhiteSpaceNormal));
    _net_label->setAccessibleDescription(
        cause.isEmpty() ? t("a11y.beta_keys") : cause + QLatin1Char('\n') + t("a11y.beta_keys"));
    _announce(_net_label, text);
}

void MainWindow::_set_image(const QPixmap &image)
{
    if (image.isNull()) {
        _img_label->clear(); // the blue rounded panel of the style sheet stays
        return;
    }
    // Scale for the screen's pixel density so the picture stays sharp on high-DPI displays.
    const qreal ratio = _img_label->devicePixelRatioF();
    // The target box is in device pixels: at a ratio of 1.5 it is one and a half times IMG_W by
    // IMG_H. The aspect ratio is kept, so the picture may fill only one of the two dimensions.
    QPixmap scaled
        = image.scaled(QSize(IMG_W, IMG_H) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Tells Qt that the pixels are already dense. Without it the picture enlarged for a ratio of
    // 1.5 would also be laid out one and a half times too large.
    scaled.setDevicePixelRatio(ratio);
    _img_label->setPixmap(scaled);
}

// Advances one frame and wraps around: with 8 frames, 7 is followed by 0. It does not check the
// state, but relies on _render_overlay to run the timer only in the busy states.
void MainWindow::_tick_spinner()
{
    _scene.spinner_frame = (_scene.spinner_frame + 1) % static_cast<int>(_spinner_chars.size());
    _overlay->setText(_spinner_chars[static_cast<std::size_t>(_scene.spinner_frame)]);
}

// Shows the notes of the selected entry and, unlike _retranslate, empties the field when there is
// none, so the notes of an earlier selection do not linger.
void MainWindow::_refresh_notes()
{
    const auto entry = _selected_entry();
    _notes_text->setPlainText(
        entry ? display::safe(_note_text(*entry), display::Lines::many) : QString());
}

} // namespace vexa
