// vexactl: the Vexa Firmware Tool on the command line, for scripts, support and headless
// machines. The same operations layer, catalogue, image cache, settings and Block 1 backups as
// the window; no QtGui, no QtWidgets. See `vexactl --help` and vexactl(1).
// Tested by running the binary in tests/tst_vexactl.cpp against the preload emulator and the
// local HTTPS cloud.

#include "cli/cli_args.h"
#include "cli/cli_output.h"
#include "core/cloud_sync.h"
#include "core/diagnostics.h"
#include "core/display_text.h"
#include "core/durable_file.h"
#include "core/failure.h"
#include "core/flash_map.h"
#include "core/hid_protocol.h"
#include "core/history.h"
#include "core/logging.h"
#include "core/operations.h"
#include "core/settings.h"
#include "core/versions.h"
#include "i18n/i18n.h"
#include "i18n/notes.h"
#include "version.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace vexa::cli {

namespace {

// A command ends early with this exit code and text.
struct Failure
{
    int code;
    QString message;
};

// ---- Ctrl-C -------------------------------------------------------------------------------

// SIGINT and SIGTERM are taken by a thread of their own: a network wait is cancelled at once;
// a device write is never cut off, the tool stops when it has ended.
struct Interrupt
{
    std::atomic<bool> requested { false };
    std::atomic<bool> device_busy { false };
    std::atomic<CloudSync *> cloud { nullptr };
};

Interrupt &interrupt()
{
    static Interrupt i;
    return i;
}

// A request to stop, on the thread that receives it.
void stop_requested()
{
    Interrupt &i = interrupt();
    i.requested = true;
    if (i.device_busy) {
        static const char text[]
            = "\nvexactl: interrupted: the device is being written; stopping when the "
              "write has ended\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    } else if (CloudSync *cloud = i.cloud.load()) {
        cloud->cancel();
    }
}

#ifdef Q_OS_WIN
// Windows hands Ctrl-C and Ctrl-Break to a console handler, on a thread of its own.
BOOL WINAPI console_stop(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    stop_requested();
    return TRUE;
}

void block_stop_signals() { }

void watch_signals()
{
    SetConsoleCtrlHandler(&console_stop, TRUE);
}
#else
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Before any thread exists, so that every thread inherits the blocked signals.
void block_stop_signals()
{
    const sigset_t blocked = stop_signals();
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

void watch_signals()
{
    std::thread([] {
        const sigset_t set = stop_signals();
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                return;
            stop_requested();
        }
    }).detach();
}
#endif

void check_interrupt()
{
    if (interrupt().requested)
        throw Failure { EXIT_INTERRUPTED, QStringLiteral("interrupted") };
}

// Called once the device is open and checked, right before its first write: from here on an
// interrupt waits.
void device_begins()
{
    interrupt().device_busy = true;
    check_interrupt();
}

// ---- pieces shared by the commands ----------------------------------------------------------

// The translation catalogue and the language, loaded by the commands that show texts (notes,
// questions) only: `list` starts faster without it.
void load_texts(const Args &args)
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    i18n::load();
    if (!args.lang.isEmpty())
        i18n::use_language(args.lang);
}

Json device_json(const ops::DeviceInfo &d)
{
    Json j { { "path", d.path }, { "answered", d.answered },
        { "serial", d.serial.isEmpty() ? Json() : Json(d.serial.toStdString()) },
        { "version", d.version.isEmpty() ? Json() : Json(d.version.toStdString()) },
        { "needs_repair", d.needs_repair } };
    j["boot_mode"] = d.boot_mode >= 0 ? Json(d.boot_mode) : Json();
    j["boot_mode_label"]
        = d.boot_mode >= 0 ? Json(ops::boot_mode_label(d.boot_mode).toStdString()) : Json();
    return j;
}

QString version_text(const ops::DeviceInfo &d)
{
    if (d.needs_repair)
        return QStringLiteral("needs repair");
    return d.version.isEmpty() ? QStringLiteral("-") : _fmt_ver(d.version);
}

QString serial_or_path(const ops::DeviceInfo &d)
{
    return d.serial.isEmpty() ? QString::fromStdString(d.path) : d.serial;
}

// The adapters that answer, in enumeration order.
std::vector<ops::DeviceInfo> answering_adapters(DeviceLocks &locks)
{
    std::vector<ops::DeviceInfo> answering;
    for (ops::DeviceInfo &d : ops::list_devices(locks))
        if (d.answered)
            answering.push_back(std::move(d));
    return answering;
}

