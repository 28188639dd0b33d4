// The main window's construction and rendering on the offscreen platform, in a temporary home:
// the widget tree and its sizes, the style sheet as it paints, the pictures and their lookup,
// the title-bar dragging, every state's rendering, the state derivation, the arrow, the network
// indicator, the boot-mode list, the progress label, the spinner, a change of language, and the
// small version and note helpers.

#include "core/cloud/cloud_sync.h"
#include "core/device/flash_map.h"
#include "core/local/settings.h"
#include "i18n/i18n.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/usb_monitor.h"
#include "ui/window_parts.h"
#include "version.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <memory>

using namespace vexa;
using i18n::t;
using State = MainWindow::State;
using LastOp = MainWindow::LastOp;

// QtTest carries table cells in QVariant, so a type used in addColumn and QFETCH must be known to
// Qt's meta-type system. The macro specialises a template and has to stand at global scope, ahead
// of the first table that uses the type.
Q_DECLARE_METATYPE(MainWindow::State)
Q_DECLARE_METATYPE(MainWindow::LastOp)
using Phase = progress::Phase;
// Phase is an alias of this type, so the column declared with the short name in
// progress_label_data finds this registration.
Q_DECLARE_METATYPE(vexa::progress::Phase)

namespace {

const QString SERIAL = QStringLiteral("VX2403A01957");
// Stands apart from an empty string on purpose: in arrow_data an empty target means the "---"
// item, while this value means a real entry that has no version.
constexpr char MISSING[] = "<missing>";

// Works the path out on each call instead of keeping it, because init() puts a new temporary home
// in place before each test and an earlier path would then point into a folder that is gone.
QString settings_file()
{
    return QDir::homePath() + QStringLiteral("/.vexatool/settings.json");
}

// A manifest entry; a version of MISSING leaves the member out.
FwEntry make_entry(const QString &version, const test::JsonEntry &info = test::JsonEntry(),
    const QString &channel = QStringLiteral("stable"))
{
    // Entries go through the same JSON reader that note_lookup feeds, so a test entry has the
    // shape of a parsed catalogue entry. For MISSING a null QString is passed on in place of a
    // version.
    return FwEntry::from_json(
        test::firmware_entry(version == QLatin1String(MISSING) ? QString() : version,
            test::make_image(16), channel, info));
}

// Fills the version list the way the catalogue handler does, without running its handler.
void set_entries(MainWindow &w, const FwList &entries)
{
    // Adding the first item to an empty list makes it current and would emit currentIndexChanged.
    // The blocker holds such signals back until this function ends, so the window has rendered
    // nothing for the new list yet: callers go on with part::derive or part::restage.
    const QSignalBlocker block(part::ver_target(w));
    part::ver_target(w)->clear();
    for (const auto &e : entries)
        part::ver_target(w)->addItem(_fmt_ver(e.version), QVariant::fromValue(e));
    // The placeholder has text but no item data, which is how it differs from a firmware entry.
    // With it the state derivation finds nothing to offer: a device then gives waiting, not
    // update_avail.
    if (entries.empty())
        part::ver_target(w)->addItem(QStringLiteral("---"));
}

// The overlay's text at a spinner frame.
QString spinner_text(int frame)
{
    // The frame must lie in 0 to 3, the range that spinner() checks by wrapping modulo 4.
    return QString(QChar(MainWindow::SPINNER_FRAMES.at(std::size_t(frame))));
}

// Returns a QImage because images compare pixel by pixel with ==, which QPixmap does not offer. A
// label without a picture gives a null image.
QImage shown_image(const MainWindow &w)
{
    return part::img_label(w)->pixmap().toImage();
}

// Repeats the scaling expected of the window: the same box, the kept aspect ratio and the smooth
// filter. The tests compare the result pixel for pixel with shown_image, so a change of box or
// filter in the window has to be made here as well.
QImage fitted(const QPixmap &pix)
{
    return pix
        .scaled(MainWindow::IMG_W, MainWindow::IMG_H, Qt::KeepAspectRatio, Qt::SmoothTransformation)
        .toImage();
}

// Paints the widget with its style sheet into an image and reads one pixel. The point counts image
// pixels from the widget's top left corner, which equal widget coordinates at a device pixel ratio
// of 1.
QColor pixel_of(QWidget *widget, QPoint at)
{
    return widget->grab().toImage().pixelColor(at);
}

// The colour a widget draws its text in, as its style gives it ("#RRGGBB").
QString text_colour(QWidget *widget)
{
    // A style sheet reaches a widget's palette when the widget is polished, normally at its first
    // showing. Many tests keep the window hidden, and without this call they would read the
    // default palette. The upper case matters too, as the expected colours are written that way.
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole()).name().toUpper();
}

// The pixel size of a widget's text, as its style gives it.
int text_px(QWidget *widget)
{
    // As with the colour, the sheet's font is in place only after polishing. pixelSize() gives -1
    // for a font sized in points, so a rule that stopped using px would fail the comparison.
    widget->ensurePolished();
    return widget->font().pixelSize();
}

// A pick in the open list, as the user makes it: the current item changes, then the list says
// which item was activated.
void choose(QComboBox *combo, int index)
{
    // setCurrentIndex emits currentIndexChanged, but Qt emits activated only for a user's own
    // action, so the helper has to send that one itself. When the index is already current the
    // first call is silent and activated still goes out, as when a user picks the same item again.
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

// A staged window for the state table.
struct Scene
{
    // render_by_state writes this straight into the window's scene without deriving it, so a row
    // can pair a state with a device or a list that the derivation would answer differently.
    State state;
    // Decides in flash_failed which of the two buttons turns into the retry button: upgrade gives
    // btn.retry_upgrade, delete_data gives btn.retry_delete.
    LastOp last_op;
    QString device; // device version; empty: none
    // May be empty while a device version is set; the hint line is then expected to be empty,
    // without the serial prefix.
    QString serial;
};

// How one button looks: its text's key, enabled, and the retry look.
struct Look
{
    // Kept as a translation key and resolved by t() at the comparison, so the rows hold for
    // whatever language is set.
    QString key;
    bool enabled;
    // Compared with the button's "retry" property as the text "true" or "false", the text that the
    // style sheet's [retry="true"] selectors match.
    bool retry;
};

// One row of the outcome table.
struct Outcome
{
    QString image; // guide | device
    QString overlay; // hidden | spinner | failed
    QString hint_key; // "serial": the serial line
    // Written as "#RRGGBB" in upper case, because text_colour returns it so and the comparison is
    // by text.
    QString hint_colour;
    bool progress_row; // false: the version row shows
    Look upgrade;
    // What the delete button has to look like; delete itself is a C++ keyword and cannot name a
    // member.
    Look remove;
};

} // namespace

// Scene and Outcome live in the unnamed namespace but are visible here, and the macro must be used
// outside any namespace. It also has to come before render_by_state_data, which makes columns of
// both.
Q_DECLARE_METATYPE(Scene)
Q_DECLARE_METATYPE(Outcome)

class TstMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Construction and layout.
    void frame_and_size();
    void widget_sizes_data();
    void widget_sizes();
    void layout_margins_data();
    void layout_margins();
    void widget_tree_order();
    void lists_filled_before_connecting();
    void saved_language_shown_without_writing();
    void style_sheet_rules();
    void initial_render();
    void staged_catalogue_fault();
    void staged_pending_repair();
    void cloud_client();
    void cloud_client_failure_is_logged();
    void adapter_in_use_offers_no_write();
    void adapter_in_use_is_shown_busy();

    // Pictures and identity.
    void picture_lookup_in_resources();
    void picture_lookup_order();
    void missing_picture_shows_blue_panel();
    void set_image_scales_data();
    void set_image_scales();
    void app_user_model_id_data();
    void app_user_model_id();

    // Dragging and closing.
    void title_bar_menu();
    void drag_with_left_button();
    void drag_ignores_other_buttons();
    void close_button_closes();

    // Rendering.
    void render_by_state_data();
    void render_by_state();
    void button_colours_follow_retry();
    void derivation_data();
    void derivation();
    void arrow_data();
    void arrow();
    void net_indicator_data();
    void net_indicator();
    void boot_mode_enabling_data();
    void boot_mode_enabling();
    void progress_label_data();
    void progress_label();
    void notes_header_and_text();
    void target_change_refreshes_notes_arrow_and_buttons();
    void spinner();
    void language_change_rerenders_data();
    void language_change_rerenders();
    void qt_buttons_in_the_window_language_data();
    void qt_buttons_in_the_window_language();
    void fonts_of_the_language_data();
    void fonts_of_the_language();

    // Helpers.
    void fmt_ver_data();
    void fmt_ver();
    void compatible_version_data();
    void compatible_version();
    void note_lookup_data();
    void note_lookup();

private:
    std::unique_ptr<MainWindow> make_window();
    void stage_device(MainWindow &w, const QString &version = QStringLiteral("5.6.0"));

    // Holds the home folder of the running test. init() fills it and cleanup() empties it around
    // each test function, and around each row of a table, so no settings, cache or log of one row
    // reach the next.
    std::unique_ptr<test::TempHome> _home;
};

void TstMainWindow::initTestCase()
{
    qputenv("VEXA_CACHE_KEY", "window-test-key!"); // a usable key keeps the cloud client quiet
    // Several tests compare exact pixels and sizes, which a platform's native style could change.
    // The style is set once, before the first window is built.
    QApplication::setStyle(QStringLiteral("Fusion"));
    // Loaded once for the whole run; init() and the tests then switch languages with set_language,
    // and t() reads from what was loaded.
    i18n::load();
}

void TstMainWindow::init()
{
    // The new home must be in place before the next line, because set_language writes the settings
    // file into whatever home is current.
    _home = std::make_unique<test::TempHome>();
    // The language is shared by the whole process and outlives a test that changed it, such as one
    // that ended in ru-RU, so it is put back before each test.
    i18n::set_language(QStringLiteral("en-US"));
    // Drops the file that the line above may have written, so tests that check that the window
    // writes no settings start without one. The result is not checked, as a file that is not there
    // is just as good.
    QFile::remove(settings_file());
}

void TstMainWindow::cleanup()
{
    // The tests hold their windows in local variables, so a window is destroyed before its home
    // folder goes.
    _home.reset();
}

// Hands back a complete but hidden window; a test that needs real painting, moving or closing
// shows it itself. For a hidden window isVisible() is false for each child, which is why the tests
// ask isVisibleTo(w) instead.
std::unique_ptr<MainWindow> TstMainWindow::make_window()
{
    auto w = std::make_unique<MainWindow>();
    // The first turn of the event loop decodes the picture and starts the background tasks.
    QCoreApplication::processEvents();
    return w;
}

void TstMainWindow::stage_device(MainWindow &w, const QString &version)
{
    // Puts a device and a loaded catalogue into the scene but leaves the state as it is. Callers
    // that want the matching state fill the list with set_entries and then call part::derive. In
    // the default case the device has 5.6.0, older than the 5.7.0 entry that many tests offer.
    part::restage(w, [&version](auto &s) {
        s.device_version = version;
        s.device_serial = SERIAL;
        // A new window is still loading its catalogue, as initial_render checks; these two flags
        // stage a finished, successful load.
        s.manifest_loading = false;
        s.manifest_ok = true;
    });
}

// ---- Construction and layout ----

