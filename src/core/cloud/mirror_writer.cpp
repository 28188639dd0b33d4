#include "core/cloud/mirror_writer.h"

#include "core/cloud/ebf.h"
#include "core/cloud/mirror.h"
#include "core/local/durable_file.h"
#include "core/local/json_file.h"
#include "core/local/leftovers.h"
#include "core/local/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>

#include <optional>

namespace vexa::mirror {

namespace {

// The largest image a mirror is trusted to hold (as the cloud's downloads).
constexpr qint64 MAX_IMAGE_BYTES = 256 * 1024 * 1024;
const QString LOCK_FILE = QStringLiteral(".vexactl-mirror.lock");
constexpr auto SERVED = durable::Sharing::served;

// The image at `file` when it is the one `entry` describes, byte for byte.
std::optional<QByteArray> held_image(const QString &file, const FwEntry &entry)
{
    if (!QFileInfo(file).isFile())
        return std::nullopt;
    try {
        QByteArray image = durable::read_all(file, MAX_IMAGE_BYTES);
        if (digest_mismatch(image, entry.md5, entry.sha256).isEmpty())
            return image;
    } catch (const durable::ReadError &e) {
        qCWarning(lcCloud, "%s; it is fetched again", e.what());
    }
    return std::nullopt;
}

// Where an image may lie in the mirror: first below images/ as the cloud keys it (so that the
// image cache of a reader names it as the cloud's), else in a folder named after its MD5.
QStringList places_of(const FwEntry &entry)
{
    static const QRegularExpression md5_form(QStringLiteral("^[0-9a-f]{32}$"));
    const QString &key = entry.download_key;
    const QString &md5 = entry.md5;
    QStringList places;
    if (const QString by_key = IMAGES_FOLDER + u'/' + key; is_inside_path(by_key))
        places << by_key;
    QString name = key.mid(key.lastIndexOf(u'/') + 1);
    if (!is_inside_path(name))
        name = QStringLiteral("image.bin");
    places << IMAGES_FOLDER + u'/'
            + (md5_form.match(md5).hasMatch() ? md5 : QStringLiteral("unnamed")) + u'/' + name;
    return places;
}

// The mirror's SHA256SUMS as it stands; empty when there is none or it cannot be read (its
// images are then judged by their bytes alone, and none is removed).
Sums sums_in(const QString &root)
{
    const QString file = QDir(root).filePath(SUMS_FILE);
    if (!QFileInfo::exists(file))
        return {};
    try {
        return parse_sums(durable::read_all(file, json_file::MAX_BYTES));
    } catch (const std::exception &e) {
        qCWarning(lcCloud, "the mirror's %s is not used (%s): images are checked by their bytes",
            qUtf8Printable(SUMS_FILE), e.what());
        return {};
    }
}

// Removes the image at `path` and the folders below images/ that it leaves empty.
bool remove_image(const QString &root, const QString &path)
{
    if (!is_inside_path(path) || !path.startsWith(IMAGES_FOLDER + u'/'))
        return false; // never anything a mirror's sums could name outside its images
    const QDir dir(root);
    if (!QFile::remove(dir.filePath(path)))
        return false;
    for (QString folder = QFileInfo(path).path();
         folder != IMAGES_FOLDER && folder != QLatin1String("."); folder = QFileInfo(folder).path())
        if (!dir.rmdir(folder))
            break; // not empty
    return true;
}

class FolderLock
{
public:
    explicit FolderLock(const QString &root)
        : _lock(QDir(root).filePath(LOCK_FILE))
    {
        _lock.setStaleLockTime(0); // stale only when its holder has ended
        if (_lock.tryLock(0))
            return;
        qint64 pid = 0;
        QString host;
        QString program;
        _lock.getLockInfo(&pid, &host, &program);
        throw std::runtime_error(
            QStringLiteral("another program (%1, pid %2) is writing the mirror %3")
                .arg(program.isEmpty() ? QStringLiteral("unknown") : program)
                .arg(pid)
                .arg(QDir::toNativeSeparators(root))
                .toStdString());
    }

private:
    QLockFile _lock;
};

} // namespace

WriteResult write(const CloudSync &source, const QString &folder,
    const nlohmann::ordered_json &manifest, const FwList &entries, const WriteListener &listener)
{
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QDir dir(root);
    durable::make_folder(root, SERVED);
    const FolderLock lock(root);
    leftovers::remove_abandoned(root);
    const Sums before = sums_in(root);

    WriteResult result;
    Sums after;
    std::map<QString, QString> md5_at; // the places taken in this run, with their image's MD5
    QStringList added; // places this run wrote that the old mirror did not list
    nlohmann::ordered_json firmware = nlohmann::ordered_json::array();
    try {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const FwEntry &entry = entries[i];
            if (listener.image_begins)
                listener.image_begins(static_cast<int>(i), static_cast<int>(entries.size()), entry);
            const QString &md5 = entry.md5;
            const QStringList places = places_of(entry);
            const auto free_for_it = [&](const QString &place) {
                const auto taken = md5_at.find(place);
                return taken == md5_at.end() || taken->second == md5;
            };
            QString path;
            std::optional<QByteArray> image;
            for (const QString &place : places)
                if (free_for_it(place) && (image = held_image(dir.filePath(place), entry))) {
                    path = place;
                    break;
                }
            const bool fetched = !image;
            if (fetched) {
                // A place the old manifest may still name for another image is left to it.
                path = places.last();
                for (const QString &place : places)
                    if (free_for_it(place) && !before.count(place)) {
                        path = place;
                        break;
                    }
                QString why;
                std::optional<CloudSync::FirmwareImage> got
                    = source.fetch_firmware(entry.download_key, md5, entry.sha256, &why);
                if (!got)
                    throw ImageUnavailable(
                        QStringLiteral("the image of %1 (%2) could not be had%3")
                            .arg(entry.version, entry.download_key,
                                why.isEmpty() ? QString() : QStringLiteral(": ") + why)
                            .toStdString());
                if (!before.count(path))
                    added << path;
                durable::replace(dir.filePath(path), got->bytes, SERVED);
                image = std::move(got->bytes);
                ++result.fetched;
            } else {
                ++result.kept;
            }
            md5_at[path] = md5;
            after[path] = ebf::sha256_hex(*image);
            nlohmann::ordered_json mirrored = entry.published;
            mirrored["downloadKey"] = path.toStdString();
            firmware.push_back(std::move(mirrored));
            if (listener.image_done)
                listener.image_done(entry, path, fetched);
        }
        nlohmann::ordered_json mirrored = manifest;
        mirrored["firmware"] = std::move(firmware);
        // Readers of the old manifest keep finding the sums of its images until it is replaced.
        Sums both = before;
        for (const auto &[path, sha256] : after)
            both[path] = sha256;
        durable::replace(dir.filePath(SUMS_FILE), format_sums(both), SERVED);
        durable::replace(dir.filePath(MANIFEST_FILE), json_file::dump(mirrored), SERVED);
    } catch (...) {
        for (const QString &path : added)
            remove_image(root, path);
        throw;
    }
    for (const auto &[path, sha256] : before)
        if (!after.count(path) && remove_image(root, path))
            ++result.removed;
    try {
        durable::replace(dir.filePath(SUMS_FILE), format_sums(after), SERVED);
    } catch (const durable::WriteError &e) {
        // The sums written before the manifest still vouch for every image it names.
        qCWarning(lcCloud, "%s: it lists the removed images until the next run", e.what());
    }
    result.images = static_cast<int>(after.size());
    qCInfo(lcCloud, "mirror %s written: %d images, %d fetched, %d kept, %d removed",
        qUtf8Printable(QDir::toNativeSeparators(root)), result.images, result.fetched, result.kept,
        result.removed);
    return result;
}

} // namespace vexa::mirror