// The adapter a command works on: the one with --serial, or the only one attached.
ops::DeviceInfo choose_device(const Args &args, DeviceLocks &lock)
{
    std::vector<ops::DeviceInfo> answering;
    std::optional<ops::DeviceInfo> in_use;
    for (ops::DeviceInfo &d : ops::list_devices(lock)) {
        if (d.answered)
            answering.push_back(std::move(d));
        else if (d.in_use_by && !in_use)
            in_use = std::move(d);
    }
    // Another program's adapter may be the one meant: it is named, not reported missing.
    const auto refuse_in_use = [&] {
        if (in_use)
            throw Failure { EXIT_FAILED,
                adapter_busy_text(serial_or_path(*in_use), *in_use->in_use_by) };
    };
    QStringList serials;
    for (const auto &d : answering)
        serials << (d.serial.isEmpty() ? QStringLiteral("(no serial)") : d.serial);
    if (args.has("--serial")) {
        const QString wanted = args.value("--serial").trimmed().toUpper();
        for (const auto &d : answering)
            if (d.serial == wanted)
                return d;
        refuse_in_use();
        throw Failure { EXIT_NO_DEVICE, ops::no_adapter_with_serial(wanted, serials) };
    }
    if (answering.empty()) {
        refuse_in_use();
        throw Failure { EXIT_NO_DEVICE, QStringLiteral("no adapter is attached") };
    }
    if (answering.size() > 1)
        throw Failure { EXIT_USAGE,
            QStringLiteral("%1 adapters are attached (%2): choose one with --serial")
                .arg(answering.size())
                .arg(serials.join(u", ")) };
    return answering.front();
}

// Only an upgrade may write a device whose Block 1 an interrupted write left incomplete.
void refuse_needs_repair(bool needs_repair, const QString &serial)
{
    if (needs_repair)
        throw Failure { EXIT_FAILED,
            QStringLiteral("%1 needs repair (an earlier write was cut off): upgrade it first")
                .arg(serial) };
}

// The adapter a changing command works on: --serial, or the only one attached, counted without
// opening it (the operation opens and reads it once, and the checks look at it then).
ops::Target pick_target(const Args &args, DeviceLocks &lock)
{
    if (args.has("--serial"))
        return { args.value("--serial").trimmed().toUpper(), {} };
    const std::size_t attached = enumerate_vexa().size();
    if (attached == 0)
        throw Failure { EXIT_NO_DEVICE, QStringLiteral("no adapter is attached") };
    if (attached > 1)
        choose_device(args, lock); // names them and asks for --serial
    return {};
}

// A yes/no question: --yes answers it; on a terminal the user does (default No); otherwise it
// is printed and the command ends with EXIT_USAGE.
void confirm(const Args &args, const QString &question)
{
    if (args.has("--yes"))
        return;
    if (::isatty(STDIN_FILENO) != 1)
        throw Failure { EXIT_USAGE, question + QStringLiteral(" (not confirmed: add --yes)") };
    std::fprintf(stderr, "%s [y/N] ", qUtf8Printable(question));
    std::fflush(stderr);
    std::string answer;
    std::getline(std::cin, answer);
    const QString a = QString::fromStdString(answer).trimmed().toLower();
    if (a != QLatin1String("y") && a != QLatin1String("yes"))
        throw Failure { EXIT_USAGE, QStringLiteral("declined") };
}

std::unique_ptr<CloudSync> make_cloud()
{
    try {
        auto cloud = std::make_unique<CloudSync>(CloudConfig::from(Settings::get()));
        interrupt().cloud = cloud.get();
        return cloud;
    } catch (const std::exception &e) {
        qCCritical(lcCloud, "%s", e.what()); // the full detail, for the log
        throw Failure { EXIT_UNAVAILABLE,
            catalogue_fault_text(
                CatalogueFault::folder_not_writable, CloudSync::home_cache_dir()) };
    }
}

// The catalogue's entries that may be offered: stable ones, and beta ones with the right code.
struct Catalogue
{
    FwList entries;
    bool offline = false;
};