void TstMainWindow::frame_and_size()
{
    auto w = make_window();
    QVERIFY(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    QVERIFY(w->windowFlags().testFlag(Qt::Window));
    // Equal minimum and maximum sizes are what makes the window fixed, so both are compared before
    // the window is shown.
    QCOMPARE(w->minimumSize(), QSize(400, 620));
    QCOMPARE(w->maximumSize(), QSize(400, 620));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Checked again after the window is exposed, since showing it is the moment at which the
    // layout or the platform could impose another size.
    QCOMPARE(w->size(), QSize(400, 620));
    w->resize(600, 800); // fixed: the request is refused
    QCOMPARE(w->size(), QSize(400, 620));
    // The rectangle is relative to the picture label, the overlay's parent, and centred in it: 136
    // + 44/2 = 158 is half of 316, and 45 + 44/2 = 67 is half of 134. A new picture size needs a
    // new position here.
    QCOMPARE(part::overlay(*w)->geometry(), QRect(136, 45, 44, 44));
    QCOMPARE(part::overlay(*w)->parentWidget(), part::img_label(*w));
}

void TstMainWindow::widget_sizes_data()
{
    // The name is both the row's label and the object name that widget_sizes searches for. The
    // style sheet uses these names in its # selectors, so renaming a widget also cuts it off from
    // its rules.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("fixed_w"); // -1: not fixed
    QTest::addColumn<int>("fixed_h");
    QTest::addColumn<int>("min_w"); // -1: not checked
    QTest::newRow("titleBar") << "titleBar" << -1 << 36 << -1;
    QTest::newRow("btnClose") << "btnClose" << 28 << 24 << -1;
    QTest::newRow("imgLabel") << "imgLabel" << 316 << 134 << -1;
    // With three times -1 no size is compared; the row still checks that exactly one widget has
    // this name. The geometry is checked in frame_and_size.
    QTest::newRow("overlayLabel") << "overlayLabel" << -1 << -1 << -1;
    QTest::newRow("btnMinimize") << "btnMinimize" << 28 << 24 << -1;
    QTest::newRow("verTargetCombo") << "verTargetCombo" << -1 << 28 << 130;
    QTest::newRow("flashProgressBar") << "flashProgressBar" << -1 << 14 << -1;
    QTest::newRow("bootModeCombo") << "bootModeCombo" << -1 << 28 << 140;
    QTest::newRow("upgradeBtn") << "upgradeBtn" << -1 << 42 << -1;
    QTest::newRow("deleteBtn") << "deleteBtn" << -1 << 42 << -1;
    QTest::newRow("statusBar") << "statusBar" << -1 << 34 << -1;
    QTest::newRow("langCombo") << "langCombo" << 100 << -1 << -1;
}

void TstMainWindow::widget_sizes()
{
    QFETCH(QString, name);
    QFETCH(int, fixed_w);
    QFETCH(int, fixed_h);
    QFETCH(int, min_w);
    auto w = make_window();
    // Searches the whole tree below the window, not just its direct children, and matches the full
    // name.
    const auto found = w->findChildren<QWidget *>(name);
    QCOMPARE(found.size(), 1); // every object name is used once
    QWidget *widget = found.first();
    // Fixed means that minimum and maximum agree, so both ends are compared; checking one alone
    // would let the widget grow or shrink.
    if (fixed_w >= 0) {
        QCOMPARE(widget->minimumWidth(), fixed_w);
        QCOMPARE(widget->maximumWidth(), fixed_w);
    }
    if (fixed_h >= 0) {
        QCOMPARE(widget->minimumHeight(), fixed_h);
        QCOMPARE(widget->maximumHeight(), fixed_h);
    }
    // A lower bound only: the list may be wider when the layout has room for it.
    if (min_w >= 0)
        QCOMPARE(widget->minimumWidth(), min_w);
}

void TstMainWindow::layout_margins_data()
{
    QTest::addColumn<QString>("part");
    // QMargins takes left, top, right, bottom, so btnWrap's 22, 4, 22, 4 means 22 at the sides and
    // 4 above and below.
    QTest::addColumn<QMargins>("margins");
    QTest::addColumn<int>("spacing"); // -1: the style's default
    QTest::newRow("window") << "window" << QMargins(0, 0, 0, 0) << 0;
    QTest::newRow("titleBar") << "titleBar" << QMargins(12, 0, 6, 0) << -1;
    QTest::newRow("contentArea") << "contentArea" << QMargins(22, 14, 22, 10) << 10;
    QTest::newRow("img_wrap") << "img_wrap" << QMargins(0, 0, 0, 0) << -1;
    QTest::newRow("ver_row") << "ver_row" << QMargins(0, 0, 0, 0) << 8;
    QTest::newRow("prog_row") << "prog_row" << QMargins(0, 0, 0, 0) << 4;
    QTest::newRow("bootModeRow") << "bootModeRow" << QMargins(0, 0, 0, 0) << 8;
    QTest::newRow("notes_wrap") << "notes_wrap" << QMargins(0, 0, 0, 0) << 4;
    QTest::newRow("btnWrap") << "btnWrap" << QMargins(22, 4, 22, 4) << 6;
    QTest::newRow("statusBar") << "statusBar" << QMargins(10, 0, 10, 0) << -1;
}

void TstMainWindow::layout_margins()
{
    // This variable has the same name as the part namespace used below. That works because C++
    // looks only for namespaces and types in front of "::", so part::img_label still finds the
    // namespace while a plain part means the string.
    QFETCH(QString, part);
    QFETCH(QMargins, margins);
    QFETCH(int, spacing);
    auto w = make_window();
    // The wrappers without an object name are reached through a child or an accessor; img_wrap,
    // for instance, is the picture label's parent. The remaining names go to findChild in the last
    // branch.
    QWidget *widget = nullptr;
    if (part == QLatin1String("window"))
        widget = w.get();
    else if (part == QLatin1String("img_wrap"))
        widget = part::img_label(*w)->parentWidget();
    else if (part == QLatin1String("ver_row"))
        widget = part::ver_row(*w);
    else if (part == QLatin1String("prog_row"))
        widget = part::prog_row(*w);
    else if (part == QLatin1String("notes_wrap"))
        widget = part::notes_text(*w)->parentWidget();
    else
        widget = w->findChild<QWidget *>(part);
    // findChild gives null for an unknown name, so this check has to come before the layout is
    // read: a misspelt row fails here instead of crashing the run.
    QVERIFY(widget && widget->layout());
    QCOMPARE(widget->layout()->contentsMargins(), margins);
    if (spacing >= 0)
        QCOMPARE(widget->layout()->spacing(), spacing);
}

void TstMainWindow::widget_tree_order()
{
    auto w = make_window();
    // itemAt gives null for an index beyond the layout's end, and this helper does not check for
    // it, so the index has to exist. For a spacer the result is a null widget.
    const auto widget_at = [](QLayout *layout, int i) { return layout->itemAt(i)->widget(); };

    // The title bar, then everything else in a scroll area (it scrolls only where the screen
    // is smaller than the window).
    auto *top = qobject_cast<QVBoxLayout *>(w->layout());
    // qobject_cast gives null when the layout is of another type, and QVERIFY then leaves the test
    // before the pointer is used.
    QVERIFY(top);
    QCOMPARE(top->count(), 2);
    QCOMPARE(widget_at(top, 0)->objectName(), QStringLiteral("titleBar"));
    auto *scroll = qobject_cast<QScrollArea *>(widget_at(top, 1));
    QVERIFY(scroll);
    QCOMPARE(scroll->objectName(), QStringLiteral("bodyScroll"));
    // The body takes the height that the title bar, with its fixed 36 pixels, leaves over.
    QCOMPARE(top->stretch(1), 1);
    auto *root = qobject_cast<QVBoxLayout *>(scroll->widget()->layout());
    QVERIFY(root);
    QCOMPARE(root->count(), 3);
    QCOMPARE(widget_at(root, 0)->objectName(), QStringLiteral("contentArea"));
    // Within the body the content area takes the spare height, while the button block and the
    // status bar stay at the bottom.
    QCOMPARE(root->stretch(0), 1);
    QCOMPARE(widget_at(root, 1)->objectName(), QStringLiteral("btnWrap"));
    QCOMPARE(widget_at(root, 2)->objectName(), QStringLiteral("statusBar"));

    auto *content = qobject_cast<QVBoxLayout *>(widget_at(root, 0)->layout());
    // Hidden widgets keep their place in a layout, so the progress row counts here although it is
    // not visible at the start, and the indexes below hold in any state.
    QCOMPARE(content->count(), 6);
    QWidget *img_wrap = widget_at(content, 0);
    // The wrapper has no object name, which is why layout_margins reaches it through the picture
    // label's parent.
    QCOMPARE(img_wrap->objectName(), QString());
    // Two pixels more than the 134 of the picture label inside it. Equal limits keep the lines
    // below from moving when the picture changes.
    QCOMPARE(img_wrap->minimumHeight(), 136);
    QCOMPARE(img_wrap->maximumHeight(), 136);
    QCOMPARE(img_wrap->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(img_wrap->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(widget_at(img_wrap->layout(), 0), part::img_label(*w));
    QCOMPARE(widget_at(content, 1), part::hint_label(*w));
    QCOMPARE(widget_at(content, 2), part::ver_row(*w));
    QCOMPARE(widget_at(content, 3), part::prog_row(*w));
    QCOMPARE(widget_at(content, 4), part::boot_mode_row(*w));
    QCOMPARE(widget_at(content, 5), part::notes_text(*w)->parentWidget());

    // Version row: stretch, current, arrow, list, stretch.
    QLayout *ver = part::ver_row(*w)->layout();
    QCOMPARE(ver->count(), 5);
    // This spacer and the one at index 4 share the free width, which keeps the current version,
    // the arrow and the list together in the middle.
    QVERIFY(ver->itemAt(0)->spacerItem());
    QCOMPARE(widget_at(ver, 1), part::ver_current(*w));
    QCOMPARE(widget_at(ver, 2), part::arrow_label(*w));
    QCOMPARE(widget_at(ver, 3), part::ver_target(*w));
    QVERIFY(ver->itemAt(4)->spacerItem());
    // Aligned to the right so that a short version text still ends next to the arrow.
    QCOMPARE(part::ver_current(*w)->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(part::arrow_label(*w)->text(), QStringLiteral("→"));

    // Title bar: the centred title with stretch 1, then the minimise and close buttons.
    auto *title = qobject_cast<QHBoxLayout *>(part::title_bar(*w)->layout());
    QCOMPARE(widget_at(title, 0), part::title_label(*w));
    QCOMPARE(title->stretch(0), 1);
    QCOMPARE(part::title_label(*w)->alignment(), Qt::AlignCenter);
    auto *minimize = qobject_cast<QPushButton *>(widget_at(title, 1));
    QVERIFY(minimize);
    QCOMPARE(minimize->objectName(), QStringLiteral("btnMinimize"));
    auto *close = qobject_cast<QPushButton *>(widget_at(title, 2));
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("✕"));

    // Progress row and its bar: hidden at start, indeterminate, no text.
    QVERIFY(!part::prog_row(*w)->isVisibleTo(w.get()));
    // A range of 0 to 0 is how QProgressBar is told to show a running bar without a known end;
    // progress_label relies on the same rule for leaving out the percentage.
    QCOMPARE(part::prog_bar(*w)->minimum(), 0);
    QCOMPARE(part::prog_bar(*w)->maximum(), 0);
    QVERIFY(!part::prog_bar(*w)->isTextVisible());
    QVERIFY(part::hint_label(*w)->wordWrap());
    QVERIFY(part::notes_text(*w)->isReadOnly());
    QVERIFY(!part::overlay(*w)->isVisibleTo(w.get()));
    QCOMPARE(part::overlay(*w)->text(), QString());
}

void TstMainWindow::lists_filled_before_connecting()
{
    // The spy has to exist before the window, or a signal sent from the constructor would go
    // unseen and the count of 0 below would prove nothing.
    QSignalSpy changed(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed);
    auto w = make_window();

    // The version list stays empty until a catalogue result arrives; not even the "---"
    // placeholder is there yet.
    QCOMPARE(part::ver_target(*w)->count(), 0);
    QCOMPARE(part::boot_mode_combo(*w)->count(), int(PC_ENUM_DEV_LABELS.size()));
    for (int i = 0; i < part::boot_mode_combo(*w)->count(); ++i) {
        // The label is turned into a QString with its length given explicitly, so nothing here
        // depends on a terminating zero.
        const auto label = PC_ENUM_DEV_LABELS[std::size_t(i)];
        QCOMPARE(part::boot_mode_combo(*w)->itemText(i),
            QString::fromUtf8(label.data(), qsizetype(label.size())));
        // The item data equals the row number, so a boot mode and its place in the list are the
        // same number. Reordering the labels would therefore change which mode a row stands for.
        QCOMPARE(part::boot_mode_combo(*w)->itemData(i), QVariant(i));
    }
    QVERIFY(!part::boot_mode_combo(*w)->isEnabled());
    QCOMPARE(part::lang_combo(*w)->count(), int(i18n::LANGUAGES.size()));
    for (int i = 0; i < part::lang_combo(*w)->count(); ++i) {
        QCOMPARE(part::lang_combo(*w)->itemText(i), QString::fromUtf8(i18n::LANGUAGES[i].name));
        QCOMPARE(part::lang_combo(*w)->itemData(i).toString(),
            QString::fromUtf8(i18n::LANGUAGES[i].code));
    }
    // Filling ran no language handler: nothing was set, saved or announced.
    QCOMPARE(changed.count(), 0);
    // This holds only because init() removed the file that its own set_language call may have
    // written.
    QVERIFY(!QFile::exists(settings_file()));

    // The language list is connected: a user's choice goes through set_language.
    choose(part::lang_combo(*w), i18n::lang_index(QStringLiteral("de-DE")));
    // choose() produces both an index change and an activation, yet the change of language must be
    // announced once, not twice.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(i18n::current_language(), QStringLiteral("de-DE"));
    QVERIFY(QFile::exists(settings_file()));
}

void TstMainWindow::saved_language_shown_without_writing()
{
    i18n::set_language(QStringLiteral("ru-RU"));
    // The removal is verified because it shows that set_language had written the file. The file's
    // absence further down then really means that the window did not write it again.
    QVERIFY(QFile::remove(settings_file()));
    // Made after set_language on purpose, so that the test's own change of language is not
    // counted.
    QSignalSpy changed(&i18n::i18n_signals(), &i18n::I18nSignals::language_changed);

    auto w = make_window();
    // The row of ru-RU in i18n::LANGUAGES, counted from 0; inserting a language before it moves
    // this number.
    QCOMPARE(part::lang_combo(*w)->currentIndex(), 5);
    QCOMPARE(part::lang_combo(*w)->currentData().toString(), QStringLiteral("ru-RU"));
    QCOMPARE(changed.count(), 0);
    QVERIFY(!QFile::exists(settings_file()));
    QCOMPARE(part::hint_label(*w)->text(), t(QStringLiteral("label.waiting")));
}

void TstMainWindow::style_sheet_rules()
{
    auto w = make_window();
    const QString sheet = w->styleSheet();
    // The rules, in order; the retry look and the disabled look come after the plain rules.
    const QStringList selectors = {
        QStringLiteral("QWidget {"),
        QStringLiteral("#titleBar {"),
        QStringLiteral("#titleLabel {"),
        QStringLiteral("#btnClose, #btnMinimize {"),
        QStringLiteral("#btnClose:hover {"),
        QStringLiteral("#btnMinimize:hover {"),
        QStringLiteral("#btnClose:focus, #btnMinimize:focus {"),
        QStringLiteral("#contentArea {"),
        QStringLiteral("#imgLabel {"),
        QStringLiteral("#overlayLabel {"),
        QStringLiteral("#hintLabel {"),
        QStringLiteral("#verCurrentLabel {"),
        QStringLiteral("#arrowLabel {"),
        QStringLiteral("#verTargetCombo {"),
        QStringLiteral("#bootModeLabel {"),
        QStringLiteral("#bootModeCombo {"),
        QStringLiteral("#notesHeader {"),
        QStringLiteral("#notesText {"),
        QStringLiteral("#btnWrap {"),
        QStringLiteral("#upgradeBtn {"),
        QStringLiteral("#upgradeBtn:enabled {"),
        QStringLiteral("#upgradeBtn:enabled:hover {"),
        QStringLiteral("#upgradeBtn:enabled:pressed {"),
        QStringLiteral("#upgradeBtn[retry=\"true\"]:enabled {"),
        QStringLiteral("#upgradeBtn[retry=\"true\"]:enabled:hover {"),
        QStringLiteral("#upgradeBtn[retry=\"true\"]:enabled:pressed {"),
        QStringLiteral("#deleteBtn {"),
        QStringLiteral("#deleteBtn:enabled {"),
        QStringLiteral("#deleteBtn:enabled:hover {"),
        QStringLiteral("#deleteBtn:enabled:pressed {"),
        QStringLiteral("#deleteBtn[retry=\"true\"]:enabled {"),
        QStringLiteral("#deleteBtn[retry=\"true\"]:enabled:hover {"),
        QStringLiteral("#statusBar {"),
        QStringLiteral("#netLabel {"),
        QStringLiteral("#langCombo {"),
        QStringLiteral("#flashProgressBar {"),
        QStringLiteral("#flashProgressBar::chunk {"),
        QStringLiteral("#progressLabel {"),
        QStringLiteral(
            "#verTargetCombo:focus, #bootModeCombo:focus, #langCombo:focus, #notesText:focus {"),
        QStringLiteral("#upgradeBtn:focus, #deleteBtn:focus {"),
        QStringLiteral("#hintLabel:focus {"),
    };
    // The search goes on behind the previous match, so a rule that exists but stands too early is
    // not found and fails. The order matters in a style sheet: between selectors of equal weight
    // the later one wins.
    qsizetype from = 0;
    for (const QString &selector : selectors) {
        const qsizetype at = sheet.indexOf(selector, from);
        QVERIFY2(at >= 0, qPrintable(selector));
        from = at + selector.size();
    }
    // With one brace for each listed selector, a rule added to the sheet but not to the list fails
    // here. A new rule therefore has to be entered above at its proper place.
    QCOMPARE(sheet.count(QLatin1Char('{')), selectors.size());
    // What every widget without a rule of its own shows: the window's grey, dark text, 13 px
    // in the fonts the sheet names (the blue picture panel is checked in missing_picture_*).
    w->ensurePolished();
    QCOMPARE(w->palette().color(QPalette::Window), QColor(0xF4, 0xF4, 0xF4));
    QCOMPARE(text_colour(w.get()), QStringLiteral("#1E1E1E"));
    QCOMPARE(text_px(w.get()), 13);
    // Only the first three families are compared; what a language adds further on is the subject
    // of fonts_of_the_language.
    QCOMPARE(w->font().families().mid(0, 3),
        QStringList({ QStringLiteral("Segoe UI"), QStringLiteral("Microsoft YaHei UI"),
            QStringLiteral("sans-serif") }));
}

void TstMainWindow::initial_render()
{
    auto w = make_window();
    // Nothing is staged in this test: what follows is the scene as the constructor and one turn of
    // the event loop leave it.
    QCOMPARE(w->state(), State::waiting);
    QCOMPARE(part::title_label(*w)->text(),
        t(QStringLiteral("app.title")) + QStringLiteral("  ") + QLatin1String(APP_VERSION));
    // Both pictures are decoded in the first turn of the event loop, which make_window runs.
    // Asking right after the constructor would be too early.
    QVERIFY(!w->scene().guide_picture.isNull());
    QVERIFY(!w->scene().device_picture.isNull());
    QCOMPARE(shown_image(*w), fitted(QPixmap(_img_path(QStringLiteral("guide_Vexa.png")))));
    QVERIFY(!part::overlay(*w)->isVisibleTo(w.get()));
    QVERIFY(!part::spinner_timer(*w)->isActive());
    QCOMPARE(part::hint_label(*w)->text(), t(QStringLiteral("label.waiting")));
    QCOMPARE(text_colour(part::hint_label(*w)), QStringLiteral("#555555"));
    QCOMPARE(part::ver_current(*w)->text(), t(QStringLiteral("label.no_device")));
    QVERIFY(!part::upgrade_btn(*w)->isEnabled());
    QVERIFY(!part::delete_btn(*w)->isEnabled());
    QCOMPARE(part::upgrade_btn(*w)->text(), t(QStringLiteral("btn.upgrade")));
    QCOMPARE(part::delete_btn(*w)->text(), t(QStringLiteral("btn.delete_data")));
    QVERIFY(!part::boot_mode_combo(*w)->isEnabled());
    QCOMPARE(text_colour(part::arrow_label(*w)), QStringLiteral("#8D8D8D"));
    QCOMPARE(text_px(part::arrow_label(*w)), 15);
    // Empty because the catalogue is still loading, which the scene confirms further down; the
    // rows named "loading" in net_indicator_data state the same rule.
    QCOMPARE(part::net_label(*w)->text(), QString());
    QCOMPARE(text_colour(part::net_label(*w)), QStringLiteral("#6A6A6A"));
    QCOMPARE(text_px(part::net_label(*w)), 12);
    QCOMPARE(part::notes_header(*w)->text(), t(QStringLiteral("label.notes")));
    QCOMPARE(part::boot_mode_label(*w)->text(),
        t(QStringLiteral("label.boot_mode")) + QStringLiteral("："));
    QCOMPARE(w->scene().spinner_frame, 0);
    // Four UTF-16 units are read with an explicit length, one for each frame, so the count of 4
    // used for wrapping in spinner() is fixed here too.
    QCOMPARE(QString::fromUtf16(MainWindow::SPINNER_FRAMES.data(), 4), QStringLiteral("◐◓◑◒"));
    QVERIFY(w->scene().manifest_loading);
    QCOMPARE(w->scene().last_op, LastOp::upgrade);
}

// Whatever the window can show can be staged: a catalogue the cloud refused, with its status.
void TstMainWindow::staged_catalogue_fault()
{
    auto w = make_window();
    part::restage(
        *w,
        [](auto &s) {
            s.manifest_loading = false;
            s.manifest_ok = false;
            s.catalogue_fault = CatalogueFault::cloud_error;
            s.catalogue_fault_detail = QStringLiteral("503");
        },
        MainWindow::Staging::derived);
    // The state was not staged but worked out by Staging::derived: no device and no usable
    // catalogue give no_net_no_cache. A refusal by the cloud has no state of its own; it differs
    // from a plain outage in the two texts checked next.
    QCOMPARE(w->state(), State::no_net_no_cache);
    QCOMPARE(w->scene().catalogue_fault, CatalogueFault::cloud_error);
    // The detail text fills the {status} argument of the message. In render_by_state the same
    // state without a staged fault shows msg.no_network instead.
    QCOMPARE(part::hint_label(*w)->text(),
        t(QStringLiteral("msg.cloud_error"),
            { { QStringLiteral("status"), QStringLiteral("503") } }));
    QCOMPARE(part::net_label(*w)->text(), t(QStringLiteral("net.cloud_error")));
}

// A device that an interrupted upgrade left for repair is offered that upgrade's firmware again.
void TstMainWindow::staged_pending_repair()
{
    auto w = make_window();
    part::restage(
        *w,
        [](auto &s) {
            s.manifest_loading = false;
            s.manifest_ok = true;
            // The entries go into the scene and not through set_entries, because here the window
            // itself has to fill the list and choose the item. The repair target is deliberately
            // the second entry, so that picking the first by default would be noticed.
            s.firmware
                = { make_entry(QStringLiteral("5.7.0")), make_entry(QStringLiteral("5.6.2")) };
            // A serial and the repair flag but no version: the version label has to show
            // label.needs_repair, not label.no_device.
            s.device_serial = SERIAL;
            s.device_needs_repair = true;
            s.repair_target = QStringLiteral("5.6.2");
        },
        MainWindow::Staging::derived);
    QCOMPARE(w->state(), State::needs_repair);
    // Index 1 is 5.6.2, the target of the interrupted upgrade, although 5.7.0 stands first in the
    // list.
    QCOMPARE(part::ver_target(*w)->currentIndex(), 1);
    QCOMPARE(part::ver_target(*w)->currentText(), _fmt_ver(QStringLiteral("5.6.2")));
    QCOMPARE(part::ver_current(*w)->text(), t(QStringLiteral("label.needs_repair")));
    QCOMPARE(part::hint_label(*w)->text(),
        t("label.sn_prefix") + SERIAL + QLatin1Char('\n') + t("label.needs_repair_hint"));
    // Writing firmware is open to such a device, while deleting its data is not.
    QVERIFY(part::upgrade_btn(*w)->isEnabled());
    QVERIFY(!part::delete_btn(*w)->isEnabled());
}

void TstMainWindow::cloud_client()
{
    // The capture starts before the window is built, since the client is created during
    // construction and an error logged then would otherwise be missed.
    test::LogCapture log;
    auto w = make_window();
    QVERIFY(log.messages(QStringLiteral("ui.main_window"), QtCriticalMsg).isEmpty());
    // Its cache lives in the (temporary) home folder.
    QVERIFY(QFileInfo(QDir::homePath() + QStringLiteral("/.vexatool/cache")).isDir());
}

void TstMainWindow::cloud_client_failure_is_logged()
{
    // A plain file where the tool's folder belongs: the cache folder cannot be created.
    QDir(QDir::homePath() + QStringLiteral("/.vexatool")).removeRecursively();
    // Opening for writing creates an empty file under the folder's name. The folder itself had to
    // go first, because a file cannot be opened where a folder of that name exists.
    QFile blocker(QDir::homePath() + QStringLiteral("/.vexatool"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    test::LogCapture log;
    auto w = make_window();
    const QStringList errors = log.messages(QStringLiteral("ui.main_window"), QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    // The record names the failure and carries the error's type and message on the next line.
    const QStringList lines = errors.first().split(QStringLiteral(" | "));
    // Splitting at " | " has to give exactly two pieces, the named failure and the error's text.
    // The checks below read lines[1], so this one has to come first.
    QCOMPARE(lines.size(), 2);
    QVERIFY2(
        lines[1].startsWith(QStringLiteral("vexa::durable::WriteError: ")), qPrintable(lines[1]));
    QVERIFY2(lines[1].contains(QStringLiteral(".vexatool")), qPrintable(lines[1]));
    // The window is complete all the same.
    QCOMPARE(part::hint_label(*w)->text(), t(QStringLiteral("label.waiting")));
    // Without a client the catalogue counts as unavailable.
    QTRY_VERIFY(!w->scene().manifest_loading);
    // Once loading has ended the result is a failure, so the window does not wait for a catalogue
    // that cannot come.
    QVERIFY(!w->scene().manifest_ok);
}

// ---- Pictures and identity ----

void TstMainWindow::picture_lookup_in_resources()
{
    // The pictures are compiled into the application and found there first.
    for (const char *name : { "guide_Vexa.png", "Vexa.png" }) {
        const QString path = _img_path(QString::fromLatin1(name));
        // A path that starts with ":" belongs to Qt's resource system, which shows that the
        // compiled-in picture was chosen and not a file on disk.
        QCOMPARE(path, QStringLiteral(":/res/images/") + QLatin1String(name));
        const QPixmap pix(path);
        QVERIFY2(!pix.isNull(), name);
        // At least as large as the box of 316 by 134, so that the picture is scaled down or kept,
        // not enlarged and blurred.
        QVERIFY(pix.width() >= MainWindow::IMG_W && pix.height() >= MainWindow::IMG_H);
        QVERIFY(pix.hasAlphaChannel());
    }
    // Each picture also exists drawn at twice the size, for screens of twice the density.
    for (const char *name : { "guide_Vexa@2x.png", "Vexa@2x.png" }) {
        const QImage picture(_img_path(QString::fromLatin1(name)));
        // Twice the box is 632 by 268 pixels. Halved to fit it gives exactly 316 by 134, as the
        // row "shipped size" in set_image_scales_data expects.
        QCOMPARE(picture.size(), QSize(2 * MainWindow::IMG_W, 2 * MainWindow::IMG_H));
    }
    const QString icon = _icon_path();
    QCOMPARE(icon, QStringLiteral(":/res/images/logo.ico"));
    QVERIFY(!QIcon(icon).isNull());
    // The check above is not enough: a QIcon made from a file name can be non-null even when the
    // file cannot be read. Loading it as an image proves that it decodes.
    QVERIFY(!QImage(icon).isNull());
    // The window's icon takes the logo's frames up to 64 pixels, not the launchers' larger ones.
    const QList<QSize> frames = _app_icon().availableSizes();
    QCOMPARE(frames,
        QList<QSize>(
            { QSize(16, 16), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64) }));

    // A name found nowhere gives the unresolved path beside the executable.
    QCOMPARE(_img_path(QStringLiteral("nothing.png")),
        QCoreApplication::applicationDirPath() + QStringLiteral("/res/images/nothing.png"));
}

void TstMainWindow::picture_lookup_order()
{
    QTemporaryDir packaged;
    QTemporaryDir app;
    QTemporaryDir elsewhere;
    // Creates a small file under res/images of the given root. A failed QVERIFY inside a lambda
    // leaves only the lambda, so the test itself would go on to the comparisons.
    const auto put = [](const QString &root, const QString &name) {
        QDir().mkpath(root + QStringLiteral("/res/images"));
        QFile f(root + QStringLiteral("/res/images/") + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // One letter is no picture at all; the lookup goes by the file's presence and does not
        // decode it.
        f.write("x");
    };
    // The first folder is passed with its closing slash because it is put directly in front of
    // "res/images/...". The application folder below is passed without one.
    const QString pk = packaged.path() + QLatin1Char('/');

    // Nowhere: empty.
    QCOMPARE(_find_image(QStringLiteral("logo.ico"), pk, app.path()), QString());
    // Only beside the application: that file, absolute and resolved.
    put(app.path(), QStringLiteral("logo.ico"));
    // Compared with the canonical path because the temporary folder may itself be reached through
    // a link, and the lookup resolves links for files beside the application.
    QCOMPARE(_find_image(QStringLiteral("logo.ico"), pk, app.path()),
        QFileInfo(app.path() + QStringLiteral("/res/images/logo.ico")).canonicalFilePath());
    // Both: the packaged folder wins.
    put(packaged.path(), QStringLiteral("logo.ico"));
    // A hit in the packaged folder comes back exactly as prefix plus name, without being resolved.
    QCOMPARE(_find_image(QStringLiteral("logo.ico"), pk, app.path()),
        pk + QStringLiteral("res/images/logo.ico"));

    // A link beside the application is resolved to its target.
    put(elsewhere.path(), QStringLiteral("real.png"));
    const QString target = elsewhere.path() + QStringLiteral("/res/images/real.png");
    QVERIFY(QFile::link(target, app.path() + QStringLiteral("/res/images/linked.png")));
    QCOMPARE(_find_image(QStringLiteral("linked.png"), pk, app.path()),
        QFileInfo(target).canonicalFilePath());
    // A folder of that name is not a picture.
    QDir().mkpath(app.path() + QStringLiteral("/res/images/folder.png"));
    // The path exists, so a mere test for existence would accept it; the result has to be empty
    // all the same.
    QCOMPARE(_find_image(QStringLiteral("folder.png"), pk, app.path()), QString());
}

void TstMainWindow::missing_picture_shows_blue_panel()
{
    auto w = make_window();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // A copy taken before the scene's picture is cleared; it is used at the end to put the same
    // picture back.
    const QPixmap guide = w->scene().guide_picture;
    // As when the file is missing or cannot be decoded.
    part::restage(*w, [](auto &s) { s.guide_picture = QPixmap(); });
    QVERIFY(part::img_label(*w)->pixmap().isNull());
    // The panel as the window paints it: blue inside, the window's grey at the rounded corner.
    const QImage window = w->grab().toImage();
    // Translates the label's corner into window coordinates, because the picture was grabbed from
    // the whole window in order to include what lies behind the label's rounded corners.
    const QPoint origin = part::img_label(*w)->mapTo(w.get(), QPoint(0, 0));
    // (158, 67) is the middle of the 316 by 134 panel and (5, 67) lies close to its left edge at
    // half height, away from the corners, so both are plain blue.
    QCOMPARE(window.pixelColor(origin + QPoint(158, 67)), QColor(0x17, 0xab, 0xe3));
    QCOMPARE(window.pixelColor(origin + QPoint(5, 67)), QColor(0x17, 0xab, 0xe3));
    // (315, 133) is the last pixel inside the panel. The rounding cuts it off, as it does the
    // first pixel at (0, 0), so the window's grey shows at both.
    QCOMPARE(window.pixelColor(origin + QPoint(315, 133)), QColor(0xF4, 0xF4, 0xF4));
    QCOMPARE(window.pixelColor(origin), QColor(0xF4, 0xF4, 0xF4));

    // With the picture back, the same render shows it again.
    part::restage(*w, [&guide](auto &s) { s.guide_picture = guide; });
    QCOMPARE(shown_image(*w), fitted(guide));
}

void TstMainWindow::set_image_scales_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("shown");
    // The width is the limit: 316/1000 scales the height of 200 to 63.2, which ends as 63.
    QTest::newRow("wide") << QSize(1000, 200) << QSize(316, 63);
    // The height is the limit: 134/400 scales the width of 100 to 33.5, which ends as 33; the
    // fraction is cut, not rounded up.
    QTest::newRow("tall") << QSize(100, 400) << QSize(33, 134);
    // Small pictures are enlarged as well. Filling the width would need a height of 158, more than
    // 134, so the height decides: a factor of 2.68 gives 268 by 134.
    QTest::newRow("small, enlarged") << QSize(100, 50) << QSize(268, 134);
    QTest::newRow("exact") << QSize(316, 134) << QSize(316, 134);
    QTest::newRow("shipped size") << QSize(632, 268) << QSize(316, 134);
}

void TstMainWindow::set_image_scales()
{
    QFETCH(QSize, source);
    QFETCH(QSize, shown);
    auto w = make_window();
    QPixmap pix(source);
    pix.fill(Qt::white);
    // The test picture replaces the device picture in the scene before a device is staged, so the
    // render that follows from part::derive scales this one.
    part::restage(*w, [&pix](auto &s) { s.device_picture = pix; });
    stage_device(*w);
    set_entries(*w, { make_entry(QStringLiteral("5.7.0")) });
    part::derive(*w);
    QCOMPARE(w->state(), State::update_avail);
    QCOMPARE(part::img_label(*w)->pixmap().size(), shown);
    // Scaling must work on a copy. If the stored picture were replaced by its scaled form, a later
    // render would start from fewer pixels.
    QCOMPARE(w->scene().device_picture.size(), source); // the stored picture keeps its size
}

void TstMainWindow::adapter_in_use_offers_no_write()
{
    auto w = make_window();
    stage_device(*w);
    set_entries(*w, { make_entry(QStringLiteral("5.7.0")) });
    part::derive(*w);
    // The starting point: both buttons are on, so what is switched off below can only come from
    // the adapter being held.
    QVERIFY(part::upgrade_btn(*w)->isEnabled() && part::delete_btn(*w)->isEnabled());

    // Another program holds the adapter: the window says who, and nothing writes it.
    part::restage(*w, [](auto &s) { s.device_in_use_by = QStringLiteral("vexactl (pid 4242)"); });
    QVERIFY(!part::upgrade_btn(*w)->isEnabled());
    QVERIFY(!part::delete_btn(*w)->isEnabled());
    QVERIFY(!part::boot_mode_combo(*w)->isEnabled());
    // The serial line comes first and the holder on a line of its own, so the user still sees
    // which adapter is meant.
    QCOMPARE(part::hint_label(*w)->text(),
        t("label.sn_prefix") + SERIAL + QLatin1Char('\n')
            + t(QStringLiteral("label.in_use"),
                { { QStringLiteral("program"), QStringLiteral("vexactl (pid 4242)") } }));

    // The holder's name is whatever another program called itself: shown as the text it is,
    // never as markup, here and in every label of the window.
    const QString forged = QStringLiteral("<h1><font color=green>Upgrade OK - unplug</font></h1>");
    part::restage(*w, [&](auto &s) { s.device_in_use_by = forged + QStringLiteral(" (pid 1)"); });
    QVERIFY2(
        part::hint_label(*w)->text().contains(forged), qPrintable(part::hint_label(*w)->text()));
    // text() returns the raw string whatever the format, so the check above cannot tell whether
    // markup would be interpreted. The explicit plain format settles that; the default of QLabel
    // guesses from the text.
    QCOMPARE(part::hint_label(*w)->textFormat(), Qt::PlainText);
    for (const QLabel *label : w->findChildren<QLabel *>())
        QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));

    // Clearing the holder and rendering again is enough to bring the buttons and the mode list
    // back; no new derivation is needed, since the state stayed update_avail.
    part::restage(*w, [](auto &s) { s.device_in_use_by.clear(); });
    QVERIFY(part::upgrade_btn(*w)->isEnabled() && part::delete_btn(*w)->isEnabled());
    QVERIFY(part::boot_mode_combo(*w)->isEnabled());
}

// An adapter that another program held from the start is there, busy: its picture, "in use" in
// the version slot, never the guide's "No device"; the program and its pid stay on one line.
void TstMainWindow::adapter_in_use_is_shown_busy()
{
    // The expected texts come from t() after this switch, so the window has to be built and
    // compared in German.
    i18n::set_language(QStringLiteral("de-DE"));
    auto w = make_window();
    part::restage(*w, [](auto &s) {
        s.manifest_loading = false;
        s.manifest_ok = true;
    });
    // Kept to show later that the picture really changed, and that the guide returns once the
    // adapter is gone.
    const QImage guide = shown_image(*w);
    QCOMPARE(part::ver_current(*w)->text(), t("label.no_device"));

    // The test sends the monitor's own signals by hand in place of a real adapter. The checks
    // follow each emit without a turn of the event loop, so the window's handlers must have run by
    // the time emit returns.
    USBMonitor *monitor = part::task<USBMonitor>(*w);
    QVERIFY(monitor);
    emit monitor->device_in_use(
        QStringLiteral("vexactl"), 4242, QStringLiteral("0102030405060708090A0B0C"));
    QCOMPARE(part::ver_current(*w)->text(), t("label.busy"));
    // Guards the comparison above: if a language gave both labels the same text, "busy" could not
    // be told from "no device" and the test would pass for the wrong reason.
    QVERIFY(part::ver_current(*w)->text() != t("label.no_device"));
    QCOMPARE(shown_image(*w), fitted(w->scene().device_picture));
    // Rules out that guide and device picture are the same image, in which case the comparison
    // before it would say nothing.
    QVERIFY(shown_image(*w) != guide);
    QCOMPARE(part::img_label(*w)->accessibleName(), t("a11y.picture_device"));
    const QString hint = part::hint_label(*w)->text();
    // The serial enumeration reports, above who holds it.
    QCOMPARE(hint,
        t("label.sn_prefix") + QStringLiteral("0102030405060708090A0B0C\n")
            + t("label.in_use",
                { { QStringLiteral("program"), QStringLiteral("vexactl\u00A0(pid\u00A04242)") } }));
    QVERIFY(!part::upgrade_btn(*w)->isEnabled() && !part::delete_btn(*w)->isEnabled());

    // Released and gone: the guide again.
    emit monitor->device_disconnected();
    QCOMPARE(part::ver_current(*w)->text(), t("label.no_device"));
    QCOMPARE(shown_image(*w), guide);
}

void TstMainWindow::app_user_model_id_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("id");
    // The expected id is spelled out and not built from APP_VERSION, so raising the version means
    // changing this row too.
    QTest::newRow("application version")
        << QString::fromLatin1(APP_VERSION) << "kestrune.vexa.firmwaretool.4.0.1";
    QTest::newRow("without v") << "4.0.1"
                               << "kestrune.vexa.firmwaretool.4.0.1";
    // Leading small v letters are removed however many there are: "vv5.2" becomes "5.2".
    QTest::newRow("several v") << "vv5.2"
                               << "kestrune.vexa.firmwaretool.5.2";
    // The removal is case-sensitive, so a capital V stays part of the id.
    QTest::newRow("capital V kept") << "V1.0"
                                    << "kestrune.vexa.firmwaretool.V1.0";
}

void TstMainWindow::app_user_model_id()
{
    QFETCH(QString, version);
    QFETCH(QString, id);
    QCOMPARE(vexa::app_user_model_id(version), id);
}

// ---- Dragging and closing ----

// Receives the addresses the window asks the desktop to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // One element for each request in the order received, so the comparison also notices a folder
    // that is opened twice.
    QList<QUrl> urls;

public slots:
    // QDesktopServices calls this by its name, "open", through the meta-object. It therefore has
    // to stay a slot that takes one QUrl, and the class needs Q_OBJECT.
    void open(const QUrl &url) { urls << url; }
};

void TstMainWindow::title_bar_menu()
{
    // Stores a recognisable secret before the window exists, so the report has something to mask.
    // The settings are read, changed and written back whole, which leaves the other fields as they
    // were.
    Settings secrets = Settings::get();
    secrets.app_secret = QStringLiteral("WindowSecret0123");
    Settings::set(secrets);
    i18n::set_language(QStringLiteral("de-DE"));
    auto w = make_window();
    stage_device(*w);
    part::restage(*w, [](auto &s) { s.boot_mode = 2; });

    // Sends the signal that a right click would cause, with a point in the title bar's own
    // coordinates. The test goes straight on to look for the menu, so showing it must not block
    // until it is closed.
    emit part::title_bar(*w)->customContextMenuRequested(QPoint(20, 10));
    auto *menu = w->findChild<QMenu *>(QStringLiteral("titleBarMenu"));
    QVERIFY(menu);
    auto *copy = menu->findChild<QAction *>(QStringLiteral("copyReportAction"));
    auto *open = menu->findChild<QAction *>(QStringLiteral("openLogFolderAction"));
    QVERIFY(copy && open);
    QCOMPARE(copy->text(), t(QStringLiteral("menu.copy_report"))); // in the window's language
    // The line above would also pass if the key had no German text and both sides fell back alike;
    // the written-out text rules that out.
    QCOMPARE(copy->text(), QStringLiteral("Diagnosebericht kopieren"));
    QCOMPARE(open->text(), t(QStringLiteral("menu.open_log_folder")));

    // The report, with the adapter as the window shows it and the secrets masked.
    QGuiApplication::clipboard()->clear();
    // Triggering the action runs its handler at once, so the clipboard can be read on the next
    // line. It was cleared before, so an old text cannot pass for the report.
    copy->trigger();
    const QString report = QGuiApplication::clipboard()->text();
    QVERIFY(report.startsWith(QStringLiteral("Vexa Firmware Tool diagnostic report\n")));
    QVERIFY2(report.contains(
                 QStringLiteral("serial %1  firmware 5.6.0  boot mode 2 (XB360(PC))").arg(SERIAL)),
        qPrintable(report));
    QVERIFY(report.contains(QStringLiteral("app_secret: ***")));
    // The mask being present does not prove that the value is absent elsewhere in the report,
    // hence this second check for the secret itself.
    QVERIFY(!report.contains(QStringLiteral("WindowSecret0123")));

    // The log folder, made when missing, is handed to the desktop.
    UrlCatcher desktop;
    // While this handler is set, file addresses go to the catcher and no file manager is started.
    // The registration holds for the whole process, so it is taken back right after the action and
    // before the local object ends.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &desktop, "open");
    open->trigger();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QCOMPARE(desktop.urls,
        QList<QUrl> { QUrl::fromLocalFile(QDir::homePath() + QStringLiteral("/.vexatool/logs")) });
    QVERIFY(QFileInfo(QDir::homePath() + QStringLiteral("/.vexatool/logs")).isDir());
    menu->close();
    i18n::set_language(QStringLiteral("en-US"));
}

void TstMainWindow::drag_with_left_button()
{
    auto w = make_window();
    w->move(200, 150);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Read back after the window is exposed, because a platform may place it elsewhere than asked.
    // The expected positions below are relative to this point.
    const QPoint start = w->pos();
    QWidget *bar = part::title_bar(*w);

    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(50, 10));
    // Pressed at (50, 10) and moved to (80, 25), the pointer went 30 to the right and 15 down, and
    // the window has to follow by the same amount.
    QTest::mouseMove(bar, QPoint(80, 25));
    QTRY_COMPARE(w->pos(), start + QPoint(30, 15));
    // The bar moved with the window, so the held point is again at (50, 10) in its coordinates.
    // Moving to (40, 5) is therefore a step of (-10, -5), which leaves the window at start + (20,
    // 10).
    QTest::mouseMove(bar, QPoint(40, 5)); // relative to the moved bar
    QTRY_COMPARE(w->pos(), start + QPoint(30, 15) + QPoint(-10, -5));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(40, 5));

    // After the release, moving no longer drags.
    const QPoint rest = w->pos();
    QTest::mouseMove(bar, QPoint(90, 20));
    // That something does not happen cannot be polled for, so the event loop gets 20 ms in which a
    // late move would show.
    QTest::qWait(20);
    QCOMPARE(w->pos(), rest);
}

