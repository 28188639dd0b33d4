// What makes the window usable by everyone: names and descriptions for assistive technology
// (in the current language), where the keyboard starts and how it reaches everything the mouse
// does (the title bar's menu, the beta code, minimising, moving the window), status changes
// announced once each, the boot-mode list that writes only on a deliberate choice, and a window
// that fits a small logical screen (high-density displays) by scrolling its content.

#include "ui/main_window.h"

#include "i18n/i18n.h"
#include "ui/status_notice.h"

#include <QAccessible>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTextEdit>
#include <QWindow>

#include <algorithm>

namespace vexa {

namespace {

using i18n::t;

// How far one arrow key moves the window in keyboard move mode (with Shift: one pixel).
constexpr int MOVE_STEP = 10;

bool is_browse_key(int key)
{
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    default:
        return false;
    }
}

} // namespace

void MainWindow::_build_access()
{
    _boot_mode_label->setBuddy(_boot_mode_combo);
    _notes_header->setBuddy(_notes_text);
    // A list tells a screen reader its current item, not its name: what the list is comes from
    // the label it is given. The version list has the arrow (named for what it points at); the
    // language list a label of its own that is never seen.
    _arrow_label->setBuddy(_ver_target);
    _lang_label = new QLabel(_lang_combo->parentWidget());
    _lang_label->setTextFormat(Qt::PlainText);
    _lang_label->hide();
    _lang_label->setBuddy(_lang_combo);
    // The boot-mode and language lists change only on a choice (_choice_list_event): browsing
    // the boot modes writes nothing, and an arrow on the closed language list does not switch
    // the whole window. (The language list is among the controls filtered below.)
    _boot_mode_combo->installEventFilter(this);
    // The hint line is the window's status line: a screen reader reaches it with Tab and is
    // told when it changes.
    // setTextInteractionFlags() sets a focus policy of its own: Tab focus is given after it.
    _hint_label->setTextInteractionFlags(Qt::TextSelectableByKeyboard);
    _hint_label->setFocusPolicy(Qt::TabFocus);

    // Tab order: the content first (the version list, or in its place the progress bar while an
    // operation runs), then the actions, the language, the title bar last; the keyboard starts
    // on the version list, never on the close button.
    const QWidget *const order[] = { _ver_target, _prog_bar, _boot_mode_combo, _notes_text,
        _hint_label, _upgrade_btn, _delete_btn, _lang_combo, _minimize_btn, _close_btn };
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(const_cast<QWidget *>(order[i - 1]), const_cast<QWidget *>(order[i]));
    _ver_target->setFocus(Qt::OtherFocusReason);

    // The title bar's menu from the keyboard, as desktops open a context menu.
    // The Menu key comes as a keyboard context menu to the focused control: the controls
    // without a menu of their own hand it to the window.
    for (QWidget *control : { static_cast<QWidget *>(_ver_target),
             static_cast<QWidget *>(_lang_combo), static_cast<QWidget *>(_upgrade_btn),
             static_cast<QWidget *>(_delete_btn), static_cast<QWidget *>(_hint_label),
             static_cast<QWidget *>(_minimize_btn), static_cast<QWidget *>(_close_btn) })
        control->installEventFilter(this);
    auto *menu = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    connect(menu, &QShortcut::activated, this,
        [this] { _show_title_menu(_title_bar->rect().center(), true); });
    auto *beta = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_B), this);
    connect(beta, &QShortcut::activated, this, &MainWindow::_ask_beta_code);
    auto *move = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_F7), this);
    connect(move, &QShortcut::activated, this, &MainWindow::_start_keyboard_move);
}

void MainWindow::_render_access()
{
    setAccessibleName(t("app.title"));
    setAccessibleDescription(t("a11y.window"));
    _title_bar->setAccessibleName(t("app.title"));
    _title_bar->setAccessibleDescription(t("a11y.menu_keys"));
    _close_btn->setAccessibleName(t("a11y.close"));
    _minimize_btn->setAccessibleName(t("a11y.minimize"));
    _img_label->setAccessibleName(
        t(_scene.device_attached() ? "a11y.picture_device" : "a11y.picture_none"));
    // The overlay's glyphs turn ten times a second: it is named once, as what it means.
    _overlay->setAccessibleName(t(_scene.flash_failed ? "a11y.failed" : "a11y.busy"));
    _ver_current->setAccessibleName(
        t("a11y.installed_version") + QStringLiteral(": ") + _ver_current->text());
    _arrow_label->setAccessibleName(t("a11y.target_version")); // the step from one to the other
    _ver_target->setAccessibleName(t("a11y.target_version"));
    _boot_mode_combo->setAccessibleName(t("label.boot_mode"));
    _boot_mode_combo->setAccessibleDescription(t("a11y.boot_mode_keys"));
    _notes_text->setAccessibleName(t("label.notes"));
    _prog_bar->setAccessibleName(t("a11y.progress"));
    _lang_combo->setAccessibleName(t("a11y.language"));
    _lang_label->setText(t("a11y.language"));
    // The network indicator's description comes with its text (_refresh_net_indicator).
}

