// vexactl mirror DIR: the catalogue and its images written into a folder that a web server or a
// file share serves to the machines whose mirror_url names it (core/cloud/mirror_writer.h).

#include "cli/command_kit.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "core/cloud/mirror_writer.h"
#include "core/local/durable_file.h"
#include "core/versions.h"

#include <QDir>
#include <QFileInfo>

namespace vexa::cli {

namespace {

// The versions --only names (each given once or more, a value may list several by commas);
// empty: every one.
QStringList only_versions(const Args &args)
{
    // "5.6.0, v5.7.0" gives 5.6.0 and 5.7.0. The blanks go first, as a blank in front would hide
    // the v from strip_leading_v().
    QStringList versions;
    for (const QString &value : args.values("--only"))
        for (const QString &version : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            versions << strip_leading_v(version.trimmed());
    // A value such as "," leaves no version. Without this check the empty list would mean every
    // version.
    if (args.has("--only") && versions.isEmpty())
        throw Failure { EXIT_USAGE, QStringLiteral("--only needs a version") };
    return versions;
}

// The catalogue's entries that go into the mirror, in catalogue order.
FwList chosen_entries(const FwList &offered, const QStringList &only)
{
    if (only.isEmpty())
        return offered;
    FwList chosen;
    // Starts with all the versions asked for and loses each one that is found; removeAll also
    // takes out a version that was given twice. What remains is reported in one message, and a
    // single missing version stops the mirror before anything is written.
    QStringList missing = only;
    for (const FwEntry &entry : offered) {
        const QString version = strip_leading_v(entry.version);
        if (only.contains(version)) {
            chosen.push_back(entry);
            missing.removeAll(version);
        }
    }
    if (!missing.isEmpty())
        throw Failure { EXIT_UNAVAILABLE,
            QStringLiteral("not in the catalogue: %1").arg(missing.join(QStringLiteral(", "))) };
    return chosen;
}

// Compares real paths, so a link or a ".." does not hide that two names mean one folder.
// canonicalFilePath() is empty for a path that does not exist; without the first test two missing
// folders would count as the same.
bool same_folder(const QString &a, const QString &b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

} // namespace

int cmd_mirror(const Args &args, Output &out)
{
    if (args.operands.isEmpty())
        throw Failure { EXIT_USAGE,
            QStringLiteral("give the mirror's folder: vexactl mirror DIR") };
    const QString folder = QDir::cleanPath(QFileInfo(args.operands.first()).absoluteFilePath());
    const QString shown = QDir::toNativeSeparators(folder);
    const QStringList only = only_versions(args);
    const auto cloud = make_cloud();
    // Checked before the catalogue is fetched. Otherwise one folder would be both the source and
    // the target of the copy.
    if (cloud->mirror().kind == mirror::Address::Kind::folder
        && same_folder(cloud->mirror().folder, folder))
        throw Failure { EXIT_USAGE,
            QStringLiteral("%1 is the mirror this machine reads (mirror_url): a mirror is made "
                           "from the cloud or from another mirror")
                .arg(shown) };
    out.step("catalogue");
    const Catalogue catalogue = load_catalogue(args, *cloud);
    // cmd_catalogue() is content with the saved copy; a mirror is made only from a catalogue that
    // was fetched now.
    if (catalogue.offline)
        throw Failure { EXIT_UNAVAILABLE,
            QStringLiteral("the catalogue cannot be fetched now (%1); the mirror %2 was left as "
                           "it was")
                .arg(catalogue.fault, shown) };
    const FwList entries = chosen_entries(catalogue.entries, only);

    out.step("images");
    mirror::WriteListener listener;
    listener.image_begins = [&](int index, int count, const FwEntry &) {
        check_interrupt(); // between images: the old mirror stays as it was
        // The test keeps a count of 0 from dividing by zero. The bar reaches its end with the
        // progress(1.0) after the write.
        out.progress(count > 0 ? double(index) / count : 0.0);
    };
    listener.image_done = [&](const FwEntry &entry, const QString &path, bool fetched) {
        const QString &version = entry.version;
        out.object("image",
            { { "version", version.toStdString() }, { "path", path.toStdString() },
                { "fetched", fetched } });
        out.note(QStringLiteral("%1 %2 (%3)")
                     .arg(fetched ? QStringLiteral("fetched") : QStringLiteral("kept   "), path,
                         version));
    };
    mirror::WriteResult written;
    // The exit code tells the two apart: EXIT_UNAVAILABLE for an image that could not be had,
    // EXIT_FAILED for a file that could not be written. The Failure that check_interrupt() throws
    // in the listener matches neither and keeps its own exit code.
    try {
        // Gets the whole manifest as it came beside the chosen entries, which --only may have cut
        // down.
        written = mirror::write(*cloud, folder, catalogue.manifest, entries, listener);
    } catch (const mirror::ImageUnavailable &e) {
        throw Failure { EXIT_UNAVAILABLE,
            QStringLiteral("%1; the mirror %2 was left as it was")
                .arg(QString::fromUtf8(e.what()), shown) };
    } catch (const durable::WriteError &e) {
        throw Failure { EXIT_FAILED,
            QStringLiteral("%1; the mirror %2 was left as it was")
                .arg(QString::fromUtf8(e.what()), shown) };
    }
    out.progress(1.0);
    out.result({ { "ok", true }, { "folder", shown.toStdString() }, { "images", written.images },
                   { "fetched", written.fetched }, { "kept", written.kept },
                   { "removed", written.removed }, { "error", nullptr } },
        QStringLiteral("mirror %1: %2 images (%3 fetched, %4 kept, %5 removed)")
            .arg(shown)
            .arg(written.images)
            .arg(written.fetched)
            .arg(written.kept)
            .arg(written.removed));
    return EXIT_OK;
}

} // namespace vexa::cli
