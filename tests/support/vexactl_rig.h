#pragma once
// vexactl run as a script runs it, for the tests that need the real binary: the preload
// emulator over a flash file in a temporary HOME, the local vexa-fake-cloud program, standard
// input not a terminal. The including test target defines VEXA_VEXACTL_EXE,
// VEXA_WINDOW_EXE, VEXA_PRELOAD_LIBRARY and VEXA_FAKE_CLOUD_EXE.

#include "core/cloud/proxy.h"
#include "core/device/flash_map.h"
#include "emulator/emulator.h"
#include "support/test_support.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::test {

using Json = nlohmann::ordered_json;

inline const QString VEXACTL = QStringLiteral(VEXA_VEXACTL_EXE);
inline const QString PRELOAD = QStringLiteral(VEXA_PRELOAD_LIBRARY);
inline const QString CLOUD = QStringLiteral(VEXA_FAKE_CLOUD_EXE);
inline const QString WINDOW = QStringLiteral(VEXA_WINDOW_EXE);
inline constexpr int RUN_MS = 60000;
// The variables that choose a proxy: the environment's and the setting's own.
inline QStringList proxy_environment()
{
    QStringList names = { QStringLiteral("VEXA_PROXY") };
    const auto add = [&names](const auto &list) {
        for (const char *name : list)
            names << QLatin1String(name);
    };
    add(proxy::PROXY_VARIABLES);
    add(proxy::NO_PROXY_VARIABLES);
    add(proxy::HTTP_PROXY_VARIABLES);
    return names;
}

// What the adapter holds before a run.
enum Device { Standard, Absent, NeedsRepair, OldFirmware };

struct Run
{
    int exit = -1;
    std::vector<Json> events;
    QString out; // standard output as it came
    QString err;
    Json result() const { return events.empty() ? Json() : events.back(); }
    std::vector<Json> of(const char *event) const
    {
        std::vector<Json> out;
        for (const Json &e : events)
            if (e.value("event", "") == event)
                out.push_back(e);
        return out;
    }
};

class Rig
{
public:
    Rig()
    {
        emu::reset();
        _flash = _home.path() + QStringLiteral("/device.bin");
        _env = QProcessEnvironment::systemEnvironment();
        _env.insert(QStringLiteral("HOME"), _home.path());
        _env.insert(QStringLiteral("LD_PRELOAD"), PRELOAD);
        _env.insert(QStringLiteral("VEXA_EMU_STATE"), _flash);
        _env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The machine's proxy variables stay out: a test that wants a proxy names its own.
        for (const QString &name : proxy_environment())
            _env.remove(name);
        // The machine's own /etc/vexa-firmware-tool stays out: "/" is a folder of HOME, empty
        // until a test writes the administrator's file there (system_settings()).
        _env.insert(QStringLiteral("VEXA_SYSTEM_ROOT"), _home.path() + QStringLiteral("/root"));
        // Nowhere until a cloud starts.
        _env.insert(QStringLiteral("VEXA_MANIFEST_URL"), QStringLiteral("https://127.0.0.1:1/m"));
        _env.insert(QStringLiteral("VEXA_DOWNLOAD_URL"), QStringLiteral("https://127.0.0.1:1/d"));
        _env.insert(QStringLiteral("VEXA_APP_SECRET"), QStringLiteral("x"));
        _env.insert(QStringLiteral("VEXA_CACHE_KEY"), QStringLiteral("CliTestCacheKey1"));
    }
    ~Rig()
    {
        stop_cloud();
        emu::reset();
    }