Catalogue load_catalogue(const Args &args, const CloudSync &cloud)
{
    const bool beta = args.has("--beta");
    if (beta) {
        const QString &code = Settings::get().beta_code;
        if (code.isEmpty() || args.value("--beta") != code)
            throw Failure { EXIT_USAGE, QStringLiteral("wrong beta access code") };
    }
    const ManifestResult result = cloud.get_manifest();
    check_interrupt();
    if (!result.manifest)
        throw Failure { EXIT_UNAVAILABLE,
            result.fault == CatalogueFault::none
                    || (result.fault == CatalogueFault::unreachable
                        && result.fault_detail.isEmpty())
                ? QStringLiteral("no catalogue: the cloud cannot be reached and none is saved")
                : QStringLiteral("no catalogue: %1, and none is saved")
                      .arg(catalogue_fault_text(result.fault, result.fault_detail)) };
    Catalogue c;
    c.offline = result.from_cache;
    FwList offered;
    try {
        if (!result.manifest->is_object() || !result.manifest->contains("firmware"))
            throw std::runtime_error("no firmware member");
        offered = installable_entries(*result.manifest);
    } catch (const std::runtime_error &) {
        throw Failure { EXIT_UNAVAILABLE, QStringLiteral("the catalogue lists no firmware") };
    }
    for (const FwEntry &e : offered) {
        if (entry_text(e, "channel") == QLatin1String("beta") && !beta)
            continue;
        c.entries.push_back(e);
    }
    return c;
}

// Bytes of an image of `size` bytes written at device fraction `p` of an upgrade; 0 outside
// the image's write.
qint64 image_bytes_at(double p, qint64 size)
{
    if (size <= 0 || p < progress::FW_ERASED || p > progress::FW_PAYLOAD_WRITTEN)
        return 0;
    const double share
        = (p - progress::FW_ERASED) / (progress::FW_PAYLOAD_WRITTEN - progress::FW_ERASED);
    return std::min<qint64>(size, static_cast<qint64>(share * double(size) + 0.5));
}

// Shows the operation's steps and progress. `image_size`: the upgrade's image, for the bytes
// written (0: a reset). `serial`: the adapter's, when several are written at once.
ops::Listener listener_for(Output &out, qint64 image_size = 0, const QString &serial = {})
{
    ops::Listener l;
    l.step = [&out, serial](progress::Step step) { out.step(progress::step_name(step), serial); };
    l.progress = [&out, image_size, serial](double device, double whole, progress::Step step) {
        out.step(progress::step_name(step), serial);
        const qint64 bytes = image_bytes_at(device, image_size);
        out.progress(whole, bytes, bytes > 0 ? image_size : 0, serial);
    };
    return l;
}

// ---- every attached adapter at once (--all) ---------------------------------------------

int exit_code_of(const ops::OperationError &e)
{
    switch (e.kind()) {
    case ops::OperationError::Kind::image_unavailable:
        return EXIT_UNAVAILABLE;
    case ops::OperationError::Kind::no_device:
        return EXIT_NO_DEVICE;
    }
    return EXIT_FAILED;
}

// An error as vexactl tells it. A failure of a known kind says first what it means (failure.h,
// in the language of the questions; the texts must be loaded), then the device layer's or the
// operation's own text, which the log and scripts know.
QString error_text(const std::exception &e)
{
    const QString own = QString::fromUtf8(e.what());
    const FailureKind kind = failure_kind(e);
    if (kind == FailureKind::unexpected)
        return own;
    return i18n::t(failure_key(kind)) + QStringLiteral(" (") + own + QLatin1Char(')');
}

// How a command ends that failed: the exit code and text of the error being handled.
struct Ending
{
    int code = EXIT_FAILED;
    QString error;
};

Ending current_failure()
{
    try {
        throw;
    } catch (const Failure &f) {
        return { f.code, f.message };
    } catch (const ops::OperationError &e) {
        return { exit_code_of(e), error_text(e) };
    } catch (const UsageError &e) {
        return { EXIT_USAGE, QString::fromUtf8(e.what()) };
    } catch (const AdapterBusyError &e) {
        // Nothing was sent to the adapter: the holder is named, as it stands.
        return { EXIT_FAILED, QString::fromUtf8(e.what()) };
    } catch (const std::exception &e) {
        // A write, an echo, a read-back or a backup that failed.
        return { EXIT_FAILED, error_text(e) };
    } catch (...) {
        return { EXIT_FAILED, QStringLiteral("unknown error") };
    }
}

// The adapters --all works on: every one that answers, in enumeration order.
std::vector<ops::DeviceInfo> all_adapters(const Args &args, DeviceLocks &locks)
{
    if (args.has("--serial"))
        throw Failure { EXIT_USAGE, QStringLiteral("--all and --serial exclude each other") };
    std::vector<ops::DeviceInfo> answering = answering_adapters(locks);
    if (answering.empty())
        throw Failure { EXIT_NO_DEVICE, QStringLiteral("no adapter is attached") };
    return answering;
}

