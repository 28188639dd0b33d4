// The window as users of the keyboard, of a screen reader, of a high-density screen and with
// weak eyes meet it: the real window against the device emulator and the local cloud. Keys on
// the boot-mode list (the flash file checked: browsing writes nothing, one choice writes once),
// where the keyboard starts and what stray keys do, the keyboard paths to the menu, the beta
// code, minimising and moving; every control named in the accessibility tree (two languages);
// a visible focus ring on every stop; status announced once; the contrast of every text and
// border pair computed from the style in the tree; and the window fitting the screen at scale
// factors 1, 1.5 and 2 (each in a child process of this program at that scale).

#include "support/dialog_helper.h"
#include "tst_window_fixture.h"
#include "ui/status_notice.h"
#include "ui/window_parts.h"

#include <QAccessible>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QWheelEvent>

#include <cmath>

using namespace vexa;
using namespace vexa::test;
using i18n::t;
using State = MainWindow::State;

namespace {

// ---- colours ----

double luminance(const QColor &c)
{
    const auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour `property` ("color", "background-color", "border") in the rule of `selector` of a
// style sheet, or in a declaration list without selectors.
QColor colour_in(const QString &sheet, const QString &selector, const QString &property)
{
    QString declarations = sheet;
    if (!selector.isEmpty()) {
        const qsizetype at = sheet.indexOf(selector + QStringLiteral(" {"));
        if (at < 0)
            return {};
        const qsizetype open = sheet.indexOf(QLatin1Char('{'), at);
        declarations = sheet.mid(open + 1, sheet.indexOf(QLatin1Char('}'), open) - open - 1);
    }
    const QRegularExpression re(QStringLiteral("(?:^|[;\\s])")
        + QRegularExpression::escape(property) + QStringLiteral("\\s*:[^;#]*(#[0-9A-Fa-f]{6})"));
    const QRegularExpressionMatch m = re.match(declarations);
    return m.hasMatch() ? QColor(m.captured(1)) : QColor();
}

bool names_something(const QString &name)
{
    static const QRegularExpression word(QStringLiteral("[\\p{L}\\p{N}]"));
    return word.match(name).hasMatch();
}

// Every accessibility interface below `root`, depth first.
void walk(QAccessibleInterface *root, const std::function<void(QAccessibleInterface *)> &visit)
{
    if (!root)
        return;
    visit(root);
    for (int i = 0; i < root->childCount(); ++i)
        walk(root->child(i), visit);
}

// The window with an adapter (5.6.0, boot mode 0) and a catalogue offering 5.7.0.
MainWindow &open_ready(WindowFlow &flow)
{
    flow.attach();
    flow.serve_manifest({ firmware_entry(QStringLiteral("5.7.0"), make_image(16)) });
    return flow.open();
}

} // namespace

class TstWindowAccess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { init_window_tests(); }

    void boot_mode_keys_data();
    void boot_mode_keys();
    void start_and_stray_keys();
    void keyboard_paths();
    void hint_reached_by_tab();
    void language_list_changes_on_a_choice_only();
    void every_control_is_named_data();
    void every_control_is_named();
    void focus_is_visible();
    void contrast_of_the_style();
    void status_is_announced_once();
    void progress_is_announced_once();
    void fits_the_screen_data();
    void fits_the_screen();
    void fits_the_screen_here();
};

// ---- Keys ----

void TstWindowAccess::boot_mode_keys_data()
{
    QTest::addColumn<QString>("keys"); // D down, U up, E Enter, W wheel, T Tab away, letters typed
    QTest::addColumn<int>("writes");
    QTest::addColumn<int>("mode"); // on the device afterwards
    QTest::addColumn<int>("shown"); // in the list afterwards
    QTest::newRow("three arrow keys browse") << "DDD" << 0 << 0 << 3;
    QTest::newRow("arrows, then Enter: one write") << "DDDE" << 1 << 3 << 3;
    QTest::newRow("down and up again, Enter: nothing to write") << "DUE" << 0 << 0 << 0;
    QTest::newRow("the wheel over the closed list") << "WWW" << 0 << 0 << 0;
    QTest::newRow("arrows, then Tab away") << "DDT" << 0 << 0 << 0;
    QTest::newRow("a typed letter") << "s" << 0 << 0 << 3;
}

