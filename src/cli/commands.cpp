/*
 * Carries out vexactl's commands for adapters, the catalogue and the history on top of the
 * operations in core. A command that touches adapters takes the locks as --wait says, settles on
 * one adapter or all of them, and hands a writing operation a listener. The listener's `connected`
 * callback runs on the opened device before its first write; the refusals and the call of
 * device_begins() sit there, and for a single adapter the question too. Results leave through
 * `out` as JSON fields and text, and a command that cannot go on throws Failure with its exit
 * code. load_texts() has to run before a translated question or error text is needed.
 */
#include "cli/commands.h"

#include "cli/all_adapters.h"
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

namespace vexa::cli {

int cmd_list(const Args &args, Output &out)
{
    DeviceLocks lock;
    wait_as_asked(args, lock);
    const std::vector<ops::DeviceInfo> devices = ops::list_devices(lock);
    for (const auto &d : devices) {
        // Sent before the state checks, so the JSON output has every adapter, also those whose
        // text line is cut short by a `continue` below.
        out.object("device", device_json(d));
        // The first reason that applies is the one shown. The full line with serial, version and
        // boot mode is left to an adapter that passes all three checks.
        if (d.in_use_by) {
            out.line(QStringLiteral("%1  (in use by %2 (pid %3))")
                         .arg(QString::fromStdString(d.path), d.in_use_by->program)
                         .arg(d.in_use_by->pid));
            continue;
        }
        if (d.access_denied) {
            out.line(QStringLiteral("%1  (may not be opened by this user: %2)")
                         .arg(QString::fromStdString(d.path), d.open_error));
            continue;
        }
        if (!d.answered) {
            out.line(QStringLiteral("%1  (not answering)").arg(QString::fromStdString(d.path)));
            continue;
        }
        // A negative boot mode means there is none to show: it prints as "-" and its label is not
        // looked up. The five strings go in with one arg() call, so a percent sign in one of them
        // is not taken for a later placeholder.
        out.line(
            QStringLiteral("%1  %2  %3  %4%5")
                .arg(QString::fromStdString(d.path),
                    d.serial.isEmpty() ? QStringLiteral("(no serial)") : d.serial, version_text(d),
                    d.boot_mode >= 0 ? QStringLiteral("%1 %2")
                                           .arg(d.boot_mode)
                                           .arg(ops::boot_mode_label(d.boot_mode))
                                     : QStringLiteral("-"),
                    d.repair.isEmpty() ? QString() : QStringLiteral("  (%1)").arg(d.repair)));
    }
    if (devices.empty())
        throw Failure { EXIT_NO_DEVICE, QStringLiteral("no adapter is attached") };
    // An adapter is there that this user may not open: what to do about it ends the list.
    if (const auto denied = std::find_if(devices.begin(), devices.end(),
            [](const ops::DeviceInfo &d) { return d.access_denied; });
        denied != devices.end()) {
        // error_text() needs the texts. Loading them on this path only keeps the ordinary list
        // fast. The message tells of the first denied adapter; the others have had their lines
        // above.
        load_texts(args);
        throw Failure { EXIT_FAILED,
            error_text(ops::access_denied(denied->path, denied->open_error.toStdString())) };
    }
    out.result({ { "ok", true }, { "count", devices.size() } }, {});
    return EXIT_OK;
}

// Needs no adapter and so takes no locks. Being offline is no failure here: the saved copy is
// shown, marked as offline in the heading and the JSON, and the exit code stays EXIT_OK.
int cmd_catalogue(const Args &args, Output &out)
{
    load_texts(args);
    const auto cloud = make_cloud();
    const Catalogue c = load_catalogue(args, *cloud);
    const mirror::Address &mirror = cloud->mirror();
    // Offline is tested first, so a mirror that is set but gave no answer is not named as the
    // source of the list.
    out.line(c.offline        ? QStringLiteral("Catalogue (offline: the copy saved last time)")
            : mirror.in_use() ? QStringLiteral("Catalogue (from the mirror %1)").arg(mirror.shown)
                              : QStringLiteral("Catalogue (online)"));
    for (const FwEntry &e : c.entries) {
        const QString path = cloud->cached_image_path(e.download_key);
        // "Cached" says that the image's file is there; its content is not checked here. An empty
        // path counts as not cached.
        const bool cached = !path.isEmpty() && QFileInfo::exists(path);
        const QString &version = e.version;
        const QString &channel = e.channel;
        const QString notes = _note_text(e);
        out.object("firmware",
            { { "version", version.toStdString() },
                { "channel", channel.isEmpty() ? "stable" : channel.toStdString() },
                { "cached", cached }, { "notes", notes.toStdString() } });
        // Negative widths pad on the right: "beta" gets two blanks to fill the 6 columns that
        // "stable" takes. Six blanks stand in for "cached", so the notes stay in one column, and
        // simplified() folds their line breaks into blanks to keep an entry on one line.
        out.line(QStringLiteral("  %1  %2  %3  %4")
                     .arg(_fmt_ver(version), -9)
                     .arg(channel.isEmpty() ? QStringLiteral("stable") : channel, -6)
                     .arg(cached ? QStringLiteral("cached") : QStringLiteral("      "))
                     .arg(notes.simplified()));
    }
    out.result({ { "ok", true }, { "offline", c.offline }, { "count", c.entries.size() },
                   { "mirror", mirror.in_use() ? Json(mirror.shown.toStdString()) : Json() } },
        {});
    return EXIT_OK;
}

namespace {

// The version of a local image: --as, else the first x.y.z in its file name.
QString local_version(const Args &args, const QString &file)
{
    // Takes the first match in the file name, without its folders: "fw_5.7.0_1.2.3.bin" gives
    // 5.7.0. Without a match captured(1) is empty, which the next check turns into a usage error.
    static const QRegularExpression in_name(QStringLiteral("(\\d+\\.\\d+\\.\\d+)"));
    const QString version = args.has("--as")
        ? args.value("--as")
        : in_name.match(QFileInfo(file).fileName()).captured(1);
    if (version.isEmpty())
        throw Failure { EXIT_USAGE,
            QStringLiteral("the version of %1 is not in its name: give it with --as").arg(file) };
    // Matters for --as, which may hold any text; a match from the file name has its three numbers
    // by the pattern.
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
        // A file that cannot be read, or is too large, counts as a wrong argument: the command
        // ends with EXIT_USAGE, not EXIT_FAILED.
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
    // Stays null when Block 1 came from neither the backup nor the defaults. The null pointer must
    // not reach the Json constructor as a string, hence the test where `repaired` is stored.
    const char *repaired = r.block1 == Block1Source::backup ? "backup"
        : r.block1 == Block1Source::defaults                ? "defaults"
                                                            : nullptr;
    // An empty `from` becomes a JSON null here and "needs repair" in upgrade_text(). The keys are
    // there in either case, so a script need not test for them.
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

// Without VERSION: the version whose upgrade of the adapter was interrupted, which the repair
// writes again.
QString interrupted_target(const Args &args)
{
    // An interrupted upgrade belongs to one serial, so it cannot give a version for all adapters.
    if (args.has("--all"))
        throw Failure { EXIT_USAGE, QStringLiteral("give either VERSION or --file IMAGE") };
    // These locks live only for the look-up. cmd_upgrade() makes its own after the catalogue is
    // loaded.
    DeviceLocks lock;
    wait_as_asked(args, lock);
    const ops::DeviceInfo device = choose_device(args, lock);
    // The journal is asked by serial; an empty upgrade_to means that it holds no version to write
    // again for this adapter.
    const QString target = ops::journal_repair(device.serial).upgrade_to;
    if (target.isEmpty())
        throw Failure { EXIT_USAGE,
            QStringLiteral("give either VERSION or --file IMAGE (no interrupted upgrade of %1 to "
                           "repeat)")
                .arg(serial_or_path(device)) };
    return target;
}

} // namespace

// Settles what to write first, then which adapters get it: a wrong option, an unreadable image or
// an unknown version ends the command before any adapter is written. `cloud` and `entry` are set
// only without --file, so they may be dereferenced only where `local` is false. With --all the
// image is obtained once and run_on_all() writes it to each adapter; otherwise one operation does
// the whole upgrade.
int cmd_upgrade(const Args &args, Output &out)
{
    load_texts(args);
    const bool local = args.has("--file");
    if (local && !args.operands.isEmpty())
        throw Failure { EXIT_USAGE, QStringLiteral("give either VERSION or --file IMAGE") };
    if (args.has("--as") && !local)
        throw Failure { EXIT_USAGE, QStringLiteral("--as goes with --file") };

    std::unique_ptr<CloudSync> cloud;
    std::optional<FwEntry> entry;
    QByteArray image;
    QString target;
    if (local) {
        target = local_version(args, args.value("--file"));
        image = read_image(args.value("--file"));
    } else {
        cloud = make_cloud();
        const QString wanted = args.operands.isEmpty() ? interrupted_target(args)
                                                       : strip_leading_v(args.operands.first());
        // The loop keeps the temporary Catalogue alive through its `entries` member, and `entry`
        // takes a copy that outlives it. The leading v is stripped on both sides, so "v5.7.0"
        // finds "5.7.0". There is no break: of two entries with the same version the later one is
        // taken.
        for (const FwEntry &e : load_catalogue(args, *cloud).entries)
            if (strip_leading_v(e.version) == wanted)
                entry = e;
        // A beta without its code is not among the entries, so asking for it ends here too.
        if (!entry)
            throw Failure { EXIT_UNAVAILABLE,
                QStringLiteral("version %1 is not in the catalogue").arg(wanted) };
        target = entry->version;
    }

    DeviceLocks lock;
    wait_as_asked(args, lock);
    // The catalogue's "size" is only shown; anything but a plain number shows no bytes.
    const qint64 size = local ? image.size()
        : entry->size
        ? static_cast<qint64>(std::min<std::uint64_t>(*entry->size, MAX_FIRMWARE_SIZE))
        : 0;
    if (args.has("--all")) {
        const std::vector<ops::DeviceInfo> adapters = all_adapters(args, lock);
        // One question for all: asked when any of them changes its major version.
        const auto incompatible = [&target](bool needs_repair, const QString &version) {
            return ops::asks_before_upgrade(needs_repair, version, target);
        };
        // Decided from what all_adapters() read, before the image is fetched: a No costs no
        // download and leaves every adapter as it was.
        const bool asked = std::any_of(adapters.begin(), adapters.end(),
            [&](const ops::DeviceInfo &d) { return incompatible(d.needs_repair, d.version); });
        if (asked)
            confirm(args, i18n::t("dialog.version_incompatible"));
        // The image is obtained and checked once, for every adapter.
        CloudSync::FirmwareImage obtained { image, false };
        if (!local) {
            out.step(progress::step_name(progress::Step::download));
            // A failed download ends the command before any adapter is written. The check after it
            // catches an interrupt that came too late to cancel the download.
            obtained = ops::obtain_firmware(*cloud, *entry);
            check_interrupt();
        }
        return run_on_all(out, adapters, size, [&](const ops::Target &at, ops::Listener listener) {
            // The listener is this adapter's own copy, so setting `connected` on it does not touch
            // that of another adapter.
            listener.connected = [&](const VexaDevice &dev) {
                // The state is looked at again on the opened device, as it may differ from the one
                // `asked` was based on. If nobody was asked and the question turns out to be
                // needed, this adapter is refused instead of asking in the middle of the run. If
                // it was asked, the one answer covers this adapter too.
                if (!asked && incompatible(dev.needs_repair(), dev.version()))
                    throw Failure { EXIT_USAGE,
                        i18n::t("dialog.version_incompatible")
                            + QStringLiteral(" (not confirmed: add --yes)") };
                device_begins();
            };
            // Both calls use the bytes already in memory: the local file's, or the image obtained
            // above.
            const ops::UpgradeResult r = local
                ? ops::write_firmware(image, target, lock, listener, at)
                : ops::install(obtained, *entry, lock, listener, at);
            return AdapterDone { upgrade_fields(r), upgrade_text(r) };
        });
    }
    const ops::Target device = pick_target(args, lock);
    ops::Listener listener = listener_for(out, size);
    // pick_target() has not opened the adapter, so its version is first known here and the
    // question has to be asked inside the operation. device_begins() comes last: an interrupt
    // during the question still ends the command before the first write, because device_begins()
    // checks for it.
    listener.connected = [&](const VexaDevice &dev) {
        if (ops::asks_before_upgrade(dev.needs_repair(), dev.version(), target))
            confirm(args, i18n::t("dialog.version_incompatible"));
        device_begins();
    };
    // ops::upgrade() is given the cloud client and gets the image itself, unlike ops::install()
    // above, which takes one already obtained.
    const ops::UpgradeResult r = local ? ops::write_firmware(image, target, lock, listener, device)
                                       : ops::upgrade(*cloud, *entry, lock, listener, device);
    Json result { { "ok", true } };
    // Kept in a variable because items() only refers to its object; looping over the items() of a
    // temporary could leave it dangling. The loop puts the fields beside "ok" instead of nesting
    // them.
    const Json fields = upgrade_fields(r);
    for (const auto &[key, value] : fields.items())
        result[key] = value;
    result["error"] = nullptr;
    out.result(result, QStringLiteral("upgraded %1: %2").arg(r.serial, upgrade_text(r)));
    return EXIT_OK;
}

// Reports the same version as `from` and `to`, since a reset leaves the firmware as it is. The
// version is taken in `connected`, because the operation returns only the serial. With --all the
// question comes before any adapter is opened for the reset, otherwise inside `connected`.
int cmd_reset_data(const Args &args, Output &out)
{
    load_texts(args);
    DeviceLocks lock;
    wait_as_asked(args, lock);
    if (args.has("--all")) {
        const std::vector<ops::DeviceInfo> adapters = all_adapters(args, lock);
        confirm(args, i18n::t("dialog.confirm_delete")); // once, for all of them
        return run_on_all(out, adapters, 0, [&](const ops::Target &at, ops::Listener listener) {
            // Local to this call, so adapters handled at the same time do not overwrite each
            // other's version.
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
    // The order counts: an adapter that needs repair is refused before the user is asked about it,
    // and device_begins() follows the answer, so that a No or an interrupt ends the command with
    // the data still there.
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

namespace {

// Tries the text as a number first, then as a label in any case: "2" gives 2, "ps5(t7)" gives the
// index of that label. A number out of range, such as "9", is not refused at once but falls
// through to the labels and ends in the usage error when none matches.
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

} // namespace

// Reads the recorded operations only; no adapter has to be attached and no lock is taken. Having
// nothing to show is a success with count 0, unlike cmd_list() without an adapter.
int cmd_history(const Args &args, Output &out)
{
    const QString serial = args.value("--serial");
    int shown = 0;
    for (const history::Entry &e : history::read()) {
        // With --serial, entries that have no serial are left out as well.
        if (!serial.isEmpty() && e.serial != serial)
            continue;
        ++shown;
        Json fields = history::to_json(e);
        fields["state"] = e.result.toStdString(); // ok, failed, interrupted or running
        out.object("history", fields);
        QString what = e.operation;
        // A side that was not recorded shows as "?", for example "upgrade 5.6.0 -> ?".
        if (e.operation == QLatin1String("upgrade"))
            what += QStringLiteral(" %1 -> %2")
                        .arg(e.from.isEmpty() ? QStringLiteral("?") : e.from,
                            e.to.isEmpty() ? QStringLiteral("?") : e.to);
        // Tests whether a mode was recorded, not its value, so mode 0 is shown too.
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
    wait_as_asked(args, lock);
    std::vector<diagnostics::Adapter> adapters;
    QString adapters_note;
    // Only an unavailable HID layer is caught: the report is then made with an empty adapter list
    // and the reason as its note. Any other error ends the command.
    try {
        for (const ops::DeviceInfo &d : ops::list_devices(lock))
            adapters.push_back({ d.serial, d.version, d.boot_mode, d.needs_repair });
    } catch (const HidUnavailableError &e) {
        // The rest of the report is what support needs most then.
        adapters_note = QString::fromUtf8(e.what());
    }
    const QString text = diagnostics::report(adapters, adapters_note);
    out.result({ { "ok", true }, { "report", text.toStdString() } }, text.trimmed());
    return EXIT_OK;
}

// Shows the boot mode without an operand and writes it with one. The operand is parsed before the
// locks are taken, so a mistyped mode fails at once instead of after waiting for another program.
int cmd_boot_mode(const Args &args, Output &out)
{
    std::optional<int> mode;
    if (!args.operands.isEmpty())
        mode = parse_mode(args.operands.first());
    if (!mode && args.has("--all"))
        throw Failure { EXIT_USAGE, QStringLiteral("--all writes a MODE: give one") };
    DeviceLocks lock;
    wait_as_asked(args, lock);
    if (!mode) {
        // choose_device() has already read the mode along with the rest, so showing it needs no
        // operation.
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
        // Firmware without boot modes is refused by the operation itself, before this.
        refuse_needs_repair(dev.needs_repair(), dev.serial());
        // Has to be read before the write, which replaces it; the operation returns only the
        // serial.
        before = dev.get_pc_enum_type();
        device_begins();
    };
    if (args.has("--all")) {
        load_texts(args); // for the workers' error texts
        return run_on_all(
            out, all_adapters(args, lock), 0, [&](const ops::Target &at, ops::Listener listener) {
                // One variable for each adapter, as several may be handled at once. It is filled
                // by `connected` before the write, so -1 is not what a finished write reports.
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
    // A plain listener: a mode change shows no progress here and, unlike a reset, asks no
    // question.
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

} // namespace vexa::cli