// One adapter's work: its result fields ("from", "to", ...) and its line of the summary.
struct AdapterDone
{
    Json fields;
    QString text;
};
using AdapterWork = std::function<AdapterDone(const ops::Target &, ops::Listener)>;

// Runs `work` on every adapter of `adapters` at once, one thread each; one adapter failing or
// going away leaves the others to end as they will. The result lists every adapter's outcome;
// the exit code is 0 only when every one succeeded, else that of the first that failed.
int run_on_all(Output &out, const std::vector<ops::DeviceInfo> &adapters, qint64 image_size,
    const AdapterWork &work)
{
    struct Outcome
    {
        Ending end { EXIT_OK, {} };
        AdapterDone done;
    };
    std::vector<Outcome> outcomes(adapters.size());
    // Read by every worker at once: const, so that no access detaches it.
    const QStringList names = [&adapters] {
        QStringList list;
        for (const ops::DeviceInfo &d : adapters)
            list << serial_or_path(d);
        return list;
    }();
    out.show_adapters(names);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < adapters.size(); ++i) {
            workers.emplace_back([&, i] {
                Outcome &o = outcomes[i];
                try {
                    o.done = work({ adapters[i].serial, adapters[i].path },
                        listener_for(out, image_size, names.at(qsizetype(i))));
                } catch (...) {
                    o.end = current_failure();
                }
            });
        }
    } // every worker has ended here
    int code = EXIT_OK;
    int failed = 0;
    Json list = Json::array();
    QStringList lines;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        const Outcome &o = outcomes[i];
        Json entry { { "serial", adapters[i].serial.toStdString() }, { "path", adapters[i].path },
            { "ok", o.end.code == EXIT_OK } };
        for (const auto &[key, value] : o.done.fields.items())
            entry[key] = value;
        entry["error"] = o.end.code == EXIT_OK ? Json() : Json(o.end.error.toStdString());
        list.push_back(entry);
        lines << (o.end.code == EXIT_OK
                ? QStringLiteral("%1  %2").arg(names[i], o.done.text)
                : QStringLiteral("%1  failed: %2").arg(names[i], o.end.error));
        if (o.end.code != EXIT_OK) {
            ++failed;
            if (code == EXIT_OK)
                code = o.end.code;
        }
    }
    const QString summary
        = QStringLiteral("%1 of %2 adapters failed").arg(failed).arg(adapters.size());
    if (failed > 0)
        lines << summary;
    out.result(
        { { "ok", failed == 0 }, { "count", adapters.size() }, { "failed", failed },
            { "devices", list }, { "error", failed == 0 ? Json() : Json(summary.toStdString()) } },
        lines.join(QLatin1Char('\n')));
    return code;
}

// ---- the commands -----------------------------------------------------------------------

int cmd_list(const Args &args, Output &out)
{
    DeviceLocks lock;
    lock.wait_for_other_programs = args.wait;
    const std::vector<ops::DeviceInfo> devices = ops::list_devices(lock);
    for (const auto &d : devices) {
        out.object("device", device_json(d));
        if (d.in_use_by) {
            out.line(QStringLiteral("%1  (in use by %2 (pid %3))")
                         .arg(QString::fromStdString(d.path), d.in_use_by->program)
                         .arg(d.in_use_by->pid));
            continue;
        }
        if (!d.answered) {
            out.line(QStringLiteral("%1  (not answering)").arg(QString::fromStdString(d.path)));
            continue;
        }
        out.line(
            QStringLiteral("%1  %2  %3  %4")
                .arg(QString::fromStdString(d.path),
                    d.serial.isEmpty() ? QStringLiteral("(no serial)") : d.serial, version_text(d),
                    d.boot_mode >= 0 ? QStringLiteral("%1 %2")
                                           .arg(d.boot_mode)
                                           .arg(ops::boot_mode_label(d.boot_mode))
                                     : QStringLiteral("-")));
    }
    if (devices.empty())
        throw Failure { EXIT_NO_DEVICE, QStringLiteral("no adapter is attached") };
    out.result({ { "ok", true }, { "count", devices.size() } }, {});
    return EXIT_OK;
}