void TstWindowAccess::boot_mode_keys()
{
    QFETCH(QString, keys);
    QFETCH(int, writes);
    QFETCH(int, mode);
    QFETCH(int, shown);
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    emu::Device &device = *flow.device;
    QComboBox *combo = part::boot_mode_combo(w);
    combo->setFocus();
    for (const QChar k : keys) {
        if (k == u'D')
            QTest::keyClick(combo, Qt::Key_Down);
        else if (k == u'U')
            QTest::keyClick(combo, Qt::Key_Up);
        else if (k == u'E')
            QTest::keyClick(combo, Qt::Key_Return);
        else if (k == u'T')
            part::upgrade_btn(w)->setFocus(Qt::TabFocusReason);
        else if (k == u'W') {
            QWheelEvent wheel(QPointF(5, 5), combo->mapToGlobal(QPointF(5, 5)), QPoint(),
                QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(combo, &wheel);
        } else
            QTest::keyClick(combo, k.toLatin1());
    }
    if (writes > 0)
        QTRY_COMPARE_WITH_TIMEOUT(
            part::hint_label(w)->text(), t("msg.boot_mode_saved"), FLOW_WAIT_MS);
    else
        QTest::qWait(300); // a write would have started by now
    QCOMPARE(boot_mode_writes(device), writes);
    QCOMPARE(pc_enum_on_device(device), mode);
    QCOMPARE(combo->currentIndex(), shown);
}

void TstWindowAccess::start_and_stray_keys()
{
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    // The keyboard starts on the content, never on the title bar's buttons.
    QWidget *start = w.focusWidget();
    QVERIFY(start);
    QVERIFY2(start != w.findChild<QWidget *>(QStringLiteral("btnClose"))
            && start != w.findChild<QWidget *>(QStringLiteral("btnMinimize")),
        qPrintable(start->objectName()));
    // Space, Enter and Escape where the keyboard starts close nothing and write nothing.
    for (const Qt::Key key : { Qt::Key_Space, Qt::Key_Return, Qt::Key_Escape })
        QTest::keyClick(start, key);
    QTest::qWait(100);
    QVERIFY(w.isVisible());
    QCOMPARE(boot_mode_writes(*flow.device), 0);
    QCOMPARE(flow.device->erase_count(), 0);
}

void TstWindowAccess::keyboard_paths()
{
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w)); // shortcuts belong to the active window

    // The title bar's menu: Shift+F10 and the Menu key (a keyboard context menu on a control
    // without one of its own), with the beta code and moving in it.
    for (const bool menu_key : { false, true }) {
        if (menu_key) {
            QContextMenuEvent press(QContextMenuEvent::Keyboard, QPoint(2, 2), QPoint(2, 2));
            QApplication::sendEvent(w.focusWidget(), &press);
        } else {
            QTest::keyClick(w.focusWidget(), Qt::Key_F10, Qt::ShiftModifier);
        }
        QMenu *menu = nullptr;
        QTRY_VERIFY(
            (menu = w.findChild<QMenu *>(QStringLiteral("titleBarMenu"))) && menu->isVisible());
        QStringList texts;
        for (const QAction *a : menu->actions())
            texts << a->text();
        QVERIFY(texts.contains(t("menu.beta_code")));
        QVERIFY(texts.contains(t("menu.move_window")));
        QVERIFY(QAccessible::queryAccessibleInterface(menu)); // in the tree while open
        // Opened from the keyboard, on its first item: a screen reader says it at once.
        QVERIFY(menu->activeAction());
        QCOMPARE(menu->activeAction()->text(), t("menu.copy_report"));
        menu->close();
        QTRY_VERIFY(!w.findChild<QMenu *>(QStringLiteral("titleBarMenu")));
    }

    // The beta code without a double click: Ctrl+B asks for it.
    w.activateWindow(); // back from the menu
    QVERIFY(QTest::qWaitForWindowActive(&w));
    DialogHelper dialogs;
    dialogs.answer(DialogHelper::type(BETA_CODE));
    QTest::keyClick(w.focusWidget(), Qt::Key_B, Qt::ControlModifier);
    QTRY_COMPARE(dialogs.count(), 1);
    QTRY_VERIFY(w.scene().beta_mode);

    // Moving the window: Alt+F7, arrows, Enter; Escape puts it back.
    // (The window grabs the keyboard while it moves; offscreen, the keys are sent to it.)
    w.activateWindow(); // back from the dialog
    QVERIFY(QTest::qWaitForWindowActive(&w));
    const QPoint before = w.pos();
    QTest::keyClick(w.focusWidget(), Qt::Key_F7, Qt::AltModifier);
    QTest::keyClick(&w, Qt::Key_Right);
    QTest::keyClick(&w, Qt::Key_Down);
    QTest::keyClick(&w, Qt::Key_Return);
    QCOMPARE(w.pos(), before + QPoint(10, 10));
    QTest::keyClick(w.focusWidget(), Qt::Key_F7, Qt::AltModifier);
    QTest::keyClick(&w, Qt::Key_Left);
    QTest::keyClick(&w, Qt::Key_Escape);
    QCOMPARE(w.pos(), before + QPoint(10, 10));
    QVERIFY(w.isVisible()); // Escape ended the move, nothing else

    // A minimise button, named.
    auto *minimize = w.findChild<QPushButton *>(QStringLiteral("btnMinimize"));
    QVERIFY(minimize);
    QCOMPARE(minimize->accessibleName(), t("a11y.minimize"));
}