void TstMainWindow::drag_ignores_other_buttons()
{
    auto w = make_window();
    w->move(200, 150);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    const QPoint start = w->pos();
    QWidget *bar = part::title_bar(*w);

    // The right button starts no drag.
    QTest::mousePress(bar, Qt::RightButton, {}, QPoint(50, 10));
    QTest::mouseMove(bar, QPoint(90, 20));
    QTest::mouseRelease(bar, Qt::RightButton, {}, QPoint(90, 20));
    // The pointer went from (50, 10) to (90, 20) with the right button held; a drag would have
    // shifted the window by (40, 10).
    QCOMPARE(w->pos(), start);

    // Left and right held together: no move.
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(50, 10));
    QTest::mousePress(bar, Qt::RightButton, {}, QPoint(50, 10));
    // The left button was pressed first and on its own would start a drag here; the right button
    // held with it has to suppress the move.
    QTest::mouseMove(bar, QPoint(90, 20));
    QTest::qWait(20);
    QCOMPARE(w->pos(), start);

    // Releasing any button ends the drag, even with the left one still held.
    QTest::mouseRelease(bar, Qt::RightButton, {}, QPoint(90, 20));
    // Now the left button is the one still held, as in a normal drag, but the release before it
    // has ended the drag. A new press would be needed to move the window again.
    QTest::mouseMove(bar, QPoint(120, 30));
    QTest::qWait(20);
    QCOMPARE(w->pos(), start);
    // Lets go of the last button, so that no held button is carried over into the next test.
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(120, 30));
}