int cmd_catalogue(const Args &args, Output &out)
{
    load_texts(args);
    const auto cloud = make_cloud();
    const Catalogue c = load_catalogue(args, *cloud);
    out.line(c.offline ? QStringLiteral("Catalogue (offline: the copy saved last time)")
                       : QStringLiteral("Catalogue (online)"));
    for (const FwEntry &e : c.entries) {
        const QString key = entry_text(e, "downloadKey");
        const QString path = cloud->cached_image_path(key);
        const bool cached = !path.isEmpty() && QFileInfo::exists(path);
        const QString version = entry_text(e, "version");
        const QString channel = entry_text(e, "channel");
        const QString notes = _note_text(e);
        out.object("firmware",
            { { "version", version.toStdString() },
                { "channel", channel.isEmpty() ? "stable" : channel.toStdString() },
                { "cached", cached }, { "notes", notes.toStdString() } });
        out.line(QStringLiteral("  %1  %2  %3  %4")
                     .arg(_fmt_ver(version), -9)
                     .arg(channel.isEmpty() ? QStringLiteral("stable") : channel, -6)
                     .arg(cached ? QStringLiteral("cached") : QStringLiteral("      "))
                     .arg(notes.simplified()));
    }
    out.result({ { "ok", true }, { "offline", c.offline }, { "count", c.entries.size() } }, {});
    return EXIT_OK;
}

// The version of a local image: --as, else the first x.y.z in its file name.
QString local_version(const Args &args, const QString &file)
{
    static const QRegularExpression in_name(QStringLiteral("(\\d+\\.\\d+\\.\\d+)"));
    const QString version = args.has("--as")
        ? args.value("--as")
        : in_name.match(QFileInfo(file).fileName()).captured(1);
    if (version.isEmpty())
        throw Failure { EXIT_USAGE,
            QStringLiteral("the version of %1 is not in its name: give it with --as").arg(file) };
    if (_parse_ver(version).size() < 3)
        throw Failure { EXIT_USAGE, QStringLiteral("\"%1\" is not a version").arg(version) };
    return strip_leading_v(version);
}

QByteArray read_image(const QString &file)
{
    // A regular file only (never a FIFO or a device such as /dev/zero), no larger than the
    // largest image, read no further than that, and not empty.
    QByteArray image;
    try {
        image = durable::read_all(file, qint64(MAX_FIRMWARE_SIZE));
    } catch (const durable::ReadError &e) {
        throw Failure { EXIT_USAGE,
            QString::fromUtf8(e.what())
                + QStringLiteral(" (an image is a regular file of at most %1 bytes)")
                      .arg(MAX_FIRMWARE_SIZE) };
    }
    if (image.isEmpty())
        throw Failure { EXIT_USAGE, QStringLiteral("%1: the image is empty").arg(file) };
    return image;
}

// An upgrade's result: its fields and its text ("5.6.0 -> 5.7.0", and how Block 1 was had).
Json upgrade_fields(const ops::UpgradeResult &r)
{
    const char *repaired = r.block1 == Block1Source::backup ? "backup"
        : r.block1 == Block1Source::defaults                ? "defaults"
                                                            : nullptr;
    Json fields { { "serial", r.serial.toStdString() },
        { "from", r.from.isEmpty() ? Json() : Json(r.from.toStdString()) },
        { "to", r.to.toStdString() } };
    fields["repaired"] = repaired ? Json(repaired) : Json();
    return fields;
}

QString upgrade_text(const ops::UpgradeResult &r)
{
    QString text = QStringLiteral("%1 -> %2")
                       .arg(r.from.isEmpty() ? QStringLiteral("needs repair") : _fmt_ver(r.from),
                           _fmt_ver(r.to));
    if (r.block1 == Block1Source::backup)
        text += QStringLiteral(" (settings restored from the backup)");
    else if (r.block1 == Block1Source::defaults)
        text += QStringLiteral(" (no backup: settings reset to the defaults)");
    return text;
}