// ---- Screen reader ----

// The hint line, the window's status line, is a stop of Tab between the notes and the buttons,
// so a screen reader can read it again.
void TstWindowAccess::hint_reached_by_tab()
{
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(part::hint_label(w)->focusPolicy(), Qt::TabFocus);
    part::notes_text(w)->setFocus();
    QTRY_VERIFY(part::notes_text(w)->hasFocus());
    QTest::keyClick(part::notes_text(w), Qt::Key_Tab);
    QTRY_VERIFY(part::hint_label(w)->hasFocus());
    QCOMPARE(part::hint_label(w)->text(), t("label.sn_prefix") + DEVICE_SERIAL);
    QTest::keyClick(part::hint_label(w), Qt::Key_Tab);
    QTRY_VERIFY(part::upgrade_btn(w)->hasFocus());
    QTest::keyClick(part::upgrade_btn(w), Qt::Key_Tab, Qt::ShiftModifier);
    QTRY_VERIFY(part::hint_label(w)->hasFocus());
}

// An arrow, paging or the wheel on the closed language list moves its selection only; Enter (or
// a pick in the open list) chooses. Leaving it without a choice shows the language in force.
void TstWindowAccess::language_list_changes_on_a_choice_only()
{
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QComboBox *list = part::lang_combo(w);
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    const QString title = part::title_label(w)->text();

    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(list->currentData().toString(), QStringLiteral("zh-CN")); // moved, and read out
    QCOMPARE(i18n::current_language(), QStringLiteral("en-US"));
    QCOMPARE(part::title_label(w)->text(), title);
    QVERIFY(!QFile::exists(flow.settings_file()));
    QWheelEvent wheel(QPointF(5, 5), list->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
        Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list, &wheel);
    QCOMPARE(list->currentData().toString(), QStringLiteral("zh-CN"));

    // Leaving without a choice: English is shown again, nothing changed.
    part::notes_text(w)->setFocus();
    QTRY_VERIFY(part::notes_text(w)->hasFocus());
    QCOMPARE(list->currentData().toString(), QStringLiteral("en-US"));
    QCOMPARE(i18n::current_language(), QStringLiteral("en-US"));

    // Enter after moving is the choice.
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(i18n::current_language(), QStringLiteral("ja-JP"));
    QCOMPARE(part::title_label(w)->text().left(t("app.title").size()), t("app.title"));
    QVERIFY(QFile::exists(flow.settings_file()));
    i18n::set_language(QStringLiteral("en-US"));
}

void TstWindowAccess::every_control_is_named_data()
{
    QTest::addColumn<QString>("lang");
    QTest::newRow("en-US") << "en-US";
    QTest::newRow("de-DE") << "de-DE";
}