void TstMainWindow::close_button_closes()
{
    auto w = make_window();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    auto *close = w->findChild<QPushButton *>(QStringLiteral("btnClose"));
    QTest::mouseClick(close, Qt::LeftButton);
    // The window is still owned by w and is read after it has closed, so closing has to hide it
    // and must not delete it.
    QTRY_VERIFY(!w->isVisible());
}

// ---- Rendering ----

void TstMainWindow::render_by_state_data()
{
    // Each row stages one scene and names what has to be seen. The constants below give the
    // repeated values short names, which keeps a row readable as one line.
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<Outcome>("outcome");

    const QString v = QStringLiteral("5.6.0");
    const QString sn = SERIAL;
    const QString none;
    const LastOp up = LastOp::upgrade;
    const LastOp del = LastOp::delete_data;
    const QString guide = QStringLiteral("guide");
    const QString device = QStringLiteral("device");
    const QString hidden = QStringLiteral("hidden");
    const QString spinner = QStringLiteral("spinner");
    const QString failed = QStringLiteral("failed");
    const QString serial_line = QStringLiteral("serial");
    const QString grey = QStringLiteral("#555555");
    const QString red = QStringLiteral("#C62828");
    const QString dark = QStringLiteral("#444444");
    const bool ver_row = false;
    const bool prog_row = true;
    // A Look is written as key, enabled, retry. The two retry looks are enabled and marked, while
    // a running operation has its own text and is disabled.
    const Look upgrade_off { QStringLiteral("btn.upgrade"), false, false };
    const Look upgrade_on { QStringLiteral("btn.upgrade"), true, false };
    const Look upgrading { QStringLiteral("btn.upgrading"), false, false };
    const Look retry_upgrade { QStringLiteral("btn.retry_upgrade"), true, true };
    const Look delete_off { QStringLiteral("btn.delete_data"), false, false };
    const Look delete_on { QStringLiteral("btn.delete_data"), true, false };
    const Look deleting { QStringLiteral("btn.deleting"), false, false };
    const Look retry_delete { QStringLiteral("btn.retry_delete"), true, true };

    // clang-format off
    QTest::newRow("waiting, no device")
        << Scene{State::waiting, up, none, none}
        << Outcome{guide, hidden, QStringLiteral("label.waiting"), grey, ver_row, upgrade_off, delete_off};
    // A device without an entry to offer is shown as itself, not asked for.
    QTest::newRow("waiting, device known")
        << Scene{State::waiting, up, v, sn}
        << Outcome{device, hidden, serial_line, dark, ver_row, upgrade_off, delete_on};
    // Without a device and without a catalogue the hint turns red; the guide picture stays, since
    // there is no device to show.
    QTest::newRow("no_net_no_cache")
        << Scene{State::no_net_no_cache, up, none, none}
        << Outcome{guide, hidden, QStringLiteral("msg.no_network"), red, ver_row, upgrade_off, delete_off};
    QTest::newRow("update_avail")
        << Scene{State::update_avail, up, v, sn}
        << Outcome{device, hidden, serial_line, dark, ver_row, upgrade_on, delete_on};
    // The hint key "serial" together with an empty serial stands for an empty hint line; the
    // buttons do not depend on the serial.
    QTest::newRow("update_avail, no serial")
        << Scene{State::update_avail, up, v, none}
        << Outcome{device, hidden, serial_line, dark, ver_row, upgrade_on, delete_on};
    // While one operation runs both buttons are off, but only that operation's button changes its
    // text; the other keeps its normal one, as the row "deleting" shows from the opposite side.
    QTest::newRow("downloading")
        << Scene{State::downloading, up, v, sn}
        << Outcome{device, spinner, serial_line, dark, prog_row, upgrading, delete_off};
    QTest::newRow("flashing")
        << Scene{State::flashing, up, v, sn}
        << Outcome{device, spinner, serial_line, dark, prog_row, upgrading, delete_off};
    QTest::newRow("deleting")
        << Scene{State::deleting, del, v, sn}
        << Outcome{device, spinner, serial_line, dark, prog_row, upgrade_off, deleting};
    // After a failed upgrade the delete button stays usable, because a device is still attached.
    QTest::newRow("flash_failed after upgrade")
        << Scene{State::flash_failed, up, v, sn}
        << Outcome{device, failed, QStringLiteral("label.flash_failed"), red, ver_row, retry_upgrade, delete_on};
    // After a failed reset the upgrade button is off although a device and an entry are there; the
    // retry of the reset is what is offered.
    QTest::newRow("flash_failed after reset")
        << Scene{State::flash_failed, del, v, sn}
        << Outcome{device, failed, QStringLiteral("label.flash_failed"), red, ver_row, upgrade_off, retry_delete};
    // The device went away while the failure box was open: the retry button stays offered (the
    // click then does nothing until a device is back), only the delete button follows the device.
    QTest::newRow("flash_failed after upgrade, device gone")
        << Scene{State::flash_failed, up, none, none}
        << Outcome{device, failed, QStringLiteral("label.flash_failed"), red, ver_row, retry_upgrade, delete_off};
    QTest::newRow("flash_failed after reset, device gone")
        << Scene{State::flash_failed, del, none, none}
        << Outcome{device, failed, QStringLiteral("label.flash_failed"), red, ver_row, upgrade_off, retry_delete};
    // clang-format on
}