int cmd_upgrade(const Args &args, Output &out)
{
    load_texts(args);
    const bool local = args.has("--file");
    if (local == !args.operands.isEmpty())
        throw Failure { EXIT_USAGE, QStringLiteral("give either VERSION or --file IMAGE") };
    if (args.has("--as") && !local)
        throw Failure { EXIT_USAGE, QStringLiteral("--as goes with --file") };

    std::unique_ptr<CloudSync> cloud;
    FwEntry entry;
    QByteArray image;
    QString target;
    if (local) {
        target = local_version(args, args.value("--file"));
        image = read_image(args.value("--file"));
    } else {
        cloud = make_cloud();
        const QString wanted = strip_leading_v(args.operands.first());
        for (const FwEntry &e : load_catalogue(args, *cloud).entries)
            if (strip_leading_v(entry_text(e, "version")) == wanted)
                entry = e;
        if (entry.is_null())
            throw Failure { EXIT_UNAVAILABLE,
                QStringLiteral("version %1 is not in the catalogue").arg(wanted) };
        target = entry_text(entry, "version");
    }

    DeviceLocks lock;
    lock.wait_for_other_programs = args.wait;
    // The catalogue's "size" is only shown; anything but a plain number shows no bytes.
    const auto listed = entry.find("size");
    const qint64 size = local                                   ? image.size()
        : listed != entry.end() && listed->is_number_unsigned() ? static_cast<qint64>(
              std::min<std::uint64_t>(listed->get<std::uint64_t>(), MAX_FIRMWARE_SIZE))
                                                                : 0;
    if (args.has("--all")) {
        const std::vector<ops::DeviceInfo> adapters = all_adapters(args, lock);
        // One question for all: asked when any of them changes its major version.
        const auto incompatible = [&target](bool needs_repair, const QString &version) {
            return !needs_repair && !_is_compatible_version(version, target);
        };
        const bool asked = std::any_of(adapters.begin(), adapters.end(),
            [&](const ops::DeviceInfo &d) { return incompatible(d.needs_repair, d.version); });
        if (asked)
            confirm(args, i18n::t("dialog.version_incompatible"));
        // The image is obtained and checked once, for every adapter.
        CloudSync::FirmwareImage obtained { image, false };
        if (!local) {
            out.step(progress::step_name(progress::Step::download));
            obtained = ops::obtain_firmware(*cloud, entry);
            check_interrupt();
        }
        return run_on_all(out, adapters, size, [&](const ops::Target &at, ops::Listener listener) {
            listener.connected = [&](const VexaDevice &dev) {
                if (!asked && incompatible(dev.needs_repair(), dev.version()))
                    throw Failure { EXIT_USAGE,
                        i18n::t("dialog.version_incompatible")
                            + QStringLiteral(" (not confirmed: add --yes)") };
                device_begins();
            };
            const ops::UpgradeResult r = local
                ? ops::write_firmware(image, target, lock, listener, at)
                : ops::install(obtained, entry, lock, listener, at);
            return AdapterDone { upgrade_fields(r), upgrade_text(r) };
        });
    }
    const ops::Target device = pick_target(args, lock);
    ops::Listener listener = listener_for(out, size);
    listener.connected = [&](const VexaDevice &dev) {
        // A device that needs repair has no version to compare: any firmware repairs it.
        if (!dev.needs_repair() && !_is_compatible_version(dev.version(), target))
            confirm(args, i18n::t("dialog.version_incompatible"));
        device_begins();
    };
    const ops::UpgradeResult r = local ? ops::write_firmware(image, target, lock, listener, device)
                                       : ops::upgrade(*cloud, entry, lock, listener, device);
    Json result { { "ok", true } };
    const Json fields = upgrade_fields(r);
    for (const auto &[key, value] : fields.items())
        result[key] = value;
    result["error"] = nullptr;
    out.result(result, QStringLiteral("upgraded %1: %2").arg(r.serial, upgrade_text(r)));
    return EXIT_OK;
}

int cmd_reset_data(const Args &args, Output &out)
{
    load_texts(args);
    DeviceLocks lock;
    lock.wait_for_other_programs = args.wait;
    if (args.has("--all")) {
        const std::vector<ops::DeviceInfo> adapters = all_adapters(args, lock);
        confirm(args, i18n::t("dialog.confirm_delete")); // once, for all of them
        return run_on_all(out, adapters, 0, [&](const ops::Target &at, ops::Listener listener) {
            QString version;
            listener.connected = [&](const VexaDevice &dev) {
                refuse_needs_repair(dev.needs_repair(), dev.serial());
                version = dev.version();
                device_begins();
            };
            const QString serial = ops::reset_data(lock, listener, at);
            return AdapterDone { { { "serial", serial.toStdString() },
                                     { "from", version.toStdString() },
                                     { "to", version.toStdString() } },
                QStringLiteral("user data reset") };
        });
    }
    const ops::Target device = pick_target(args, lock);
    QString version;
    ops::Listener listener = listener_for(out);
    listener.connected = [&](const VexaDevice &dev) {
        refuse_needs_repair(dev.needs_repair(), dev.serial());
        confirm(args, i18n::t("dialog.confirm_delete"));
        version = dev.version();
        device_begins();
    };
    const QString serial = ops::reset_data(lock, listener, device);
    out.result(
        { { "ok", true }, { "serial", serial.toStdString() }, { "from", version.toStdString() },
            { "to", version.toStdString() }, { "error", nullptr } },
        QStringLiteral("user data of %1 reset").arg(serial));
    return EXIT_OK;
}