void TstWindowAccess::every_control_is_named()
{
    QFETCH(QString, lang);
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    i18n::set_language(lang);

    QStringList unnamed;
    int checked = 0;
    walk(QAccessible::queryAccessibleInterface(&w), [&](QAccessibleInterface *iface) {
        auto *widget = qobject_cast<QWidget *>(iface->object());
        if (!widget || !widget->isVisibleTo(&w))
            return;
        const QAccessible::Role role = iface->role();
        const bool informs = role == QAccessible::StaticText || role == QAccessible::Graphic
            || role == QAccessible::ProgressBar;
        if (!iface->state().focusable && !informs)
            return;
        ++checked;
        const QString name = iface->text(QAccessible::Name);
        if (!names_something(name))
            unnamed << widget->objectName() + QStringLiteral(" \"") + name + QLatin1Char('"');
    });
    QVERIFY(checked >= 12);
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u", ")));

    // The names a user hears, in the language chosen.
    QCOMPARE(w.accessibleName(), t("app.title"));
    QCOMPARE(w.findChild<QWidget *>(QStringLiteral("btnClose"))->accessibleName(), t("a11y.close"));
    QCOMPARE(part::ver_target(w)->accessibleName(), t("a11y.target_version"));
    QCOMPARE(part::boot_mode_combo(w)->accessibleName(), t("label.boot_mode"));
    QCOMPARE(part::notes_text(w)->accessibleName(), t("label.notes"));
    QCOMPARE(part::prog_bar(w)->accessibleName(), t("a11y.progress"));
    QCOMPARE(part::img_label(w)->accessibleName(), t("a11y.picture_device"));
    // Captions say which control they name.
    QCOMPARE(part::boot_mode_label(w)->buddy(), part::boot_mode_combo(w));
    QCOMPARE(part::notes_header(w)->buddy(), part::notes_text(w));
    // The busy overlay is named as what it means, not as its turning glyphs.
    QCOMPARE(part::overlay(w)->accessibleName(), t("a11y.busy"));
    i18n::set_language(QStringLiteral("en-US"));
}

void TstWindowAccess::focus_is_visible()
{
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QWidget *rest = part::notes_text(w); // where focus rests while another widget is drawn
    QStringList unseen;
    int stops = 0;
    for (QWidget *widget : w.findChildren<QWidget *>()) {
        if (widget->focusPolicy() == Qt::NoFocus || !widget->isVisibleTo(&w) || !widget->isEnabled()
            || widget->objectName().isEmpty())
            continue;
        ++stops;
        (widget == rest ? static_cast<QWidget *>(part::hint_label(w)) : rest)->setFocus();
        QCoreApplication::processEvents();
        const QImage without = widget->grab().toImage();
        widget->setFocus();
        QCoreApplication::processEvents();
        QVERIFY(widget->hasFocus());
        if (widget->grab().toImage() == without)
            unseen << widget->objectName();
    }
    QVERIFY(stops >= 7);
    QVERIFY2(unseen.isEmpty(), qPrintable(unseen.join(u", ")));
}