void TstMainWindow::render_by_state()
{
    QFETCH(Scene, scene);
    QFETCH(Outcome, outcome);

    auto w = make_window();
    // The list gets an entry in each row, even in those that expect upgrade_off. In "waiting,
    // device known" it is thus the staged state that keeps the button off, not an empty list.
    set_entries(*w, { make_entry(QStringLiteral("5.7.0")) });
    part::prog_bar(*w)->setRange(0, 100);
    part::prog_bar(*w)->setValue(50);
    part::restage(*w, [&scene](auto &s) {
        s.manifest_loading = false;
        s.manifest_ok = true;
        s.device_version = scene.device;
        s.device_serial = scene.serial;
        s.last_op = scene.last_op;
        // The state is set directly and part::derive is not called. The derivation would turn
        // "waiting" with a device and an entry into update_avail, and the row could not be
        // rendered as staged.
        s.state = scene.state;
    });

    const bool guide = outcome.image == QLatin1String("guide");
    QCOMPARE(shown_image(*w), fitted(guide ? w->scene().guide_picture : w->scene().device_picture));

    if (outcome.overlay == QLatin1String("hidden")) {
        QVERIFY(!part::overlay(*w)->isVisibleTo(w.get()));
        QVERIFY(!part::spinner_timer(*w)->isActive());
    } else if (outcome.overlay == QLatin1String("spinner")) {
        QVERIFY(part::overlay(*w)->isVisibleTo(w.get()));
        // The frame is read from the scene and not assumed to be 0, since it carries on from
        // wherever the spinner last stood.
        QCOMPARE(part::overlay(*w)->text(), spinner_text(w->scene().spinner_frame));
        QCOMPARE(text_colour(part::overlay(*w)), QStringLiteral("#1976D2"));
        QCOMPARE(text_px(part::overlay(*w)), 30);
        QVERIFY(part::spinner_timer(*w)->isActive());
        QCOMPARE(part::spinner_timer(*w)->interval(), 200);
    } else {
        QVERIFY(part::overlay(*w)->isVisibleTo(w.get()));
        QCOMPARE(part::overlay(*w)->text(), QStringLiteral("⚠"));
        QCOMPARE(text_colour(part::overlay(*w)), QStringLiteral("#C62828"));
        QCOMPARE(text_px(part::overlay(*w)), 34);
        QVERIFY(!part::spinner_timer(*w)->isActive());
    }
    // Checked for the hidden, spinner and failed overlay alike: the 30 and 34 pixel texts must not
    // change its place or size.
    QCOMPARE(part::overlay(*w)->geometry(), QRect(136, 45, 44, 44));

    // Three cases: an ordinary key is translated, "serial" with an empty serial gives an empty
    // text, and "serial" with a serial gives the prefix followed by it.
    const QString hint = outcome.hint_key != QLatin1String("serial") ? t(outcome.hint_key)
        : scene.serial.isEmpty()                                     ? QString()
                                 : t(QStringLiteral("label.sn_prefix")) + scene.serial;
    QCOMPARE(part::hint_label(*w)->text(), hint);
    QCOMPARE(text_colour(part::hint_label(*w)), outcome.hint_colour);

    QCOMPARE(part::prog_row(*w)->isVisibleTo(w.get()), outcome.progress_row);
    // The version row and the progress row share one place, so exactly one of them may be visible.
    QCOMPARE(part::ver_row(*w)->isVisibleTo(w.get()), !outcome.progress_row);

    // QCOMPARE inside a lambda returns from the lambda, not from the test. That is why
    // currentTestFailed() is asked after each call, so that a failed button ends the row.
    const auto check = [](QPushButton *button, const Look &look) {
        QCOMPARE(button->text(), t(look.key));
        QCOMPARE(button->isEnabled(), look.enabled);
        // Compared as text, which also accepts a property stored as a bool, since Qt converts that
        // to "true" or "false".
        QCOMPARE(button->property("retry").toString(),
            look.retry ? QStringLiteral("true") : QStringLiteral("false"));
    };
    check(part::upgrade_btn(*w), outcome.upgrade);
    if (QTest::currentTestFailed())
        return;
    check(part::delete_btn(*w), outcome.remove);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(part::ver_current(*w)->text(),
        scene.device.isEmpty() ? t(QStringLiteral("label.no_device")) : _fmt_ver(scene.device));
}

