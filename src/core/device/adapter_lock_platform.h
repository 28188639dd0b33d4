#pragma once
// What the adapter lock needs of the platform (adapter_lock_posix.cpp, adapter_lock_win.cpp);
// the waiting and naming around it is shared (adapter_lock.cpp).

#include "core/device/adapter_lock.h"

#include <optional>

namespace vexa::adapter_lock {

// Opens what the adapter's lock is taken on: -1 when there is nothing to lock because the
// adapter has gone or this user may not open it (its own open fails next). Throws
// std::runtime_error when it cannot be used as a lock.
int open(const DeviceRecord &record);
// Takes the lock without waiting: false while another holds it. Throws std::runtime_error.
bool try_lock(int fd, const DeviceRecord &record);
// Who holds the lock that try_lock found taken: nothing when no holder is seen (let go since).
std::optional<LockHolder> holder(int fd, const DeviceRecord &record);
// Called once the lock is taken, for `operation`.
void taken(int fd, const QString &operation);
// Lets go of a lock that was taken, and closes it.
void let_go(int fd);
// Closes what open() gave without the lock having been taken.
void close_unlocked(int fd);

// A program's name as another process tells it (it chose the name itself): printable and short.
QString program_name(const QString &text);
// The longest name a holder's record keeps.
inline constexpr qsizetype MAX_PROGRAM_NAME = 64;

} // namespace vexa::adapter_lock