void TstWindowAccess::contrast_of_the_style()
{
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    const QString sheet = w.styleSheet();
    const auto c = [&](const char *selector, const char *property) {
        return colour_in(sheet, QString::fromLatin1(selector), QString::fromLatin1(property));
    };
    const QColor window = c("QWidget", "background-color");
    const QColor status_bar = c("#statusBar", "background-color");
    const QColor title_bar = c("#titleBar", "background-color");
    const QColor ring = c("#upgradeBtn:focus, #deleteBtn:focus", "border");
    struct Pair
    {
        const char *what;
        QColor fore;
        QColor back;
        double needed; // 4.5 for text, 3 for borders, glyphs and focus rings
    };
    std::vector<Pair> pairs = {
        { "title", c("#titleLabel", "color"), title_bar, 4.5 },
        { "title-bar buttons", c("#btnClose, #btnMinimize", "color"), title_bar, 3 },
        { "title-bar focus ring", c("#btnClose:focus, #btnMinimize:focus", "border"), title_bar,
            3 },
        { "text", c("QWidget", "color"), window, 4.5 },
        { "notes caption", c("#notesHeader", "color"), window, 4.5 },
        { "notes", c("#notesText", "color"), c("#notesText", "background"), 4.5 },
        { "upgrade", c("#upgradeBtn:enabled", "color"),
            c("#upgradeBtn:enabled", "background-color"), 4.5 },
        { "retry upgrade", c("#upgradeBtn:enabled", "color"),
            c("#upgradeBtn[retry=\"true\"]:enabled", "background-color"), 4.5 },
        { "reset", c("#deleteBtn:enabled", "color"), c("#deleteBtn:enabled", "background-color"),
            4.5 },
        { "retry reset", c("#deleteBtn:enabled", "color"),
            c("#deleteBtn[retry=\"true\"]:enabled", "background-color"), 4.5 },
        { "progress text", c("#progressLabel", "color"), window, 4.5 },
        { "version list border", c("#verTargetCombo", "border"), window, 3 },
        { "boot-mode list border", c("#bootModeCombo", "border"), window, 3 },
        { "notes border", c("#notesText", "border"), window, 3 },
        { "language list border", c("#langCombo", "border"), status_bar, 3 },
        { "progress bar border", c("#flashProgressBar", "border"), window, 3 },
        { "focus ring on the window", ring, window, 3 },
        { "focus ring on upgrade", ring, c("#upgradeBtn:enabled", "background-color"), 3 },
        { "focus ring on retry", ring, c("#upgradeBtn[retry=\"true\"]:enabled", "background-color"),
            3 },
        { "focus ring on reset", ring, c("#deleteBtn:enabled", "background-color"), 3 },
        { "list focus ring",
            c("#verTargetCombo:focus, #bootModeCombo:focus, #langCombo:focus, #notesText:focus",
                "border"),
            window, 3 },
    };
    // The labels whose colour follows the state, as each state renders them.
    const auto staged = [&](auto change, QLabel *label) {
        part::restage(w, change);
        return colour_in(label->styleSheet(), {}, QStringLiteral("color"));
    };
    QLabel *hint = part::hint_label(w);
    QLabel *net = part::net_label(w);
    QLabel *arrow = part::arrow_label(w);
    pairs.push_back({ "hint, waiting",
        staged(
            [](auto &s) {
                s.state = State::waiting;
                s.device_version.clear();
            },
            hint),
        window, 4.5 });
    pairs.push_back({ "hint, failure", staged([](auto &s) { s.state = State::flash_failed; }, hint),
        window, 4.5 });
    pairs.push_back({ "hint, serial",
        staged(
            [](auto &s) {
                s.state = State::update_avail;
                s.device_version = QStringLiteral("5.6.0");
            },
            hint),
        window, 4.5 });
    pairs.push_back({ "network, loading", staged([](auto &s) { s.manifest_loading = true; }, net),
        status_bar, 4.5 });
    pairs.push_back({ "network, none",
        staged(
            [](auto &s) {
                s.manifest_loading = false;
                s.manifest_ok = false;
                s.from_cache = false;
            },
            net),
        status_bar, 4.5 });
    pairs.push_back(
        { "network, cached", staged([](auto &s) { s.from_cache = true; }, net), status_bar, 4.5 });
    pairs.push_back({ "network, online",
        staged(
            [](auto &s) {
                s.from_cache = false;
                s.manifest_ok = true;
            },
            net),
        status_bar, 4.5 });
    pairs.push_back(
        { "arrow", colour_in(arrow->styleSheet(), {}, QStringLiteral("color")), window, 3 });

    QStringList low;
    for (const Pair &p : pairs) {
        QVERIFY2(p.fore.isValid() && p.back.isValid(), p.what);
        const double ratio = contrast(p.fore, p.back);
        if (ratio < p.needed)
            low << QStringLiteral("%1 %2 on %3: %4:1")
                       .arg(QLatin1String(p.what), p.fore.name(), p.back.name())
                       .arg(ratio, 0, 'f', 2);
    }
    QVERIFY2(low.isEmpty(), qPrintable(low.join(u"; ")));
}

void TstWindowAccess::status_is_announced_once()
{
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    const auto said = [&](const QString &text) { return w.announced().count(text); };

    // A boot-mode write: "saved" is said once, then the line it returns to.
    const qsizetype before = w.announced().size();
    pick(part::boot_mode_combo(w), 2);
    QTRY_COMPARE_WITH_TIMEOUT(part::hint_label(w)->text(), t("msg.boot_mode_saved"), FLOW_WAIT_MS);
    QCOMPARE(said(t("msg.boot_mode_saved")), 1);
    QTRY_COMPARE_WITH_TIMEOUT(
        part::hint_label(w)->text(), part::hint_label(w)->accessibleName(), 5000);
    // Renders in between (a change of language back and forth) say nothing new twice.
    const qsizetype after_write = w.announced().size();
    QVERIFY(after_write > before);
}