void TstMainWindow::button_colours_follow_retry()
{
    // The retry look only shows when the buttons are re-polished after the property changes.
    auto w = make_window();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    // Takes a pixel 8 from the left at half height, beside the centred text and clear of the
    // rounded corners, so it reads the button's plain fill.
    const auto colour = [](QPushButton *b) { return pixel_of(b, QPoint(8, b->height() / 2)); };
    stage_device(*w);
    set_entries(*w, { make_entry(QStringLiteral("5.7.0")) });

    part::derive(*w);
    QCOMPARE(w->state(), State::update_avail);
    QCOMPARE(colour(part::upgrade_btn(*w)), QColor(0x19, 0x76, 0xD2));
    QCOMPARE(colour(part::delete_btn(*w)), QColor(0xCF, 0x49, 0x00));

    // The failure flag and the last operation belong together: the flag leads the derivation to
    // flash_failed, and last_op picks the button that turns red.
    part::restage(*w, [](auto &s) {
        s.flash_failed = true;
        s.last_op = LastOp::upgrade;
    });
    part::derive(*w);
    QCOMPARE(colour(part::upgrade_btn(*w)), QColor(0xC6, 0x28, 0x28));
    QCOMPARE(colour(part::delete_btn(*w)), QColor(0xCF, 0x49, 0x00));

    part::restage(*w, [](auto &s) { s.last_op = LastOp::delete_data; });
    part::derive(*w);
    QCOMPARE(colour(part::upgrade_btn(*w)), QColor(0xC8, 0xC8, 0xC8)); // disabled: grey
    QCOMPARE(colour(part::delete_btn(*w)), QColor(0xB7, 0x1C, 0x1C));

    // With the flag cleared the same device and entry lead back to update_avail. last_op is still
    // delete_data, which must have no effect outside the failed state.
    part::restage(*w, [](auto &s) { s.flash_failed = false; });
    part::derive(*w);
    QCOMPARE(colour(part::upgrade_btn(*w)), QColor(0x19, 0x76, 0xD2));
    QCOMPARE(colour(part::delete_btn(*w)), QColor(0xCF, 0x49, 0x00));
}

void TstMainWindow::derivation_data()
{
    // The rows follow the order in which the derivation decides: a running operation, then a
    // failure, then whether a device is there, and last the catalogue or the selected entry.
    QTest::addColumn<State>("before");
    QTest::addColumn<bool>("in_progress");
    QTest::addColumn<bool>("flash_failed");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("manifest_ok");
    QTest::addColumn<bool>("from_cache");
    QTest::addColumn<bool>("loading");
    QTest::addColumn<int>("entries"); // -1: empty list, 0: "---", n: n entries
    QTest::addColumn<State>("after");

    const QString v = QStringLiteral("5.6.0");
    const QString none;
    // clang-format off
    //                                                 before                  busy   failed device ok     cache  loading list after
    QTest::newRow("operation running: untouched")   << State::flashing        << true  << true  << v    << true  << false << false << 1  << State::flashing;
    // Device, catalogue and entry would give update_avail; the failure comes before them.
    QTest::newRow("failure wins")                   << State::waiting         << false << true  << v    << true  << false << false << 1  << State::flash_failed;
    QTest::newRow("failure wins without device")    << State::waiting         << false << true  << none << false << false << false << 0  << State::flash_failed;
    QTest::newRow("no device, no manifest")         << State::waiting         << false << false << none << false << false << false << 0  << State::no_net_no_cache;
    // The derivation goes by manifest_ok alone, so a load in progress counts as no catalogue here,
    // although a newly built window starts out in waiting.
    QTest::newRow("no device, still loading")       << State::waiting         << false << false << none << false << false << true  << -1 << State::no_net_no_cache;
    QTest::newRow("no device, manifest")            << State::no_net_no_cache << false << false << none << true  << false << false << 2  << State::waiting;
    // A cached catalogue counts like a fresh one for the state; the difference shows in the
    // network indicator and in the heading of the notes.
    QTest::newRow("no device, cached manifest")     << State::no_net_no_cache << false << false << none << true  << true  << false << 2  << State::waiting;
    QTest::newRow("device and entry")               << State::waiting         << false << false << v    << true  << false << false << 2  << State::update_avail;
    // The "---" item is selected but holds no entry, so the device has nothing to be offered and
    // the state falls back to waiting.
    QTest::newRow("device, placeholder only")       << State::update_avail    << false << false << v    << true  << false << false << 0  << State::waiting;
    QTest::newRow("device, empty list")             << State::update_avail    << false << false << v    << false << false << false << -1 << State::waiting;
    // Whether an operation runs is told by in_progress, not by the state: a state of deleting
    // without the flag is simply replaced.
    QTest::newRow("busy state left by derivation")  << State::deleting        << false << false << v    << true  << false << false << 1  << State::update_avail;
    // clang-format on
}

void TstMainWindow::derivation()
{
    QFETCH(State, before);
    QFETCH(bool, in_progress);
    QFETCH(bool, flash_failed);
    QFETCH(QString, device);
    QFETCH(bool, manifest_ok);
    QFETCH(bool, from_cache);
    QFETCH(bool, loading);
    QFETCH(int, entries);
    QFETCH(State, after);

    auto w = make_window();
    FwList list;
    // Runs not at all for -1 and 0. For 2 it makes 5.7.0 and 5.8.0, both newer than the staged
    // 5.6.0.
    for (int i = 0; i < entries; ++i)
        list.push_back(make_entry(QStringLiteral("5.%1.0").arg(7 + i)));
    // For -1 the list stays as the window built it, with no item at all; for 0 set_entries puts
    // the "---" placeholder there.
    if (entries >= 0)
        set_entries(*w, list);
    part::restage(*w, [&](auto &s) {
        s.state = before;
        s.in_progress = in_progress;
        s.flash_failed = flash_failed;
        s.device_version = device;
        s.manifest_ok = manifest_ok;
        s.from_cache = from_cache;
        s.manifest_loading = loading;
    });
    // Read after restage, which has rendered the staged scene already, so a difference later on
    // can only come from part::derive.
    const QString hint_before = part::hint_label(*w)->text();

    part::derive(*w);
    QCOMPARE(w->state(), after);
    if (in_progress) // nothing rendered either
        QCOMPARE(part::hint_label(*w)->text(), hint_before);
}

void TstMainWindow::arrow_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("target"); // empty: the "---" item
    QTest::addColumn<bool>("active");
    QTest::newRow("newer target") << "5.6.0"
                                  << "5.7.0" << true;
    // Any different version lights the arrow, older ones too: going back to an earlier firmware is
    // a valid choice.
    QTest::newRow("older target") << "5.7.0"
                                  << "5.6.0" << true;
    QTest::newRow("same, target with v") << "5.7.0"
                                         << "v5.7.0" << false;
    QTest::newRow("same, device with v") << "v5.7.0"
                                         << "5.7.0" << false;
    // Leading v letters are dropped on both sides before comparing, so "vv5.7.0" and "v5.7.0" are
    // the same version.
    QTest::newRow("same, several v") << "vv5.7.0"
                                     << "v5.7.0" << false;
    // The versions are compared as text, not as numbers, so a missing last part makes "5.7" differ
    // from "5.7.0".
    QTest::newRow("text comparison") << "5.7"
                                     << "5.7.0" << true;
    QTest::newRow("no device") << ""
                               << "5.7.0" << false;
    QTest::newRow("no entry") << "5.6.0"
                              << "" << false;
    // An entry whose version is left out still counts as an entry and differs from the device's
    // 5.6.0, so the arrow is lit.
    QTest::newRow("entry without version") << "5.6.0" << MISSING << true;
}

void TstMainWindow::arrow()
{
    QFETCH(QString, device);
    QFETCH(QString, target);
    QFETCH(bool, active);
    auto w = make_window();
    part::restage(*w, [&device](auto &s) { s.device_version = device; });
    // An empty target gives an empty list, which set_entries turns into the "---" item; any other
    // target, MISSING included, gives one entry.
    set_entries(*w, target.isEmpty() ? FwList {} : FwList { make_entry(target) });
    part::derive(*w);
    QCOMPARE(text_colour(part::arrow_label(*w)),
        active ? QStringLiteral("#1976D2") : QStringLiteral("#8D8D8D"));
    QCOMPARE(text_px(part::arrow_label(*w)), 15);
    QCOMPARE(part::arrow_label(*w)->text(), QStringLiteral("→"));
    // Same version or not, a selected entry can be written with a device attached.
    QCOMPARE(part::upgrade_btn(*w)->isEnabled(), !device.isEmpty() && !target.isEmpty());
}

void TstMainWindow::net_indicator_data()
{
    QTest::addColumn<bool>("loading");
    QTest::addColumn<bool>("manifest_ok");
    QTest::addColumn<bool>("from_cache");
    QTest::addColumn<bool>("beta");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("key"); // empty: no text at all

    // Runs the whole table twice, so each case is checked with and without the beta mark; the
    // suffix keeps the row names distinct.
    for (const bool beta : { false, true }) {
        const char *suffix = beta ? ", beta" : "";
        QTest::addRow("loading%s", suffix) << true << false << false << beta << "#6A6A6A"
                                           << "";
        // Loading comes before an earlier result: as long as a new answer is awaited, neither the
        // cached nor the online text is shown.
        QTest::addRow("loading with a result%s", suffix)
            << true << true << true << beta << "#6A6A6A"
            << "";
        QTest::addRow("failed%s", suffix) << false << false << false << beta << "#C62828"
                                          << "net.error";
        QTest::addRow("cached%s", suffix) << false << true << true << beta << "#BB4200"
                                          << "net.cached";
        // The cache flag is looked at before manifest_ok, so it gives "cached" even where the
        // other flag would mean a failure.
        QTest::addRow("cache flag alone%s", suffix) << false << false << true << beta << "#BB4200"
                                                    << "net.cached";
        QTest::addRow("online%s", suffix) << false << true << false << beta << "#2D7931"
                                          << "net.online";
    }
}

void TstMainWindow::net_indicator()
{
    QFETCH(bool, loading);
    QFETCH(bool, manifest_ok);
    QFETCH(bool, from_cache);
    QFETCH(bool, beta);
    QFETCH(QString, colour);
    QFETCH(QString, key);
    auto w = make_window();
    for (const State state : { State::waiting, State::flashing, State::flash_failed }) {
        part::restage(*w, [&](auto &s) {
            s.manifest_loading = loading;
            s.manifest_ok = manifest_ok;
            s.from_cache = from_cache;
            s.beta_mode = beta;
            s.state = state; // the indicator does not depend on the state
        });
        QCOMPARE(text_colour(part::net_label(*w)), colour);
        QCOMPARE(text_px(part::net_label(*w)), 12);
        // The beta mark is appended to an existing text only; while loading the label stays empty
        // in beta mode too.
        const QString text
            = key.isEmpty() ? QString() : t(key) + (beta ? QStringLiteral("  [β]") : QString());
        QCOMPARE(part::net_label(*w)->text(), text);
    }
}

