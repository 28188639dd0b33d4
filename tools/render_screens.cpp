// Renders the main window in each of its states and in every language to PNG files, for people
// to look at (layout, fitting texts, fonts). Not a test: nothing is compared.
//
//   vexa-render-screens [output folder]      (default: <build>/screens)
//
// Runs on the offscreen platform in a temporary home folder, so no real settings or cache are
// touched. Files: <output>/<language>/<nn>_<scene>.png.

#include "core/cloud/fw_entry.h"
#include "core/local/logging.h"
#include "i18n/i18n.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/window_parts.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#ifndef VEXA_SCREENS_DIR
#define VEXA_SCREENS_DIR "screens"
#endif

namespace {

using vexa::MainWindow;
using State = MainWindow::State;

// One screen: a name and how the window is brought there.
struct Screen
{
    const char *name;
    std::function<void(MainWindow &)> stage;
};

vexa::FwEntry entry(const char *version, const char *channel)
{
    const vexa::test::JsonEntry notes = {
        { "en-US", "Improves stick calibration and fixes reconnection after sleep." },
        { "zh-CN", "改进摇杆校准，修复休眠后重新连接的问题。" },
        { "ja-JP", "スティックの校正を改善し、スリープ後の再接続を修正しました。" },
        { "ru-RU", "Улучшена калибровка стиков, исправлено переподключение после сна." },
    };
    return vexa::FwEntry::from_json(
        vexa::test::firmware_entry(version, QByteArray(), QString::fromLatin1(channel), notes));
}

// The catalogue answered (from the cloud or its cache), with `firmware` in it.
MainWindow::Scene catalogue(const MainWindow &w, vexa::FwList firmware, bool from_cache = false)
{
    MainWindow::Scene s = w.scene();
    s.manifest_loading = false;
    s.manifest_ok = true;
    s.from_cache = from_cache;
    s.firmware = std::move(firmware);
    return s;
}

vexa::FwList versions()
{
    return { entry("5.7.0", "stable"), entry("5.6.2", "stable"), entry("5.8.0", "beta") };
}

// An adapter on 5.6.0 in boot mode 2.
MainWindow::Scene with_device(MainWindow::Scene s)
{
    s.device_version = QStringLiteral("5.6.0");
    s.device_serial = QStringLiteral("VX2403A01957");
    s.boot_mode = 2;
    return s;
}

// Stages `s` with the boot-mode list showing the device's mode, as the device report does: as
// given, or with the state derived from it as after a real event.
void show(MainWindow &w, const MainWindow::Scene &s,
    MainWindow::Staging how = MainWindow::Staging::as_given)
{
    {
        const QSignalBlocker block(vexa::part::boot_mode_combo(w));
        vexa::part::boot_mode_combo(w)->setCurrentIndex(s.boot_mode);
    }
    w.stage(s, how);
}

void derive(MainWindow &w, const MainWindow::Scene &s)
{
    show(w, s, MainWindow::Staging::derived);
}

void busy(
    MainWindow &w, State state, MainWindow::LastOp op, vexa::progress::Phase phase, int percent)
{
    MainWindow::Scene s = with_device(catalogue(w, versions()));
    s.in_progress = true;
    s.last_op = op;
    s.phase = phase;
    s.state = state;
    if (percent < 0) {
        vexa::part::prog_bar(w)->setRange(0, 0);
    } else {
        vexa::part::prog_bar(w)->setRange(0, 100);
        vexa::part::prog_bar(w)->setValue(percent);
    }
    show(w, s);
}

void failed(MainWindow &w, MainWindow::LastOp op)
{
    MainWindow::Scene s = with_device(catalogue(w, versions()));
    s.last_op = op;
    s.flash_failed = true;
    derive(w, s);
}

const std::vector<Screen> &screens()
{
    using Op = MainWindow::LastOp;
    using Phase = vexa::progress::Phase;
    static const std::vector<Screen> all = {
        { "waiting_start", [](MainWindow &w) { w.stage(w.scene()); } },
        { "no_net_no_cache",
            [](MainWindow &w) {
                MainWindow::Scene s = w.scene();
                s.manifest_loading = false;
                derive(w, s);
            } },
        { "waiting_device", [](MainWindow &w) { derive(w, with_device(catalogue(w, {}))); } },
        { "update_avail", [](MainWindow &w) { derive(w, with_device(catalogue(w, versions()))); } },
        { "update_avail_cache_beta",
            [](MainWindow &w) {
                MainWindow::Scene s = with_device(catalogue(w, versions(), true));
                s.beta_mode = true;
                derive(w, s);
            } },
        { "downloading",
            [](MainWindow &w) { busy(w, State::downloading, Op::upgrade, Phase::download, -1); } },
        { "flashing",
            [](MainWindow &w) { busy(w, State::flashing, Op::upgrade, Phase::flash, 63); } },
        { "verifying",
            [](MainWindow &w) { busy(w, State::flashing, Op::upgrade, Phase::verify, 94); } },
        { "deleting",
            [](MainWindow &w) {
                busy(w, State::deleting, Op::delete_data, Phase::reset_data, 37);
            } },
        { "flash_failed_upgrade", [](MainWindow &w) { failed(w, Op::upgrade); } },
        { "needs_repair",
            [](MainWindow &w) {
                MainWindow::Scene s = catalogue(w, versions());
                s.device_serial = QStringLiteral("0102030405060708090A0B0C");
                s.device_needs_repair = true; // no version to trust, boot mode 0
                derive(w, s);
            } },
        { "flash_failed_delete", [](MainWindow &w) { failed(w, Op::delete_data); } },
    };
    return all;
}

// Reports every visible label or button whose text does not fit inside it.
int report_overflow(const MainWindow &w, const char *lang, const char *scene)
{
    int problems = 0;
    const auto report = [&](const QWidget *widget, const QString &text) {
        std::printf("%s %s: \"%s\" does not fit #%s\n", lang, scene, qPrintable(text),
            qPrintable(widget->objectName()));
        ++problems;
    };
    for (const QLabel *label : w.findChildren<QLabel *>()) {
        if (!label->isVisibleTo(&w) || label->text().isEmpty() || !label->pixmap().isNull())
            continue;
        const QRect room = label->contentsRect();
        const QFontMetrics fm = label->fontMetrics();
        bool fits = fm.horizontalAdvance(label->text()) <= room.width();
        if (label->wordWrap()) {
            // Count wrapped lines: CJK fallback fonts have a taller line than the label's own
            // font, so compare line counts rather than pixel heights.
            const QString first_line = label->text().section(QLatin1Char('\n'), 0, 0);
            const int line = fm.boundingRect(QRect(0, 0, 100000, 1000), 0, first_line).height();
            const int needed = fm.boundingRect(QRect(0, 0, room.width(), 100000), Qt::TextWordWrap,
                                     label->text())
                                   .height();
            const int lines = (needed + line / 2) / std::max(line, 1);
            fits = lines <= std::max(1, room.height() / fm.height());
        }
        if (!fits)
            report(label, label->text());
    }
    for (const QPushButton *button : w.findChildren<QPushButton *>()) {
        if (button->isVisibleTo(&w)
            && button->fontMetrics().horizontalAdvance(button->text()) > button->width() - 8)
            report(button, button->text());
    }
    return problems;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A temporary HOME (and runtime folder): nothing the screens do touches the user's files.
    const vexa::test::TempHome home;

    // The screens download nothing; a key of the right size keeps the cloud client quiet.
    if (qEnvironmentVariableIsEmpty("VEXA_CACHE_KEY"))
        qputenv("VEXA_CACHE_KEY", "screens-only-key");
    vexa::logging::install();
    vexa::i18n::load();
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const QString out_dir
        = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(VEXA_SCREENS_DIR);

    int written = 0;
    int overflows = 0;
    for (const auto &lang : vexa::i18n::LANGUAGES) {
        vexa::i18n::set_language(QString::fromUtf8(lang.code));
        const QString dir = out_dir + QLatin1Char('/') + QString::fromUtf8(lang.code);
        if (!QDir().mkpath(dir)) {
            std::fprintf(stderr, "cannot create %s\n", qPrintable(dir));
            return 1;
        }
        int number = 0;
        for (const Screen &scene : screens()) {
            MainWindow window;
            window.show();
            scene.stage(window);
            QCoreApplication::processEvents();
            const QString file = QStringLiteral("%1/%2_%3.png")
                                     .arg(dir)
                                     .arg(++number, 2, 10, QLatin1Char('0'))
                                     .arg(QString::fromLatin1(scene.name));
            if (!window.grab().save(file)) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                return 1;
            }
            ++written;
            overflows += report_overflow(window, lang.code, scene.name);
        }
    }
    std::printf(
        "%d screens in %s; texts that do not fit: %d\n", written, qPrintable(out_dir), overflows);
    return 0;
}
