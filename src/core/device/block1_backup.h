#pragma once
// Copies of a device's Block 1 (firmware description and the user's settings), kept under
// ~/.vexatool/backups/<serial>/ so that an operation cut off while it rewrites Block 1 never
// loses the settings: the next upgrade rebuilds Block 1 from the newest copy. Each copy is the
// raw 16384 bytes, written durably (durable_file.h) and read back and compared before the
// device may be erased, named after the UTC time of the backup and the firmware
// version it describes; names sort in the order the copies were made. The newest 20 copies of
// each device are kept. Tested in tests/tst_durable_files.cpp and, with the device operations,
// in tests/tst_fault_matrix.cpp.

#include "core/device/flash_map.h"

#include "core/failure.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace vexa {

// A backup could not be written; the device has not been touched. The text names the file and
// the reason.
class Block1BackupError : public Error
{
public:
    explicit Block1BackupError(const std::string &text)
        : Error(FailureKind::unexpected, text)
    { }
};

struct Block1Backup
{
    QString path;
    std::vector<std::uint8_t> data; // 16384 bytes, a complete Block 1
};

namespace block1_backup {

inline constexpr int KEEP_PER_DEVICE = 20;
// The folder of a device that has no readable serial number.
inline constexpr char NO_SERIAL_FOLDER[] = "no-serial";

// ~/.vexatool/backups
QString root();
// The folder of one device: its serial when that is a serial (24 hexadecimal digits), else
// NO_SERIAL_FOLDER, so a device's text never becomes a path of its own.
QString folder(const QString &serial);

// Writes a complete Block 1 of the device `serial` holding firmware `version`, then keeps the
// newest KEEP_PER_DEVICE copies (never the one just written). The copy is named after `now`
// (UTC), or a millisecond after the newest copy when the clock says otherwise, so the copy
// just made is always the newest. The copy is read back from the disk and compared with
// `block1`; one that differs is removed. Returns the path of the proved copy. Throws
// Block1BackupError naming the file and the reason.
QString save(const QString &serial, const QString &version, std::span<const std::uint8_t> block1,
    const QDateTime &now = QDateTime::currentDateTimeUtc());

// The newest intact copy of `serial` (the right size and a complete Block 1); damaged or
// foreign files are skipped with a warning. Absent when there is none.
std::optional<Block1Backup> newest(const QString &serial);

// The backup files of `serial`, newest first (names only, intact or not).
QStringList list(const QString &serial);

} // namespace block1_backup
} // namespace vexa