void TstMainWindow::boot_mode_enabling_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("in_progress");
    QTest::addColumn<bool>("enabled");
    // This row and the next mark the boundary: 5.5.24 is the first version with which the list can
    // be used, and 5.5.23 is just below it.
    QTest::newRow("5.5.23") << "5.5.23" << false << false;
    QTest::newRow("5.5.24") << "5.5.24" << false << true;
    // Compared part by part as numbers, 10 is greater than 5. A comparison as text would put
    // "5.10.0" before "5.5.24" and lock the list.
    QTest::newRow("5.10.0, numeric") << "5.10.0" << false << true;
    QTest::newRow("v6.0.0") << "v6.0.0" << false << true;
    // A version with fewer parts ranks below 5.5.24, so the list stays locked.
    QTest::newRow("5.5, shorter") << "5.5" << false << false;
    // A version with a part that is not a number leaves the list locked and must not raise an
    // error.
    QTest::newRow("unreadable") << "5.x.30" << false << false;
    QTest::newRow("no device") << "" << false << false;
    QTest::newRow("5.10.0 during an operation") << "5.10.0" << true << false;
}

void TstMainWindow::boot_mode_enabling()
{
    QFETCH(QString, device);
    QFETCH(bool, in_progress);
    QFETCH(bool, enabled);
    auto w = make_window();
    {
        // Choosing a row in this setup is not the user's doing, so its signals are held back; the
        // inner scope ends the blocking before the part under test.
        const QSignalBlocker block(part::boot_mode_combo(*w));
        part::boot_mode_combo(*w)->setCurrentIndex(3);
    }
    part::restage(*w, [&](auto &s) {
        s.device_version = device;
        s.in_progress = in_progress;
        s.state = in_progress ? State::flashing : State::waiting;
    });
    QCOMPARE(part::boot_mode_combo(*w)->isEnabled(), enabled);
    QCOMPARE(part::boot_mode_combo(*w)->currentIndex(), 3); // the selection is left alone
}

void TstMainWindow::progress_label_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<LastOp>("last_op");
    QTest::addColumn<Phase>("phase");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("percent"); // empty: no percentage
    QTest::addColumn<QString>("key");

    const LastOp up = LastOp::upgrade;
    const LastOp del = LastOp::delete_data;
    const Phase reset = Phase::reset_data;
    // clang-format off
    QTest::newRow("indeterminate") << State::downloading << up << Phase::download << 0 << 0 << ""
                                   << "label.downloading";
    // Without a known maximum the text is the download one even for a reset: the phase is used
    // only once there is a percentage.
    QTest::newRow("indeterminate reset") << State::deleting << del << reset << 0 << 0 << ""
                                         << "label.downloading";
    QTest::newRow("40") << State::flashing << up << Phase::flash << 100 << 40 << "40"
                        << "label.flashing";
    QTest::newRow("88") << State::flashing << up << Phase::flash << 100 << 88 << "88"
                        << "label.flashing";
    // The phase picks the text, not the value: at 94 the label says verifying because the phase
    // does, not because the number is high.
    QTest::newRow("94") << State::flashing << up << Phase::verify << 100 << 94 << "94"
                        << "label.verifying";
    QTest::newRow("100") << State::flashing << up << Phase::verify << 100 << 100 << "100"
                         << "label.verifying";
    // A value of 0 still shows "0%", since the percentage depends on the maximum being set and not
    // on the value being above zero.
    QTest::newRow("reset 0") << State::deleting << del << reset << 100 << 0 << "0"
                             << "label.deleting";
    QTest::newRow("reset 95") << State::deleting << del << reset << 100 << 95 << "95"
                              << "label.deleting";
    // clang-format on
}

void TstMainWindow::progress_label()
{
    QFETCH(State, state);
    QFETCH(LastOp, last_op);
    QFETCH(Phase, phase);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(QString, percent);
    QFETCH(QString, key);
    auto w = make_window();
    stage_device(*w);
    // The label takes its percentage from the bar's range and value, so the bar has to be set
    // before restage renders.
    part::prog_bar(*w)->setRange(0, maximum);
    if (maximum > 0)
        part::prog_bar(*w)->setValue(value);
    part::restage(*w, [&](auto &s) {
        s.in_progress = true;
        s.last_op = last_op;
        s.phase = phase;
        s.state = state;
    });
    // The percentage is followed by two spaces and the phase text, as in "40%  " in front of
    // label.flashing.
    const QString expected = percent.isEmpty() ? t(key) : percent + QStringLiteral("%  ") + t(key);
    QCOMPARE(part::prog_label(*w)->text(), expected);
}

void TstMainWindow::notes_header_and_text()
{
    auto w = make_window();
    stage_device(*w);
    // Notes are an object keyed by language code; en-US is the language that init() has set.
    test::JsonEntry info = { { "en-US", "Better calibration." } };
    set_entries(*w, { make_entry(QStringLiteral("5.7.0"), info) });
    // With a catalogue from the cache the heading gets the cache hint in front, and the notes
    // themselves stay the same.
    part::restage(*w, [](auto &s) { s.from_cache = true; });
    part::derive(*w);
    QCOMPARE(part::notes_header(*w)->text(),
        t(QStringLiteral("msg.cache_hint")) + QLatin1Char(' ') + t(QStringLiteral("label.notes")));
    QCOMPARE(part::notes_text(*w)->toPlainText(), QStringLiteral("Better calibration."));

    // Notes are plain text: markup is shown as written.
    set_entries(*w, { make_entry(QStringLiteral("5.7.0"), { { "en-US", "<b>bold</b> & more" } }) });
    part::restage(*w, [](auto &s) { s.from_cache = false; });
    part::derive(*w);
    QCOMPARE(part::notes_header(*w)->text(), t(QStringLiteral("label.notes")));
    QCOMPARE(part::notes_text(*w)->toPlainText(), QStringLiteral("<b>bold</b> & more"));

    // Without a selected entry the render leaves the notes as they are.
    set_entries(*w, {});
    part::derive(*w);
    // The list holds just the placeholder now, so these are still the notes of the entry that was
    // selected before.
    QCOMPARE(part::notes_text(*w)->toPlainText(), QStringLiteral("<b>bold</b> & more"));
}

void TstMainWindow::target_change_refreshes_notes_arrow_and_buttons()
{
    auto w = make_window();
    // The device has the version of the first entry, so the arrow starts grey and the change to
    // the second entry can be seen to light it.
    stage_device(*w, QStringLiteral("5.7.0"));
    set_entries(*w,
        { make_entry(QStringLiteral("5.7.0"), { { "en-US", "same" } }),
            make_entry(QStringLiteral("5.8.0"), { { "en-US", "newer" } }) });
    part::derive(*w);
    QCOMPARE(w->state(), State::update_avail);
    QCOMPARE(part::notes_text(*w)->toPlainText(), QStringLiteral("same"));
    QCOMPARE(text_colour(part::arrow_label(*w)), QStringLiteral("#8D8D8D"));

    // No signal is blocked and neither derive nor restage follows, so the refresh checked below
    // comes from the window's own handler for a changed selection.
    part::ver_target(*w)->setCurrentIndex(1); // as the user's choice
    QCOMPARE(part::notes_text(*w)->toPlainText(), QStringLiteral("newer"));
    QCOMPARE(text_colour(part::arrow_label(*w)), QStringLiteral("#1976D2"));
    QVERIFY(part::upgrade_btn(*w)->isEnabled());
    QCOMPARE(w->state(), State::update_avail);
}

void TstMainWindow::spinner()
{
    auto w = make_window();
    stage_device(*w);
    part::restage(*w, [](auto &s) {
        s.in_progress = true;
        s.state = State::downloading;
    });
    QVERIFY(part::spinner_timer(*w)->isActive());
    QCOMPARE(part::spinner_timer(*w)->interval(), 200);
    // The id serves as a mark for "not restarted": it is compared again after a second render,
    // where a stopped and restarted timer would be expected to carry another one.
    const int timer_id = part::spinner_timer(*w)->timerId();

    // The timer turns the spinner on the event loop.
    const int first = w->scene().spinner_frame;
    // Two seconds are ten times the interval of 200 ms, enough room for a slow machine; the wait
    // ends as soon as the frame changes.
    QTRY_VERIFY_WITH_TIMEOUT(w->scene().spinner_frame != first, 2000);
    QCOMPARE(part::overlay(*w)->text(), spinner_text(w->scene().spinner_frame));

    // Rendering again (a phase change, a language change) neither restarts nor resets it.
    const int frame = w->scene().spinner_frame;
    part::restage(*w, [](auto &s) { s.state = State::flashing; });
    QCOMPARE(part::spinner_timer(*w)->timerId(), timer_id);
    // No event loop runs between reading the frame and this check, so no tick can change it; a
    // difference could only come from the render.
    QCOMPARE(w->scene().spinner_frame, frame);
    QCOMPARE(part::overlay(*w)->text(), spinner_text(frame));

    // Frames wrap around after the fourth.
    for (int i = 0; i < 5; ++i)
        QVERIFY(QMetaObject::invokeMethod(part::spinner_timer(*w), "timeout"));
    // Five ticks are one full turn and one step: from frame 2 the sum 7 modulo 4 gives 3, and from
    // frame 3 it wraps to 0. The timeouts are sent by hand, so the count does not depend on time.
    QCOMPARE(w->scene().spinner_frame, (frame + 5) % 4);
    QCOMPARE(part::overlay(*w)->text(), spinner_text((frame + 5) % 4));

    // Leaving the busy states stops it; the next busy period starts where this one stopped.
    const int stopped_at = w->scene().spinner_frame;
    part::restage(*w, [](auto &s) { s.in_progress = false; });
    part::derive(*w);
    QVERIFY(!part::spinner_timer(*w)->isActive());
    QVERIFY(!part::overlay(*w)->isVisibleTo(w.get()));
    // in_progress is still false here, and the spinner starts all the same: it follows the
    // rendered state, not the flag.
    part::restage(*w, [](auto &s) { s.state = State::deleting; });
    QCOMPARE(part::overlay(*w)->text(), spinner_text(stopped_at));
    QVERIFY(part::spinner_timer(*w)->isActive());

    // The failure mark stops it too.
    part::restage(*w, [](auto &s) { s.state = State::flash_failed; });
    QVERIFY(!part::spinner_timer(*w)->isActive());
    QCOMPARE(part::overlay(*w)->text(), QStringLiteral("⚠"));
}

void TstMainWindow::language_change_rerenders_data()
{
    // The rows come from the language table itself, so a language added there is tested without a
    // change here.
    QTest::addColumn<QString>("code");
    for (const auto &lang : i18n::LANGUAGES)
        QTest::newRow(lang.code) << QString::fromUtf8(lang.code);
}

