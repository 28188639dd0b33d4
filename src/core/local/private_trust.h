#pragma once
// Whether what lies in ~/.vexatool can be trusted: the private folder and everything in it
// must be the user's own and writable by nobody else, and every file the tool reads or appends
// to must have one name (a hard link elsewhere would let another user's file be read or
// changed through it). What fails is refused with a text that names it and says how to fix it,
// never used and never "repaired" through a link: modes are narrowed only on descriptors
// opened without following a link. On Windows the profile's access lists keep the folder
// private and there is nothing to check here.
// Tested in tests/tst_private_trust.cpp, with a second user where the tests run as root.

#include <QString>

namespace vexa::durable {

// Makes the existing folder `path` inside the private folder owner-only (0700), opened without
// following a link; the text of what is wrong when it is not the user's own folder or others
// may write it (then nothing is changed). Empty when it is fine.
QString secure_folder(const QString &path);
// What is wrong with the open file `fd` at `path` inside the private folder, and with the
// folders above it: empty when it can be used.
QString untrusted_file(int fd, const QString &path);
// Walks the whole private folder (when it exists), narrowing what others may read on the way:
// the first thing found that cannot be trusted, or empty.
QString check_private_folder();
// What both programs do first: checks the private folder and, when it can be trusted, opens the
// log in it and removes what killed runs of ours left half written. The problem found, or empty
// (then nothing there is used, not even the log).
QString begin_private_use();

} // namespace vexa::durable