int parse_mode(const QString &text)
{
    bool number = false;
    const int mode = text.toInt(&number);
    if (number && mode >= 0 && mode < int(PC_ENUM_DEV_LABELS.size()))
        return mode;
    for (int i = 0; i < int(PC_ENUM_DEV_LABELS.size()); ++i)
        if (text.compare(ops::boot_mode_label(i), Qt::CaseInsensitive) == 0)
            return i;
    throw Failure { EXIT_USAGE,
        QStringLiteral("\"%1\" is no boot mode: give 0-5 or a label (Auto, PS4(PC), "
                       "XB360(PC), SWITCH, PS5(T7), PS5(Tandro))")
            .arg(text) };
}

int cmd_history(const Args &args, Output &out)
{
    const QString serial = args.value("--serial");
    int shown = 0;
    for (const history::Entry &e : history::read()) {
        if (!serial.isEmpty() && e.serial != serial)
            continue;
        ++shown;
        out.object("history", history::to_json(e));
        QString what = e.operation;
        if (e.operation == QLatin1String("upgrade"))
            what += QStringLiteral(" %1 -> %2")
                        .arg(e.from.isEmpty() ? QStringLiteral("?") : e.from,
                            e.to.isEmpty() ? QStringLiteral("?") : e.to);
        if (e.boot_mode)
            what += QStringLiteral(" %1 %2")
                        .arg(*e.boot_mode)
                        .arg(ops::boot_mode_label(*e.boot_mode));
        if (!e.source.isEmpty())
            what += QStringLiteral(" (%1, MD5 %2)").arg(e.source, e.md5);
        // One entry, one line, whatever its fields hold.
        out.line(display::safe(
            QStringLiteral("%1  %2  %3  %4%5")
                .arg(e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                    e.serial.isEmpty() ? QStringLiteral("(no device)") : e.serial, what, e.result,
                    e.error.isEmpty() ? QString() : QStringLiteral(": ") + e.error)));
    }
    if (shown == 0)
        out.line(serial.isEmpty() ? QStringLiteral("no operations recorded yet")
                                  : QStringLiteral("no operations recorded for %1").arg(serial));
    out.result({ { "ok", true }, { "count", shown } }, {});
    return EXIT_OK;
}

int cmd_diagnose(const Args &args, Output &out)
{
    DeviceLocks lock;
    lock.wait_for_other_programs = args.wait;
    std::vector<diagnostics::Adapter> adapters;
    for (const ops::DeviceInfo &d : ops::list_devices(lock))
        adapters.push_back({ d.serial, d.version, d.boot_mode, d.needs_repair });
    const QString text = diagnostics::report(adapters);
    out.result({ { "ok", true }, { "report", text.toStdString() } }, text.trimmed());
    return EXIT_OK;
}

