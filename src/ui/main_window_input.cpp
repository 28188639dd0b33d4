// The window's title bar as the user handles it: its menu (diagnostic report, log folder, beta
// code, moving the window), dragging it, and the events the window watches on its children
// (the network label's double click, the keyboard's context menu, the boot-mode list's keys).

#include "ui/main_window.h"

#include "core/diagnostics.h"
#include "core/local/logging.h"
#include "i18n/i18n.h"

#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTextEdit>
#include <QUrl>

namespace vexa {

void MainWindow::_show_title_menu(const QPoint &pos, bool from_keyboard)
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("titleBarMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copy = menu->addAction(i18n::t("menu.copy_report"));
    copy->setObjectName(QStringLiteral("copyReportAction"));
    connect(copy, &QAction::triggered, this, &MainWindow::_copy_diagnostic_report);
    QAction *open = menu->addAction(i18n::t("menu.open_log_folder"));
    open->setObjectName(QStringLiteral("openLogFolderAction"));
    QAction *beta = menu->addAction(i18n::t("menu.beta_code"));
    beta->setObjectName(QStringLiteral("betaCodeAction"));
    beta->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    connect(beta, &QAction::triggered, this, &MainWindow::_ask_beta_code);
    QAction *move = menu->addAction(i18n::t("menu.move_window"));
    move->setObjectName(QStringLiteral("moveWindowAction"));
    move->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F7));
    connect(move, &QAction::triggered, this, &MainWindow::_start_keyboard_move);
    connect(open, &QAction::triggered, this, [] {
        const QString folder = logging::log_folder();
        QDir().mkpath(folder);
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            qCWarning(lcMainWindow, "cannot open the log folder %s", qUtf8Printable(folder));
    });
    menu->popup(_title_bar->mapToGlobal(pos));
    // As desktops open a menu from the keyboard: on its first item, which a screen reader says.
    if (from_keyboard)
        menu->setActiveAction(copy);
}

void MainWindow::_copy_diagnostic_report()
{
    // The adapter as the window shows it: the device is not asked again, so a running
    // operation is never held up.
    std::vector<diagnostics::Adapter> adapters;
    if (_scene.device_known())
        adapters.push_back({ _scene.device_serial, _scene.device_version, _scene.boot_mode,
            _scene.device_needs_repair });
    QGuiApplication::clipboard()->setText(diagnostics::report(adapters));
}

// ---- Title-bar dragging and the network label's double click ----

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::ContextMenu
        && static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard
        && watched != _notes_text) {
        contextMenuEvent(static_cast<QContextMenuEvent *>(event));
        return true;
    }
    if (watched == _boot_mode_combo)
        return _choice_list_event(_boot_mode_combo, _boot_mode_choice, event, _scene.boot_mode,
            &MainWindow::_on_boot_mode_changed);
    if (watched == _lang_combo)
        return _choice_list_event(
            _lang_combo, _lang_choice, event, _chosen_language(), &MainWindow::_on_lang_changed);
    if (watched == _net_label && event->type() == QEvent::MouseButtonDblClick) {
        _on_net_label_double_click(static_cast<QMouseEvent *>(event));
        return true;
    }
    if (watched == _title_bar) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            _tb_mouse_press(static_cast<QMouseEvent *>(event));
            return true;
        case QEvent::MouseMove:
            _tb_mouse_move(static_cast<QMouseEvent *>(event));
            return true;
        case QEvent::MouseButtonRelease:
            _tb_mouse_release(static_cast<QMouseEvent *>(event));
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainWindow::_tb_mouse_press(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        _drag_pos = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void MainWindow::_tb_mouse_move(QMouseEvent *event)
{
    if (_drag_pos && event->buttons() == Qt::LeftButton)
        move(event->globalPosition().toPoint() - *_drag_pos);
}

void MainWindow::_tb_mouse_release(QMouseEvent *)
{
    _drag_pos.reset();
}

} // namespace vexa