void MainWindow::_announce(QLabel *source, const QString &text)
{
    QString &last = _last_announced[source];
    if (text.isEmpty() || text == last)
        return;
    last = text;
    // The label's name carries the text, so that its own changes (a progress label changes
    // with every packet) send nothing more; the notification is the one announcement.
    source->setAccessibleName(text);
    _notify(text);
    _announced << text;
    if (_announced.size() > ANNOUNCED_KEPT)
        _announced.removeFirst();
}

void MainWindow::_notify(const QString &text)
{
    // A notification of its own for each text: a screen reader reads the text when it comes to
    // the event, which may be after the next one has been sent (two phases a moment apart, a
    // status and the network's at once). The last few stay for it to read.
    auto *notice = new StatusNotice(this);
    notice->present(text);
    _notices.push_back(notice);
    while (_notices.size() > NOTICES_KEPT)
        delete _notices.takeFirst();
}

void MainWindow::contextMenuEvent(QContextMenuEvent *event)
{
    // The Menu key (and Shift+F10, a shortcut) on any control without a menu of its own opens
    // the title bar's menu; the mouse opens it on the title bar only.
    if (event->reason() != QContextMenuEvent::Keyboard) {
        event->ignore();
        return;
    }
    _show_title_menu(_title_bar->rect().center(), true);
}

void MainWindow::_announce_phase(const QString &step)
{
    // Each phase once, as it begins; the percentage is the progress bar's, which has the
    // keyboard while the operation runs.
    _announce(_prog_label, step);
}

void MainWindow::_begin_progress()
{
    _last_announced.remove(_prog_label);
    _prog_bar->setFocus(Qt::OtherFocusReason);
}

bool MainWindow::_choice_list_event(
    QComboBox *list, ChoiceList &state, QEvent *event, int chosen, void (MainWindow::*choose)(int))
{
    if (event->type() == QEvent::Wheel)
        return true; // a wheel passing over the closed list never changes it
    if (event->type() == QEvent::FocusOut && state.browsed
        && static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason) {
        // Left without a choice: the list shows the item in force again.
        state.browsed = false;
        const QSignalBlocker block(list);
        list->setCurrentIndex(chosen);
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && state.browsed) {
        state.browsed = false;
        (this->*choose)(list->currentIndex());
        return true;
    }
    // Arrows, paging and typed letters only move the selection; Space, F4 and Alt+Down open
    // the list, where a pick is a choice.
    const bool types = !key->text().isEmpty() && key->key() != Qt::Key_Space
        && key->key() != Qt::Key_Escape && key->key() != Qt::Key_Tab;
    if ((!is_browse_key(key->key()) && !types) || key->modifiers().testFlag(Qt::AltModifier))
        return false;
    // Moves the selection only: the list's own handling runs with the browsing mark set.
    const int before = list->currentIndex();
    state.browsing = true;
    static_cast<QObject *>(list)->event(event);
    state.browsing = false;
    // The item a closed list moves to is not said by a screen reader (it takes the list's
    // new name for a repeat): it is said here.
    if (list->currentIndex() != before)
        _notify(list->currentText());
    return true;
}

void MainWindow::_choice_list_activated(
    ChoiceList &state, int index, int chosen, void (MainWindow::*choose)(int))
{
    if (state.browsing) {
        state.browsed = index != chosen;
        return;
    }
    state.browsed = false;
    (this->*choose)(index);
}

int MainWindow::_chosen_language() const
{
    return i18n::lang_index(i18n::current_language());
}

void MainWindow::_start_keyboard_move()
{
    _move_start = pos();
    grabKeyboard();
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    if (!_move_start) {
        QWidget::keyPressEvent(event);
        return;
    }
    const int step = event->modifiers().testFlag(Qt::ShiftModifier) ? 1 : MOVE_STEP;
    switch (event->key()) {
    case Qt::Key_Left:
        move(pos() + QPoint(-step, 0));
        break;
    case Qt::Key_Right:
        move(pos() + QPoint(step, 0));
        break;
    case Qt::Key_Up:
        move(pos() + QPoint(0, -step));
        break;
    case Qt::Key_Down:
        move(pos() + QPoint(0, step));
        break;
    case Qt::Key_Escape:
        move(*_move_start); // back where it was
        [[fallthrough]];
    case Qt::Key_Return:
    case Qt::Key_Enter:
        _move_start.reset();
        releaseKeyboard();
        break;
    default:
        break;
    }
}

void MainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    _fit_to_screen();
    if (windowHandle() && !_fitting_connected) {
        _fitting_connected = true;
        connect(windowHandle(), &QWindow::screenChanged, this, &MainWindow::_fit_to_screen);
    }
    // The keyboard starts on the content: the version list, or the release notes while the
    // list has nothing to choose.
    QWidget *focused = focusWidget();
    if (!focused || focused == _close_btn || focused == _minimize_btn)
        (_ver_target->isEnabled() ? static_cast<QWidget *>(_ver_target) : _notes_text)
            ->setFocus(Qt::OtherFocusReason);
}

void MainWindow::_fit_to_screen()
{
    const QScreen *where = screen();
    if (!where)
        return;
    // The specified size, or less where the screen's logical size is smaller (a high scale
    // factor): the content then scrolls, nothing is out of reach.
    const QRect room = where->availableGeometry();
    setFixedSize(std::min(W, room.width()), std::min(H, room.height()));
}

} // namespace vexa
