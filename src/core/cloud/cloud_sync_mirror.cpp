// CloudSync with a mirror (mirror.h) in the cloud's place: the manifest and the image of an
// entry read from the mirror. The caches, the fallback to the saved catalogue and the checks
// of every image are the cloud's own (cloud_sync.cpp).

#include "core/cloud/cloud_sync.h"

#include "core/local/json_file.h"
#include "core/local/logging.h"

namespace vexa {

ManifestResult CloudSync::_fetch_mirror_manifest() const
{
    const auto fall_back = [this](const QString &why) {
        ManifestResult cached = _load_manifest_cache();
        cached.fault = CatalogueFault::mirror_unreadable;
        cached.fault_detail = _mirror.shown;
        cached.fault_text = why;
        return cached;
    };
    if (_mirror.kind == mirror::Address::Kind::invalid) {
        qCWarning(lcCloud, "%s", qUtf8Printable(_mirror.error));
        return fall_back(_mirror.error);
    }
    const std::chrono::seconds timeout(_timeout);
    QString last;
    int attempts = 0;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        attempts = attempt;
        // The manifest first, then the sums that vouch for its images: a writer replaces the
        // manifest last, so sums read after it cover every image it names.
        mirror::Read failed;
        const mirror::Read manifest = mirror::read(
            _mirror, mirror::MANIFEST_FILE, timeout, json_file::MAX_BYTES, _cancel.get(), _network);
        if (manifest.ok) {
            const mirror::Read sums = mirror::read(
                _mirror, mirror::SUMS_FILE, timeout, json_file::MAX_BYTES, _cancel.get(), _network);
            if (sums.ok) {
                try {
                    nlohmann::ordered_json folded
                        = mirror::with_sums(json_file::parse(manifest.body),
                            mirror::parse_sums(sums.body), _mirror.shown);
                    _write_manifest_cache(folded);
                    qCDebug(lcCloud, "manifest fetched from mirror %s (%d entries)",
                        qUtf8Printable(_mirror.shown), firmware_count(folded));
                    return { std::move(folded), false, CatalogueFault::none, {}, {}, {} };
                } catch (const std::exception &e) {
                    failed.error = QString::fromUtf8(e.what()); // retrying reads the same
                }
            } else {
                failed = sums;
            }
        } else {
            failed = manifest;
        }
        last = failed.error;
        qCDebug(lcCloud, "mirror attempt %d/%d error: %s", attempt, ATTEMPTS, qUtf8Printable(last));
        if (!failed.worth_retrying)
            break;
        _pause_after(attempt);
    }
    qCWarning(lcCloud, "mirror %s unreadable after %d attempt%s: %s", qUtf8Printable(_mirror.shown),
        attempts, attempts == 1 ? "" : "s", qUtf8Printable(last));
    return fall_back(catalogue_fault_text(CatalogueFault::mirror_unreadable, _mirror.shown)
        + QStringLiteral(": ") + last);
}

void CloudSync::_refuse_mirror_image(const QString &what, QString *why) const
{
    const QString text = QStringLiteral("the mirror %1 %2").arg(_mirror.shown, what);
    qCCritical(lcCloud, "%s", qUtf8Printable(text));
    if (why)
        *why = text;
}

std::optional<QByteArray> CloudSync::_read_from_mirror(const QString &path,
    const QString &expected_md5, const ExpectedSha256 &expected_sha256, QString *why) const
{
    if (!mirror::is_inside_path(path)) {
        _refuse_mirror_image(
            QStringLiteral("names an image outside itself: \"%1\"").arg(path), why);
        return std::nullopt;
    }
    // One read, as the cloud's image download: a retry is the user's to ask for.
    const mirror::Read image
        = mirror::read(_mirror, path, image_timeout, MAX_IMAGE, _cancel.get(), _network);
    if (!image.ok) {
        _refuse_mirror_image(QStringLiteral("cannot give the image: %1").arg(image.error), why);
        return std::nullopt;
    }
    if (const QString mismatch = digest_mismatch(image.body, expected_md5, expected_sha256);
        !mismatch.isEmpty()) {
        _refuse_mirror_image(
            QStringLiteral("holds a damaged or altered %1 (%2)").arg(path, mismatch), why);
        return std::nullopt;
    }
    qCInfo(lcCloud, "firmware read from mirror: %d bytes, MD5 OK, SHA-256 OK",
        static_cast<int>(image.body.size()));
    return image.body;
}

} // namespace vexa
