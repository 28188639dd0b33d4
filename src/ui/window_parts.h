#pragma once
// The main window's widgets and tasks as the tests and the screen renderer reach them: widgets by
// the object names the window gives them, the way Qt's own tests find widgets, tasks by their
// type. Nothing here knows the window's members; a renamed or missing widget fails the lookup
// loudly.

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <stdexcept>
#include <string>

namespace vexa::part {

template<typename T> T *find(const QObject &window, const char *name)
{
    T *found = window.findChild<T *>(QString::fromLatin1(name));
    if (!found)
        throw std::logic_error(std::string("the window has no widget named ") + name);
    return found;
}

inline QWidget *title_bar(const QObject &w)
{
    return find<QWidget>(w, "titleBar");
}
inline QLabel *title_label(const QObject &w)
{
    return find<QLabel>(w, "titleLabel");
}
inline QLabel *img_label(const QObject &w)
{
    return find<QLabel>(w, "imgLabel");
}
inline QLabel *overlay(const QObject &w)
{
    return find<QLabel>(w, "overlayLabel");
}
inline QLabel *hint_label(const QObject &w)
{
    return find<QLabel>(w, "hintLabel");
}
inline QWidget *ver_row(const QObject &w)
{
    return find<QWidget>(w, "versionRow");
}
inline QLabel *ver_current(const QObject &w)
{
    return find<QLabel>(w, "verCurrentLabel");
}
inline QLabel *arrow_label(const QObject &w)
{
    return find<QLabel>(w, "arrowLabel");
}
inline QComboBox *ver_target(const QObject &w)
{
    return find<QComboBox>(w, "verTargetCombo");
}
inline QWidget *prog_row(const QObject &w)
{
    return find<QWidget>(w, "progressRow");
}
inline QProgressBar *prog_bar(const QObject &w)
{
    return find<QProgressBar>(w, "flashProgressBar");
}
inline QLabel *prog_label(const QObject &w)
{
    return find<QLabel>(w, "progressLabel");
}
inline QWidget *boot_mode_row(const QObject &w)
{
    return find<QWidget>(w, "bootModeRow");
}
inline QLabel *boot_mode_label(const QObject &w)
{
    return find<QLabel>(w, "bootModeLabel");
}
inline QComboBox *boot_mode_combo(const QObject &w)
{
    return find<QComboBox>(w, "bootModeCombo");
}
inline QLabel *notes_header(const QObject &w)
{
    return find<QLabel>(w, "notesHeader");
}
inline QTextEdit *notes_text(const QObject &w)
{
    return find<QTextEdit>(w, "notesText");
}
inline QPushButton *upgrade_btn(const QObject &w)
{
    return find<QPushButton>(w, "upgradeBtn");
}
inline QPushButton *delete_btn(const QObject &w)
{
    return find<QPushButton>(w, "deleteBtn");
}
inline QLabel *net_label(const QObject &w)
{
    return find<QLabel>(w, "netLabel");
}
inline QComboBox *lang_combo(const QObject &w)
{
    return find<QComboBox>(w, "langCombo");
}
inline QTimer *spinner_timer(const QObject &w)
{
    return find<QTimer>(w, "spinnerTimer");
}

// A background task of the window (the device monitor, the manifest loader, a device operation).
// Tasks are the window's children from their start until their thread has ended and they have
// deleted themselves: nullptr means no task of that kind is left.
template<typename Task> Task *task(const QObject &w)
{
    return w.findChild<Task *>(QString(), Qt::FindDirectChildrenOnly);
}

// Changes what a window shows: `change` edits a copy of the window's scene, which is then staged
// as given, or with its state derived (Window::Staging::derived).
template<typename Window, typename Change>
void restage(Window &w, Change change, typename Window::Staging how = Window::Staging::as_given)
{
    auto scene = w.scene();
    change(scene);
    w.stage(scene, how);
}

// Lets the window derive its state from what it shows now, as after any event.
template<typename Window> void derive(Window &w)
{
    w.stage(w.scene(), Window::Staging::derived);
}

} // namespace vexa::part
