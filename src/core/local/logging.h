#pragma once
// Logging categories (the dotted module names) and the process-wide record format
// "HH:MM:SS  LEVEL     category: message". Debug records are off unless enabled, so
// qCDebug costs one flag test when they are.

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

#include <exception>

namespace vexa {

Q_DECLARE_LOGGING_CATEGORY(lcDevice) // "core.device_flash"
Q_DECLARE_LOGGING_CATEGORY(lcCloud) // "core.cloud_sync"
Q_DECLARE_LOGGING_CATEGORY(lcI18n) // "i18n.i18n"
Q_DECLARE_LOGGING_CATEGORY(lcMainWindow) // "ui.main_window"

namespace logging {

// Threshold INFO, records to standard error in the house format, and to the log file once it
// is open.
void install();

// The log file: every record at INFO and above also goes to <folder>/vexatool.log, in the
// house format. A record that would take the file past `max_bytes` first rotates it:
// vexatool.log becomes vexatool.log.1 and so on, LOG_FILES files at most. Several processes
// may write to the same folder; each notices another's rotation. Secrets never reach a record
// (the cloud client masks them), so the file holds none either.
inline constexpr int LOG_FILES = 5;
inline constexpr qint64 LOG_FILE_MAX_BYTES = 1024 * 1024;
// ~/.vexatool/logs of the current home folder.
QString log_folder();
// Opens (creating the folder) or switches the log file; false when it cannot be opened, and
// records then go to standard error alone.
bool open_log_file(const QString &folder = log_folder(), qint64 max_bytes = LOG_FILE_MAX_BYTES);
void close_log_file();
// Appends one record to the open log file (nothing for DEBUG or without a file). The
// front ends' message handlers call it.
void write_to_log_file(QtMsgType type, const char *category, const QString &message);
// The last `count` lines of the log, older files included when the newest is shorter.
QStringList last_log_lines(int count, const QString &folder = log_folder());
// One record in the house format (without the trailing newline); the message is made safe to
// show (display_text.h), so a record is always one line.
QString format_record(QtMsgType type, const char *category, const QString &message);
// The level name of a Qt message type: DEBUG, INFO, WARNING, ERROR (critical), CRITICAL
// (fatal).
const char *level_name(QtMsgType type);
// The details of an error to follow a record's message on the same line: " | ", its type and
// its message (a record is always one line).
QString error_details(const std::exception &e);
// The same for the error currently being handled (inside a catch block).
QString current_error_details();

} // namespace logging
} // namespace vexa
