#pragma once
// Logging categories (the dotted module names) and the process-wide record format
// "HH:MM:SS  LEVEL     category: message". Debug records are off unless enabled, so
// qCDebug costs one flag test when they are.

#include <QLoggingCategory>
#include <QString>

#include <exception>

namespace vexa {

Q_DECLARE_LOGGING_CATEGORY(lcDevice)     // "core.device_flash"
Q_DECLARE_LOGGING_CATEGORY(lcCloud)      // "core.cloud_sync"
Q_DECLARE_LOGGING_CATEGORY(lcI18n)       // "i18n.i18n"
Q_DECLARE_LOGGING_CATEGORY(lcMainWindow) // "ui.main_window"

namespace logging {

// Threshold INFO, records to standard error in the house format.
void install();
// One record in the house format (without the trailing newline).
QString format_record(QtMsgType type, const char *category, const QString &message);
// The level name of a Qt message type: DEBUG, INFO, WARNING, ERROR (critical), CRITICAL
// (fatal).
const char *level_name(QtMsgType type);
// The details of an error for the lines after a record's message: its type and message.
QString error_details(const std::exception &e);
// The same for the error currently being handled (inside a catch block).
QString current_error_details();

} // namespace logging
} // namespace vexa
