/*
 * Turns Qt log messages into one-line records on standard error and describes exceptions as text.
 * Once install() has run, each message that passes the filter goes through the handler to
 * format_record. The error functions share no state with that path; their text starts with a
 * newline, so it can be appended to a message.
 */
#include "core/logging.h"

#include <QTime>

#include <cstdio>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace vexa {

Q_LOGGING_CATEGORY(lcDevice, "core.device_flash", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCloud, "core.cloud_sync", QtInfoMsg)
Q_LOGGING_CATEGORY(lcI18n, "i18n.i18n", QtInfoMsg)
Q_LOGGING_CATEGORY(lcMainWindow, "ui.main_window", QtInfoMsg)

namespace logging {

const char *level_name(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtInfoMsg:
        return "INFO";
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
        return "ERROR";
    case QtFatalMsg:
        return "CRITICAL";
    }
    return "ERROR";
}

QString format_record(QtMsgType type, const char *category, const QString &message)
{
    // Padded to the length of "CRITICAL": "INFO" gains four spaces, so the categories line up.
    const QString level = QString::fromLatin1(level_name(type)).leftJustified(8, QLatin1Char(' '));
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + level
        + QStringLiteral("  ") + QString::fromUtf8(category ? category : "default")
        + QStringLiteral(": ") + message;
}

static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Rules from the environment can override the filter install() sets, so debug is dropped here
    // too.
    if (type == QtDebugMsg)
        return; // threshold INFO
    const QByteArray line = format_record(type, context.category, message).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    // Qt aborts after a fatal message, so nothing may stay buffered.
    std::fflush(stderr);
}

void install()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    qInstallMessageHandler(handler);
}

static QString demangled(const std::type_info &ti)
{
    int status = 0;
    // The demangler allocates with malloc, hence std::free.
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : ti.name());
}

QString error_details(const std::exception &e)
{
    // The reference keeps the dynamic type: a std::runtime_error is named as such.
    return QStringLiteral("\n") + demangled(typeid(e)) + QStringLiteral(": ")
        + QString::fromUtf8(e.what());
}

QString current_error_details()
{
    try {
        // Rethrows the error being handled; with none, this ends in std::terminate.
        throw;
    } catch (const std::exception &e) {
        return error_details(e);
    } catch (...) {
        return QStringLiteral("\nunknown error");
    }
}

} // namespace logging
} // namespace vexa
