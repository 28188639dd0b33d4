#pragma once
// Writes a mirror (mirror.h) into a folder from a catalogue and its images, which come
// through a CloudSync: its image cache, else the cloud (or another mirror), with the MD5 and
// SHA-256 checks of every image. Run again, it fetches only the images it does not hold yet and
// removes those the catalogue dropped.
//
// A reader never sees half a mirror: every file is written whole beside its place and renamed
// into it (durable_file.h, readable by everyone); the images come first, then SHA256SUMS with
// the new images and the old ones together, then the manifest; only then do the dropped images
// and their lines go. A write that fails, or is stopped, on the way leaves the old manifest in
// place and takes the images it added away again. One writer at a time: a second one is
// refused while the first holds the folder's lock file.
//
// Tested by tst_mirror through `vexactl mirror`.

#include "core/cloud/cloud_sync.h"
#include "core/cloud/fw_entry.h"

#include <QString>

#include <functional>
#include <stdexcept>

namespace vexa::mirror {

// An image of the catalogue could not be had (nothing reached, or it failed its checks): the
// mirror was left as it was.
class ImageUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct WriteListener
{
    // Before each image (the `index`th of `count`, from 0); may throw to stop the write, which
    // then leaves the old mirror in place.
    std::function<void(int index, int count, const FwEntry &entry)> image_begins;
    // After it: where it lies in the mirror, and whether it was fetched or already there.
    std::function<void(const FwEntry &entry, const QString &path, bool fetched)> image_done;
};

struct WriteResult
{
    int images = 0; // that the mirror now holds
    int fetched = 0; // of them, new or changed in this run
    int kept = 0; // already there, byte for byte
    int removed = 0; // images the catalogue dropped, taken away
};

// Writes the mirror of `manifest` (its other members kept) with `entries` as its firmware
// (a selection of the manifest's entries, in catalogue order) into `folder`, made when
// missing. Throws ImageUnavailable, durable::WriteError when the folder cannot be written,
// std::runtime_error when another writer holds it, or what the listener throws.
WriteResult write(const CloudSync &source, const QString &folder,
    const nlohmann::ordered_json &manifest, const FwList &entries,
    const WriteListener &listener = {});

} // namespace vexa::mirror