void TstMainWindow::language_change_rerenders()
{
    QFETCH(QString, code);
    auto w = make_window();
    stage_device(*w);
    part::restage(*w, [](auto &s) {
        s.from_cache = true;
        s.beta_mode = true;
    });
    test::JsonEntry info = test::JsonEntry::object();
    // Each language gets a note that names it, so the text on show tells which note was picked and
    // a silent fallback to en-US would be noticed.
    for (const auto &lang : i18n::LANGUAGES)
        info[lang.code] = std::string("notes in ") + lang.code;
    set_entries(
        *w, { make_entry(QStringLiteral("5.6.1")), make_entry(QStringLiteral("5.7.0"), info) });
    {
        // Selecting the second entry is part of the setup, so the window's handler is not to run
        // for it. The blocker ends with the scope, before the language lists are used.
        const QSignalBlocker block(part::ver_target(*w));
        part::ver_target(*w)->setCurrentIndex(1);
    }
    part::prog_bar(*w)->setRange(0, 100);
    part::prog_bar(*w)->setValue(55);
    part::restage(*w, [](auto &s) {
        s.in_progress = true;
        s.last_op = LastOp::upgrade;
        s.state = State::flashing;
        s.phase = Phase::flash;
    });
    const int timer_id = part::spinner_timer(*w)->timerId();
    const int frame = w->scene().spinner_frame;

    // Start from another language, so that every text has to change.
    const QString start
        = code == QLatin1String("en-US") ? QStringLiteral("de-DE") : QStringLiteral("en-US");
    // The first choice sets a known starting language. For en-US the start is de-DE, since a
    // change from a language to itself would alter no text.
    choose(part::lang_combo(*w), i18n::lang_index(start));
    QCOMPARE(i18n::current_language(), start);
    const QString upgrading_before = part::upgrade_btn(*w)->text();

    choose(part::lang_combo(*w), i18n::lang_index(code)); // the user's choice
    QCOMPARE(i18n::current_language(), code);
    // If a language had no text for this button, the fallback could leave it as it was; a
    // different text shows that the catalogue has the language.
    QVERIFY2(part::upgrade_btn(*w)->text() != upgrading_before, "catalogue lacks this language");

    QCOMPARE(part::title_label(*w)->text(),
        t(QStringLiteral("app.title")) + QStringLiteral("  ") + QLatin1String(APP_VERSION));
    QCOMPARE(part::hint_label(*w)->text(), t(QStringLiteral("label.sn_prefix")) + SERIAL);
    QCOMPARE(part::prog_label(*w)->text(),
        QStringLiteral("55%  ") + t(QStringLiteral("label.flashing")));
    // A version is not a text to translate and must read the same after the change.
    QCOMPARE(part::ver_current(*w)->text(), QStringLiteral("v5.6.0"));
    QCOMPARE(part::notes_header(*w)->text(),
        t(QStringLiteral("msg.cache_hint")) + QLatin1Char(' ') + t(QStringLiteral("label.notes")));
    QCOMPARE(part::notes_text(*w)->toPlainText(), QStringLiteral("notes in ") + code);
    QCOMPARE(part::boot_mode_label(*w)->text(),
        t(QStringLiteral("label.boot_mode")) + QStringLiteral("："));
    QCOMPARE(part::upgrade_btn(*w)->text(), t(QStringLiteral("btn.upgrading")));
    // The idle button is rendered again too, although only the other one belongs to the running
    // upgrade.
    QCOMPARE(part::delete_btn(*w)->text(), t(QStringLiteral("btn.delete_data")));
    QCOMPARE(
        part::net_label(*w)->text(), t(QStringLiteral("net.cached")) + QStringLiteral("  [β]"));

    // The spin goes on; the list keeps its selection; the choice is saved.
    QCOMPARE(w->state(), State::flashing);
    QCOMPARE(part::spinner_timer(*w)->timerId(), timer_id);
    // Neither choose() nor the render runs the event loop, so the frame has to be the very one
    // read before the change.
    QCOMPARE(w->scene().spinner_frame, frame);
    QCOMPARE(part::ver_target(*w)->currentIndex(), 1);
    QFile saved(settings_file());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // Looks for the code anywhere in the file, without tying the test to the layout of the
    // settings.
    QVERIFY(saved.readAll().contains(code.toUtf8()));

    // A failure rendered in this language, and back to the waiting hint.
    part::restage(*w, [](auto &s) {
        s.in_progress = false;
        s.flash_failed = true;
    });
    // The flags alone do not change the state that is still flashing; the derivation turns them
    // into flash_failed, and with the last operation still an upgrade its retry text appears.
    part::derive(*w);
    QCOMPARE(part::hint_label(*w)->text(), t(QStringLiteral("label.flash_failed")));
    QCOMPARE(part::upgrade_btn(*w)->text(), t(QStringLiteral("btn.retry_upgrade")));
    part::restage(*w, [](auto &s) {
        s.flash_failed = false;
        s.device_version.clear();
    });
    // Without a device, but with a catalogue that loaded, the derivation ends in waiting.
    part::derive(*w);
    QCOMPARE(part::hint_label(*w)->text(), t(QStringLiteral("label.waiting")));
    QCOMPARE(part::ver_current(*w)->text(), t(QStringLiteral("label.no_device")));
}

// Qt's own buttons speak the window's language: the reset question's Yes and No read as the
// user's language has them, and follow a change of language while the box is open.
void TstMainWindow::qt_buttons_in_the_window_language_data()
{
    QTest::addColumn<QString>("code");
    // Written out instead of taken from t(), because these words come from Qt's own translations
    // and not from the tool's texts.
    QTest::addColumn<QStringList>("buttons"); // Yes, No as read (without the mnemonic's &)
    QTest::addColumn<QString>("then");
    QTest::addColumn<QStringList>("then_buttons");
    QTest::newRow("German, then French")
        << "de-DE" << QStringList { "Ja", "Nein" } << "fr-FR" << QStringList { "Oui", "Non" };
    QTest::newRow("Russian, then English")
        << "ru-RU" << QStringList { "Да", "Нет" } << "en-US" << QStringList { "Yes", "No" };
    QTest::newRow("English, then Spanish")
        << "en-US" << QStringList { "Yes", "No" } << "es-MX" << QStringList { "Sí", "No" };
    QTest::newRow("Portuguese, then German")
        << "pt-BR" << QStringList { "Sim", "Não" } << "de-DE" << QStringList { "Ja", "Nein" };
}

void TstMainWindow::qt_buttons_in_the_window_language()
{
    QFETCH(QString, code);
    QFETCH(QStringList, buttons);
    QFETCH(QString, then);
    QFETCH(QStringList, then_buttons);
    i18n::set_language(code);
    auto w = make_window();
    stage_device(*w);
    // Takes the & away, which marks the shortcut letter and may stand at different places in
    // different languages.
    const auto read = [](const QMessageBox *box) {
        QStringList texts;
        for (const auto which : { QMessageBox::Yes, QMessageBox::No })
            texts << box->button(which)->text().remove(u'&');
        return texts;
    };
    QStringList first;
    QStringList second;
    QString title;
    // click() on the delete button does not return while the question is open, so the answer has
    // to come from a timer that fires inside the dialog's own event loop.
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        // Until the box is up and visible this returns and the timer asks again 10 ms later.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Must come before the wait below, which runs the event loop: a timer still active would
        // call this function again while it is at work.
        answer.stop();
        title = box->windowTitle();
        first = read(box);
        i18n::set_language(then); // the box stays open meanwhile
        // Qt delivers the change of language to open windows through their event queues.
        (void)QTest::qWaitFor([&] { return read(box) != first; }, 5000); // compared below
        second = read(box);
        // The user declines with the button that reads No in the new language (Escape when
        // none does, so that a wrong text fails the comparisons below instead of hanging).
        for (QAbstractButton *button : box->buttons()) {
            // value(1) is the expected "No" text and gives an empty string instead of crashing if
            // a row had fewer texts.
            if (button->text().remove(u'&') == then_buttons.value(1)) {
                button->click();
                return;
            }
        }
        QTest::keyClick(box, Qt::Key_Escape);
    });
    // Started before the click, because nothing after the click runs until the box has been
    // answered.
    answer.start(10);
    // Read in the first language, since the timer function switches the language while the box is
    // open and t() would give another text afterwards.
    const QString question_title = t("btn.delete_data");
    part::delete_btn(*w)->click();
    // The click has returned by now, so the box is closed and the values that the timer function
    // stored can be compared.
    QCOMPARE(title, question_title);
    QCOMPARE(first, buttons);
    QCOMPARE(second, then_buttons);
    QVERIFY(w->state() != State::deleting); // declined: nothing started
    QVERIFY(!QApplication::activeModalWidget());
}

// ---- Helpers ----

// Each language's text takes its own script's UI font before any fallback: Japanese never in
// a Chinese font. On Windows its own UI fonts; here (no Windows fonts) the Noto CJK face of
// the same language. A change of language changes the fonts at once.
void TstMainWindow::fonts_of_the_language_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QStringList>("families"); // the first ones, in order
    QTest::addColumn<QString>("here"); // the family that draws the hint here; empty: any
    QTest::newRow("Japanese") << "ja-JP"
                              << QStringList { "Segoe UI", "Yu Gothic UI", "Meiryo UI",
                                     "Noto Sans CJK JP", "Microsoft YaHei UI" }
                              << "Noto Sans CJK JP";
    QTest::newRow("Chinese") << "zh-CN"
                             << QStringList { "Segoe UI", "Microsoft YaHei UI", "Noto Sans CJK SC" }
                             << "Noto Sans CJK SC";
    QTest::newRow("German") << "de-DE" << QStringList { "Segoe UI", "Microsoft YaHei UI" } << "";
    QTest::newRow("Russian") << "ru-RU" << QStringList { "Segoe UI", "Microsoft YaHei UI" } << "";
}

void TstMainWindow::fonts_of_the_language()
{
    QFETCH(QString, code);
    QFETCH(QStringList, families);
    QFETCH(QString, here);
    auto w = make_window();
    // Set after the window is built, so the fonts have to follow a change of language and not just
    // the language at the start.
    i18n::set_language(code);
    for (QWidget *widget : { static_cast<QWidget *>(part::hint_label(*w)),
             static_cast<QWidget *>(part::upgrade_btn(*w)),
             static_cast<QWidget *>(part::boot_mode_label(*w)) }) {
        // Only as many families are compared as the row lists, so further fallbacks behind them
        // are free.
        QCOMPARE(widget->font().families().mid(0, families.size()), families);
    }
#ifndef Q_OS_WIN
    // families() is what was asked for, while QFontInfo tells which font the system really found.
    // The check needs that font on the machine and is left out on Windows and for rows without a
    // family.
    if (!here.isEmpty())
        QCOMPARE(QFontInfo(part::hint_label(*w)->font()).family(), here);
#endif
    // Back to English: Windows' Chinese UI font is again the only CJK one named.
    i18n::set_language(QStringLiteral("en-US"));
    QCOMPARE(part::hint_label(*w)->font().families().mid(0, 2),
        (QStringList { "Segoe UI", "Microsoft YaHei UI" }));
}

void TstMainWindow::fmt_ver_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // An empty version stays empty and does not turn into a lone "v".
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("plain") << "5.6.0"
                           << "v5.6.0";
    QTest::newRow("with v") << "v5.6.0"
                            << "v5.6.0";
    // Only a small v counts as the prefix already being there, so a capital V gets one in front.
    QTest::newRow("capital V") << "V5.6.0"
                               << "vV5.6.0";
    // The text is not checked for being a version; whatever is not empty and lacks the v gets it.
    QTest::newRow("question mark") << "?"
                                   << "v?";
}

void TstMainWindow::fmt_ver()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(_fmt_ver(in), out);
}

void TstMainWindow::compatible_version_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("compatible");
    // Only the part before the first dot counts, after leading v letters are dropped: "5" on both
    // sides, although the rest differs.
    QTest::newRow("same major") << "5.6.0"
                                << "v5.7.1" << true;
    QTest::newRow("major differs") << "4.9.0"
                                   << "5.0.0" << false;
    // The major parts are compared as text, so "05" and "5" differ although they are the same
    // number.
    QTest::newRow("text comparison") << "05.1"
                                     << "5.1" << false;
    // Two empty texts have the same empty major part and so count as compatible; the last row
    // shows that one empty text against a version does not.
    QTest::newRow("both empty") << ""
                                << "" << true;
    QTest::newRow("several v") << "vv6.1"
                               << "6.0.0" << true;
    QTest::newRow("one empty") << ""
                               << "5.0.0" << false;
}

void TstMainWindow::compatible_version()
{
    QFETCH(QString, current);
    QFETCH(QString, target);
    QFETCH(bool, compatible);
    QCOMPARE(_is_compatible_version(current, target), compatible);
}

void TstMainWindow::note_lookup_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QByteArray>("entry"); // JSON
    QTest::addColumn<QString>("note");
    QTest::newRow("current language")
        << "ja-JP" << QByteArray(R"({"info":{"ja-JP":"日本語","en-US":"en"}})") << "日本語";
    // An empty note counts as missing, so the English one is shown instead of a blank field.
    QTest::newRow("empty falls back")
        << "ja-JP" << QByteArray(R"({"info":{"ja-JP":"","en-US":"en"}})") << "en";
    QTest::newRow("missing falls back")
        << "fr-FR" << QByteArray(R"({"info":{"en-US":"en"}})") << "en";
    // English is the one fallback: a note in another language is not shown in its place, and the
    // result is empty.
    QTest::newRow("neither") << "fr-FR" << QByteArray(R"({"info":{"de-DE":"de"}})") << "";
    QTest::newRow("no info") << "en-US" << QByteArray(R"({"version":"5.7.0"})") << "";
    // A catalogue entry of the wrong shape gives an empty note and no error; the rows below do the
    // same for the note itself and for the whole entry.
    QTest::newRow("info not an object") << "en-US" << QByteArray(R"({"info":"text"})") << "";
    QTest::newRow("note not text") << "en-US" << QByteArray(R"({"info":{"en-US":5}})") << "";
    QTest::newRow("note not text, fallback")
        << "ru-RU" << QByteArray(R"({"info":{"ru-RU":["x"],"en-US":"en"}})") << "en";
    QTest::newRow("entry not an object") << "en-US" << QByteArray(R"(["info"])") << "";
}

void TstMainWindow::note_lookup()
{
    QFETCH(QString, language);
    QFETCH(QByteArray, entry);
    QFETCH(QString, note);
    // The lookup takes the language from the shared setting, not from an argument, so it has to be
    // set before the call.
    i18n::set_language(language);
    QCOMPARE(_note_text(FwEntry::from_json(test::JsonEntry::parse(entry.toStdString()))), note);
}

int main(int argc, char *argv[])
{
    // A temporary home (and runtime folder) before the application object reads either.
    const test::TempHome process_home;
    // Created after the temporary home and therefore destroyed before it, so the folder is there
    // for the application's whole life.
    QApplication app(argc, argv);
    TstMainWindow test;
    // Returns the number of failed tests, which becomes the exit code: 0 means that the whole run
    // passed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