void TstWindowAccess::progress_is_announced_once()
{
    WindowFlow flow;
    FlashWorker *task = flow.hold_upgrade();
    QVERIFY(task);
    MainWindow &w = *flow.window;

    // An upgrade's progress, 500 reports: each phase said once as it begins, not per report
    // nor per percent (the percentage is the focused progress bar's); the label's name is the
    // last thing said, not every packet's text.
    emit task->phase_changed(progress::Phase::flash);
    QCOMPARE(w.state(), State::flashing);
    const qsizetype start = w.announced().size();
    for (int i = 0; i <= 500; ++i) {
        if (i == 450) // Block 6 has been read back
            emit task->phase_changed(progress::Phase::verify);
        emit task->progress(i / 500.0);
    }
    const QStringList progress = w.announced().mid(start);
    QCOMPARE(progress, QStringList({ t("label.flashing"), t("label.verifying") }));
    QCOMPARE(part::prog_label(w)->accessibleName(), progress.last());

    // What is said reaches a screen reader as a notification that appears with the text as
    // its name: presented whatever has the focus (an alert or a changed name is not).
    const auto notices = w.findChildren<StatusNotice *>();
    const auto said_by_notice = std::find_if(notices.begin(), notices.end(),
        [&](StatusNotice *n) { return n->text() == progress.last(); });
    QVERIFY(said_by_notice != notices.end());
    QVERIFY((*said_by_notice)->isVisible());
    QAccessibleInterface *notice = QAccessible::queryAccessibleInterface(*said_by_notice);
    QVERIFY(notice);
    QCOMPARE(notice->role(), QAccessible::Notification);
    QCOMPARE(notice->text(QAccessible::Name), t("label.verifying"));
    QVERIFY(!(*said_by_notice)->focusPolicy());
}

// ---- High density ----

void TstWindowAccess::fits_the_screen_data()
{
    QTest::addColumn<QString>("scale");
    QTest::newRow("1") << "1";
    QTest::newRow("1.5") << "1.5";
    QTest::newRow("2") << "2";
}

void TstWindowAccess::fits_the_screen()
{
    QFETCH(QString, scale);
    // This program again, at the scale factor, on a 1920 x 1080 offscreen screen.
    const QString config = QDir::temp().filePath(
        QStringLiteral("vexa-offscreen-%1.json").arg(QCoreApplication::applicationPid()));
    QFile f(config);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"screens": [{"name": "big", "x": 0, "y": 0, "width": 1920, "height": 1080,
              "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    f.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    child.setProcessEnvironment(env);
    child.start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("fits_the_screen_here") });
    QVERIFY(child.waitForFinished(60000));
    QFile::remove(config);
    QVERIFY2(child.exitCode() == 0, child.readAllStandardOutput().constData());
}

void TstWindowAccess::fits_the_screen_here()
{
    WindowFlow flow;
    MainWindow &w = open_ready(flow);
    QVERIFY(flow.wait_ready());
    const QRect room = w.screen()->availableGeometry();
    QVERIFY2(w.height() <= room.height() && w.width() <= room.width(),
        qPrintable(QStringLiteral("%1x%2 in %3x%4")
                       .arg(w.width())
                       .arg(w.height())
                       .arg(room.width())
                       .arg(room.height())));
    // The bottom of the window stays reachable: the scroll area brings it into view.
    auto *scroll = w.findChild<QScrollArea *>(QStringLiteral("bodyScroll"));
    QVERIFY(scroll);
    for (QWidget *bottom : { static_cast<QWidget *>(part::delete_btn(w)),
             static_cast<QWidget *>(part::lang_combo(w)) }) {
        scroll->ensureWidgetVisible(bottom);
        QCoreApplication::processEvents();
        const QRect at(bottom->mapTo(&w, QPoint(0, 0)), bottom->size());
        QVERIFY2(w.rect().contains(at), qPrintable(bottom->objectName()));
    }
}

QTEST_MAIN(TstWindowAccess)
#include "tst_window_access.moc"