int cmd_boot_mode(const Args &args, Output &out)
{
    std::optional<int> mode;
    if (!args.operands.isEmpty())
        mode = parse_mode(args.operands.first());
    if (!mode && args.has("--all"))
        throw Failure { EXIT_USAGE, QStringLiteral("--all writes a MODE: give one") };
    DeviceLocks lock;
    lock.wait_for_other_programs = args.wait;
    if (!mode) {
        const ops::DeviceInfo device = choose_device(args, lock);
        refuse_needs_repair(device.needs_repair, device.serial);
        out.result(
            { { "ok", true }, { "serial", device.serial.toStdString() },
                { "boot_mode", device.boot_mode },
                { "boot_mode_label", ops::boot_mode_label(device.boot_mode).toStdString() } },
            QStringLiteral("%1 %2")
                .arg(device.boot_mode)
                .arg(ops::boot_mode_label(device.boot_mode)));
        return EXIT_OK;
    }
    // The checks before a write; the mode the adapter held goes into `before`.
    const auto check = [](const VexaDevice &dev, int &before) {
        refuse_needs_repair(dev.needs_repair(), dev.serial());
        if (!ver_ge(dev.version(), QString::fromLatin1(BOOT_MODE_MIN_VER)))
            throw Failure { EXIT_FAILED,
                QStringLiteral("firmware %1 has no boot modes (from %2 on)")
                    .arg(_fmt_ver(dev.version()), QString::fromLatin1(BOOT_MODE_MIN_VER)) };
        before = dev.get_pc_enum_type();
        device_begins();
    };
    if (args.has("--all")) {
        load_texts(args); // for the workers' error texts
        return run_on_all(
            out, all_adapters(args, lock), 0, [&](const ops::Target &at, ops::Listener listener) {
                int before = -1;
                listener.connected = [&](const VexaDevice &dev) { check(dev, before); };
                const QString serial = ops::write_boot_mode(*mode, lock, listener, at);
                return AdapterDone { { { "serial", serial.toStdString() },
                                         { "from", ops::boot_mode_label(before).toStdString() },
                                         { "to", ops::boot_mode_label(*mode).toStdString() } },
                    QStringLiteral("boot mode %1 %2").arg(*mode).arg(ops::boot_mode_label(*mode)) };
            });
    }
    const ops::Target device = pick_target(args, lock);
    int before = -1;
    ops::Listener listener;
    listener.connected = [&](const VexaDevice &dev) { check(dev, before); };
    const QString serial = ops::write_boot_mode(*mode, lock, listener, device);
    out.result({ { "ok", true }, { "serial", serial.toStdString() },
                   { "from", ops::boot_mode_label(before).toStdString() },
                   { "to", ops::boot_mode_label(*mode).toStdString() }, { "error", nullptr } },
        QStringLiteral("boot mode of %1: %2 %3")
            .arg(serial)
            .arg(*mode)
            .arg(ops::boot_mode_label(*mode)));
    return EXIT_OK;
}

int run(const Args &args, Output &out)
{
    int code = EXIT_OK;
    QString error;
    try {
        if (args.command == QLatin1String("list"))
            return cmd_list(args, out);
        if (args.command == QLatin1String("catalogue"))
            return cmd_catalogue(args, out);
        if (args.command == QLatin1String("history"))
            return cmd_history(args, out);
        if (args.command == QLatin1String("diagnose"))
            return cmd_diagnose(args, out);
        if (args.command == QLatin1String("upgrade"))
            code = cmd_upgrade(args, out);
        else if (args.command == QLatin1String("reset-data"))
            code = cmd_reset_data(args, out);
        else
            code = cmd_boot_mode(args, out);
    } catch (...) {
        load_texts(args); // the failure's text may be a translated one
        const Ending end = current_failure();
        code = end.code;
        error = end.error;
    }
    if (interrupt().requested) {
        code = EXIT_INTERRUPTED;
        if (error.isEmpty())
            out.problem(QStringLiteral("interrupted after the write had ended"));
        else
            error = QStringLiteral("interrupted: ") + error;
    }
    if (!error.isEmpty()) {
        out.problem(error);
        out.result({ { "ok", false }, { "serial", nullptr }, { "from", nullptr }, { "to", nullptr },
                       { "error", error.toStdString() } },
            {});
    }
    return code;
}

} // namespace

} // namespace vexa::cli

int main(int argc, char *argv[])
{
    using namespace vexa::cli;
    block_stop_signals();
#ifdef Q_OS_WIN
    // Every text is written as UTF-8: the console shows it as such, not in its ANSI code page.
    SetConsoleOutputCP(CP_UTF8);
#endif

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vexactl"));
    Args args;
    try {
        args = parse(QCoreApplication::arguments().mid(1));
    } catch (const UsageError &e) {
        std::fprintf(stderr, "vexactl: %s\nTry 'vexactl --help'.\n", e.what());
        return EXIT_USAGE;
    }
    if (args.help) {
        const QString text = args.command.isEmpty() ? help_text() : command_help(args.command);
        std::fputs(qUtf8Printable(text), stdout);
        return EXIT_OK;
    }
    if (args.version) {
        std::printf("vexactl %s\n", vexa::APP_VERSION + 1);
        return EXIT_OK;
    }

    Output out(args.json, args.quiet);
    out.capture_log();
    vexa::logging::open_log_file(); // without it the records reach the terminal alone
    if (!args.lang.isEmpty() && !vexa::i18n::is_language_code(args.lang)) {
        out.problem(QStringLiteral("unknown language \"%1\"").arg(args.lang));
        return EXIT_USAGE;
    }
    watch_signals();
    return run(args, out);
}
