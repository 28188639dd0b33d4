#pragma once
// What every window flow test starts from: a temporary HOME, a clean device emulator, a local
// HTTPS cloud that the settings point at and trust (with a beta access code), English texts,
// and a window whose monitor polls and cloud retries are short. The window is the real one,
// with its real tasks on their real threads; the emulator is the only stand-in.

#include "cloud/test_cloud_server.h"
#include "core/cloud/ebf.h"
#include "core/cloud/fw_entry.h"
#include "core/device/flash_map.h"
#include "core/device/hid_protocol.h"
#include "core/local/settings.h"
#include "emulator/emulator.h"
#include "i18n/i18n.h"
#include "support/dialog_helper.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/tasks.h"
#include "ui/usb_monitor.h"
#include "ui/window_parts.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <chrono>
#include <memory>

namespace vexa::test {

using namespace std::chrono_literals;
using State = MainWindow::State;

// A pick in the open list, as the user makes it: the current item changes, then the list says
// which item was activated. (Moving with the keys on the closed list activates nothing that
// writes; see tst_main_window's keyboard table.)
inline void pick(QComboBox *combo, int index)
{
    combo->setCurrentIndex(index);
    emit combo->activated(index);
}

inline constexpr auto FAST_POLL = 30ms;
inline constexpr auto FAST_RETRY = 20ms;
inline constexpr int FLOW_WAIT_MS = 10000;
inline const QString BETA_CODE = QStringLiteral("K7BETA42");
inline const QString DEVICE_SERIAL = QStringLiteral("0102030405060708090A0B0C");
inline const QString OBJECT_PATH = QStringLiteral("/objects/fw.bin");

inline emu::Bytes to_bytes(const QByteArray &data)
{
    return emu::Bytes(data.begin(), data.end());
}

inline QByteArray manifest_json(const JsonEntries &entries)
{
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    manifest["firmware"] = nlohmann::ordered_json::array();
    for (const JsonEntry &e : entries)
        manifest["firmware"].push_back(e);
    return QByteArray::fromStdString(manifest.dump());
}

inline MainWindowOptions fast_options()
{
    MainWindowOptions o;
    o.poll_interval = FAST_POLL;
    o.cloud_retry_pause = FAST_RETRY;
    o.cloud_image_timeout = 1500ms;
    return o;
}

// The texts of a list's items.
inline QStringList items_of(const QComboBox *combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// Erase commands for sector 1 alone: one per boot-mode write.
inline int boot_mode_writes(const emu::Device &device)
{
    const auto log = device.exchanges();
    return int(std::count_if(log.begin(), log.end(), [](const emu::Exchange &e) {
        return e.code == CMD_ERASE_FLASH && e.len == 1 && !e.data.empty() && e.data[0] == 1;
    }));
}

inline int pc_enum_on_device(const emu::Device &device)
{
    return device.read(FLASH_BLOCK1_ADDR + B1_PC_ENUM_OFF, 1).at(0);
}

struct WindowFlow
{
    TempHome home;
    TestCloudServer server;
    std::shared_ptr<emu::Device> device;
    std::unique_ptr<MainWindow> window;

    WindowFlow()
    {
        emu::reset();
        Settings s = cloud_settings(server);
        s.beta_code = BETA_CODE;
        Settings::set(s);
        i18n::set_language(QStringLiteral("en-US"));
        QFile::remove(settings_file()); // written by the line above, not by the window
    }
    ~WindowFlow()
    {
        window.reset(); // waits for every task
        emu::reset();
    }
    WindowFlow(const WindowFlow &) = delete;
    WindowFlow &operator=(const WindowFlow &) = delete;

    void serve_manifest(const JsonEntries &entries)
    {
        server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(manifest_json(entries)));
    }
    // The download endpoint hands out the object-storage address of `image`.
    void serve_image(const QByteArray &image) { server.serve_object(OBJECT_PATH, image); }
    // A catalogue of one entry, `version`, whose image is `image`, and that image.
    void serve_release(const QByteArray &image, const QString &version = QStringLiteral("5.7.0"))
    {
        serve_manifest({ firmware_entry(version, image) });
        serve_image(image);
    }
    emu::Device &attach(const QString &version = QStringLiteral("5.6.0"), int boot_mode = 0)
    {
        emu::DeviceSetup setup;
        setup.firmware_version = version.toStdString();
        setup.boot_mode = boot_mode;
        device = emu::attach(setup);
        return *device;
    }
    MainWindow &open(const MainWindowOptions &options = fast_options())
    {
        window = std::make_unique<MainWindow>(options);
        window->show();
        return *window;
    }
    // The window with a device known and the catalogue answered.
    bool wait_ready(State state = State::update_avail)
    {
        return QTest::qWaitFor(
            [&] {
                return window->state() == state && !window->scene().manifest_loading
                    && (state == State::no_net_no_cache || window->scene().device_known());
            },
            FLOW_WAIT_MS);
    }
    // An upgrade that stays in its download, so that a test can speak for its task: a device on
    // 5.6.0, a catalogue offering 5.7.0 whose image is never answered, and the upgrade clicked.
    // Returns the running task once its download has been asked for and its reports so far have
    // been shown (nullptr when it did not come to that); the window's close cancels the download.
    FlashWorker *hold_upgrade()
    {
        attach();
        serve_release(make_image(16));
        server.set_answer(OBJECT_PATH, CloudAnswer::silent());
        MainWindowOptions options = fast_options();
        options.cloud_image_timeout = std::chrono::minutes(10); // the close ends it
        open(options);
        if (!wait_ready())
            return nullptr;
        QTest::mouseClick(part::upgrade_btn(*window), Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return !server.requests(OBJECT_PATH).isEmpty(); }, FLOW_WAIT_MS))
            return nullptr;
        QCoreApplication::processEvents(); // what the task reported before the request
        return part::task<FlashWorker>(*window);
    }
    QString settings_file() const
    {
        return QDir::homePath() + QStringLiteral("/.vexatool/settings.json");
    }
};

// The colour a widget draws its text in, as its style resolves it ("#RRGGBB").
inline QString text_colour(QWidget *widget)
{
    widget->ensurePolished();
    return widget->palette().color(widget->foregroundRole()).name().toUpper();
}

// Every window test program starts like this.
inline void init_window_tests()
{
    QApplication::setStyle(QStringLiteral("Fusion"));
    i18n::load();
}

} // namespace vexa::test
