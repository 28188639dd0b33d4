#include "cli/command_kit.h"

#include "cli/interrupt.h"
#include "core/cloud/cloud_sync.h"
#include "core/device/flash_map.h"
#include "core/device/hid_protocol.h"
#include "core/diagnostics.h"
#include "core/display_text.h"
#include "core/failure.h"
#include "core/local/durable_file.h"
#include "core/local/history.h"
#include "core/local/logging.h"
#include "core/local/settings.h"
#include "core/operations.h"
#include "core/versions.h"
#include "i18n/i18n.h"
#include "i18n/notes.h"
#include "version.h"
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vexa::cli {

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

void wait_as_asked(const Args &args, DeviceLocks &locks)
{
    locks.wait.enabled = args.wait;
    locks.wait.limit
        = std::chrono::milliseconds(args.wait_limit_s < 0 ? -1 : qint64(args.wait_limit_s) * 1000);
    const int limit = args.wait_limit_s;
    locks.wait.announce = [limit](const QString &busy) {
        static std::mutex said;
        const std::lock_guard guard(said);
        const QString most = limit < 0 ? QString() : QStringLiteral(" (at most %1 s)").arg(limit);
        std::cerr << qPrintable(
            QStringLiteral("waiting%1: %2; Ctrl-C stops the waiting").arg(most, busy))
                  << std::endl;
    };
    // Ctrl-C and SIGTERM end the waiting: nothing has been sent to the adapter yet.
    locks.wait.check = [] { check_interrupt(); };
}

Json device_json(const ops::DeviceInfo &d)
{
    Json j { { "path", d.path }, { "answered", d.answered },
        { "serial", d.serial.isEmpty() ? Json() : Json(d.serial.toStdString()) },
        { "version", d.version.isEmpty() ? Json() : Json(d.version.toStdString()) },
        { "needs_repair", d.needs_repair }, { "access_denied", d.access_denied } };
    j["repair"] = d.repair.isEmpty() ? Json() : Json(d.repair.toStdString());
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
            catalogue_fault_text(CatalogueFault::folder_not_writable,
                QDir::toNativeSeparators(CloudSync::home_cache_dir())) };
    }
}

Catalogue load_catalogue(const Args &args, const CloudSync &cloud)
{
    const bool beta = args.has("--beta");
    if (beta) {
        const QString code = Settings::get().beta_code;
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
                : QStringLiteral("no catalogue: %1, and none is saved").arg(result.description()) };
    Catalogue c;
    c.offline = result.from_cache;
    c.fault = result.description();
    c.manifest = *result.manifest;
    FwList offered;
    try {
        if (!result.manifest->is_object() || !result.manifest->contains("firmware"))
            throw std::runtime_error("no firmware member");
        offered = installable_entries(*result.manifest);
    } catch (const std::runtime_error &) {
        throw Failure { EXIT_UNAVAILABLE, QStringLiteral("the catalogue lists no firmware") };
    }
    for (const FwEntry &e : offered) {
        if (e.is_beta() && !beta)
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
ops::Listener listener_for(Output &out, qint64 image_size, const QString &serial)
{
    ops::Listener l;
    l.step = [&out, serial](
                 const progress::Span &span) { out.step(progress::step_name(span.step), serial); };
    l.progress
        = [&out, image_size, serial](double device, double whole, const progress::Span &span) {
              out.step(progress::step_name(span.step), serial);
              const qint64 bytes = image_bytes_at(device, image_size);
              out.progress(whole, bytes, bytes > 0 ? image_size : 0, serial);
          };
    return l;
}

// ---- every attached adapter at once (--all) ---------------------------------------------

int exit_code_of(FailureKind kind)
{
    switch (kind) {
    case FailureKind::image_unavailable:
        return EXIT_UNAVAILABLE;
    case FailureKind::not_connected:
        return EXIT_NO_DEVICE;
    default:
        return EXIT_FAILED;
    }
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

Ending current_failure()
{
    try {
        throw;
    } catch (const Failure &f) {
        return { f.code, f.message };
    } catch (const UsageError &e) {
        return { EXIT_USAGE, QString::fromUtf8(e.what()) };
    } catch (const Error &e) {
        // Another program holds the adapter, nothing was sent to it: the holder is named, as
        // it stands.
        if (e.kind() == FailureKind::adapter_in_use)
            return { EXIT_FAILED, QString::fromUtf8(e.what()) };
        return { exit_code_of(e.kind()), error_text(e) };
    } catch (const std::exception &e) {
        // A write, an echo, a read-back or a backup that failed.
        return { EXIT_FAILED, error_text(e) };
    } catch (...) {
        return { EXIT_FAILED, QStringLiteral("unknown error") };
    }
}

} // namespace vexa::cli