    // Writes the device's flash file as a device with `setup` holds it.
    void device(const emu::DeviceSetup &setup)
    {
        auto d = emu::attach_file(_flash.toStdString(), setup);
        emu::detach(d);
    }
    void device_kind(int kind)
    {
        emu::DeviceSetup setup;
        setup.boot_mode = 1;
        if (kind == Absent)
            _env.insert(QStringLiteral("VEXA_EMU_ATTACHED"), QStringLiteral("0"));
        if (kind == OldFirmware)
            setup.firmware_version = "5.5.10";
        device(setup);
        if (kind == NeedsRepair) {
            QFile f(_flash);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(FLASH_BLOCK1_ADDR - emu::FLASH_BASE + 8000);
            f.write(QByteArray(int(BLOCK1_SIZE) - 8000, '\xFF'));
        }
    }
    // A second adapter beside the first, with its own serial and flash file.
    QString add_device(const emu::Bytes &serial)
    {
        _second = _home.path() + QStringLiteral("/second.bin");
        emu::DeviceSetup setup;
        setup.serial = serial;
        emu::detach(emu::attach_file(_second.toStdString(), setup));
        _env.insert(QStringLiteral("VEXA_EMU_STATE"), _flash + QLatin1Char(':') + _second);
        return _second;
    }
    // `n` adapters side by side, each with a flash file of its own that the emulator creates
    // at the first run (with serials ending in 0C, 0D, ...).
    QStringList bench(int n)
    {
        QStringList files;
        for (int i = 1; i <= n; ++i)
            files << _home.path() + QStringLiteral("/bench-%1.bin").arg(i);
        _env.insert(QStringLiteral("VEXA_EMU_STATE"), files.join(QLatin1Char(':')));
        return files;
    }
    static QByteArray read_file(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Writes `image` into HOME and puts its path in place of the argument "IMAGE".
    bool put_local_image(QStringList &args, const QByteArray &image) const
    {
        const QString file = _home.path() + QStringLiteral("/local.bin");
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size())
            return false;
        args.replaceInStrings(QRegularExpression(QStringLiteral("^IMAGE$")), file);
        return true;
    }
    QByteArray flash(bool second = false) const
    {
        QFile f(second ? _second : _flash);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool start_cloud(const QStringList &extra = {})
    {
        const QString state = _home.path() + QStringLiteral("/cloud");
        _cloud = std::make_unique<QProcess>();
        _cloud->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        _cloud->start(CLOUD, QStringList { QStringLiteral("--state"), state } + extra);
        if (!_cloud->waitForStarted())
            return false;
        QFile env(state + QStringLiteral("/env"));
        if (!QTest::qWaitFor([&] { return env.exists() && env.size() > 0; }, 30000))
            return false;
        if (!env.open(QIODevice::ReadOnly))
            return false;
        static const QRegularExpression line(QStringLiteral("^(VEXA_\\w+)='([^']*)'$"));
        for (const QByteArray &raw : env.readAll().split('\n')) {
            const auto m = line.match(QString::fromUtf8(raw));
            if (m.hasMatch())
                _env.insert(m.captured(1), m.captured(2));
        }
        return true;
    }
    // How many requests for a path beginning with `path` the cloud has logged so far.
    int cloud_requests(const QString &path)
    {
        if (!_cloud)
            return 0;
        _cloud->waitForReadyRead(200);
        _cloud_log += QString::fromUtf8(_cloud->readAllStandardError());
        return int(_cloud_log.count(QStringLiteral("GET ") + path));
    }
    void stop_cloud()
    {
        if (!_cloud)
            return;
        _cloud->terminate();
        _cloud->waitForFinished(5000);
        _cloud.reset();
    }

    // Runs vexactl as a user that is not the one whose files the adapter's node and HOME are
    // when this test is root (uid and gid 54321, HOME and the flash file handed to it); a test
    // that is not root runs it as itself. The adapter's node (the flash file's ".node") is left
    // to the test.
    void run_as_unprivileged_user()
    {
        if (::geteuid() != 0)
            return;
        const QByteArray home = _home.path().toLocal8Bit();
        QVERIFY(::chmod(home.constData(), 0755) == 0);
        QProcess chown;
        chown.start(QStringLiteral("chown"),
            { QStringLiteral("-R"), QStringLiteral("54321:54321"), _home.path() });
        QVERIFY(chown.waitForFinished() && chown.exitCode() == 0);
        _as_user = { QStringLiteral("--reuid=54321"), QStringLiteral("--regid=54321"),
            QStringLiteral("--clear-groups"), QStringLiteral("--") };
    }

    QProcess *start(const QStringList &args)
    {
        auto *p = new QProcess;
        p->setProcessEnvironment(_env);
        if (!_as_user.isEmpty()) {
            // The emulator is preloaded into vexactl alone, not into setpriv and env on the
            // way (a sanitizer build's library needs its program's runtime).
            QProcessEnvironment outer = _env;
            outer.remove(QStringLiteral("LD_PRELOAD"));
            p->setProcessEnvironment(outer);
            p->start(QStringLiteral("setpriv"),
                _as_user
                    + QStringList { QStringLiteral("env"),
                          QStringLiteral("LD_PRELOAD=") + _env.value(QStringLiteral("LD_PRELOAD")),
                          VEXACTL }
                    + args);
        } else {
            p->start(VEXACTL, args);
        }
        p->closeWriteChannel(); // standard input is no terminal
        return p;
    }
    static Run finish(QProcess *p)
    {
        Run r;
        p->waitForFinished(RUN_MS);
        r.exit = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
        const QByteArray out = p->readAllStandardOutput();
        r.out = QString::fromUtf8(out);
        for (const QByteArray &l : out.split('\n'))
            if (!l.trimmed().isEmpty())
                r.events.push_back(Json::parse(l.toStdString(), nullptr, false));
        r.err = QString::fromUtf8(p->readAllStandardError());
        delete p;
        return r;
    }
    Run run(const QStringList &args) { return finish(start(args)); }

    // Where vexactl looks for the administrator's settings file in this rig.
    QString system_settings() const
    {
        return _home.path() + QStringLiteral("/root/etc/vexa-firmware-tool/vexatool.json");
    }
    QString home() const { return _home.path(); }
    QProcessEnvironment &env() { return _env; }

    // The manifest entry of `version` as the cloud published it (from the saved catalogue).
    Json published(const QString &version) const
    {
        QFile f(_home.path() + QStringLiteral("/.vexatool/cache/manifest.json"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const Json m = Json::parse(f.readAll().toStdString(), nullptr, false);
        for (const Json &e : m.value("firmware", Json::array()))
            if (e.value("version", "") == version.toStdString())
                return e;
        return {};
    }

private:
    TempHome _home;
    QString _flash;
    QString _second;
    QProcessEnvironment _env;
    QStringList _as_user; // setpriv's arguments, when vexactl runs as another user
    std::unique_ptr<QProcess> _cloud;
    QString _cloud_log;
};

inline QByteArray block(const QByteArray &flash, std::uint32_t addr, int n)
{
    return flash.mid(int(addr - emu::FLASH_BASE), n);
}

inline emu::Bytes bytes(const QByteArray &a)
{
    return emu::Bytes(a.begin(), a.end());
}

} // namespace vexa::test
