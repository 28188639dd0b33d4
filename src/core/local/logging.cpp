/*
 * Turns Qt messages into one-line records, writes them to standard error and, while a log file is
 * open, appends them there too. After install() a message reaches handler(), which hands it on to
 * write_to_log_file(). That function, open_log_file() and close_log_file() share one LogFile and
 * take its mutex; LogFile's own methods take no lock, so their caller must hold it.
 * last_log_lines() reads the files by name, without the mutex or the open descriptor.
 */
#include "core/local/logging.h"

#include "core/display_text.h"
#include "core/local/durable_file.h"
#include "core/local/durable_file_platform.h"

#include <QDir>
#include <QFile>
#include <QTime>

#include <algorithm>
#include <cstdio>
#include <cxxabi.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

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
    // Reached only by a value outside the enumeration, which is then shown as an error.
    return "ERROR";
}

QString format_record(QtMsgType type, const char *category, const QString &message)
{
    // Padding to 8, the length of "CRITICAL", lines the categories up: "INFO" gets four spaces
    // here and two more as the separator.
    const QString level = QString::fromLatin1(level_name(type)).leftJustified(8, QLatin1Char(' '));
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + level
        + QStringLiteral("  ")
        + QString::fromUtf8(category ? category : "default")
        // Every value in the message is outside text as far as the log knows: one record, one
        // line, no control character.
        + QStringLiteral(": ") + display::safe(message);
}

namespace {

const QString LOG_NAME = QStringLiteral("vexatool.log");

// vexatool.log, then vexatool.log.1 and so on, newest first.
QString log_file_name(int index)
{
    return index == 0 ? LOG_NAME : LOG_NAME + QLatin1Char('.') + QString::number(index);
}

// The open log file. One mutex serialises the writers of this process; O_APPEND keeps the
// lines of several processes whole.
struct LogFile
{
    std::mutex mutex;
    QString folder;
    qint64 max_bytes = LOG_FILE_MAX_BYTES;
    // Negative means closed; write() and write_to_log_file() then drop the record.
    int fd = -1;

    QString file(int index) const { return QDir(folder).filePath(log_file_name(index)); }
    bool reopen()
    {
        if (fd >= 0)
            ::close(fd);
        fd = durable::open_for_append(file(0));
        return fd >= 0;
    }
    // Another process rotated the file away from under our descriptor.
    bool moved() const { return !durable::platform::same_file(fd, file(0)); }
    qint64 size() const
    {
        struct stat st
        {
        };
        // A failed fstat counts as an empty file, so it never causes a rotation.
        return ::fstat(fd, &st) == 0 ? static_cast<qint64>(st.st_size) : 0;
    }
    // QFile::rename does not replace an existing file, so the oldest goes first and the rest move
    // up from the old end. With LOG_FILES at 5, .4 is removed, .3 becomes .4, and so on until
    // vexatool.log becomes .1; reopen() then leaves the renamed file for a new one.
    void rotate()
    {
        QFile::remove(file(LOG_FILES - 1));
        for (int i = LOG_FILES - 2; i >= 0; --i)
            QFile::rename(file(i), file(i + 1));
        reopen();
    }
    void write(const QByteArray &line)
    {
        if (fd < 0)
            return;
        // This comes before the size test, so that the size measured is that of the file now
        // bearing the name.
        if (moved())
            reopen();
        // An empty file is not rotated, so a line longer than the limit is still written. With a
        // limit of 1000, 950 bytes held and a line of 50 fit; a line of 51 rotates first.
        if (const qint64 held = fd >= 0 ? size() : 0; held > 0 && held + line.size() > max_bytes)
            rotate();
        if (fd >= 0)
            durable::write_line(fd, file(0), line);
    }
};

LogFile &log_file()
{
    static LogFile file;
    return file;
}

} // namespace

static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg)
        return; // threshold INFO
    const QByteArray line = format_record(type, context.category, message).toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
    write_to_log_file(type, context.category, message);
}

QString log_folder()
{
    return QDir(durable::private_root()).filePath(QStringLiteral("logs"));
}

bool open_log_file(const QString &folder, qint64 max_bytes)
{
    LogFile &f = log_file();
    std::lock_guard lock(f.mutex);
    f.folder = folder;
    f.max_bytes = max_bytes;
    try {
        durable::make_folder(folder);
    } catch (const durable::WriteError &) {
        // The descriptor may still belong to the folder used before; closing it stops records from
        // going there.
        if (f.fd >= 0)
            ::close(f.fd);
        f.fd = -1;
        return false;
    }
    return f.reopen();
}

void close_log_file()
{
    LogFile &f = log_file();
    std::lock_guard lock(f.mutex);
    if (f.fd >= 0)
        ::close(f.fd);
    f.fd = -1;
}

void write_to_log_file(QtMsgType type, const char *category, const QString &message)
{
    if (type == QtDebugMsg)
        return;
    LogFile &f = log_file();
    std::lock_guard lock(f.mutex);
    if (f.fd < 0)
        return;
    f.write(format_record(type, category, message).toUtf8() + '\n');
}

QStringList last_log_lines(int count, const QString &folder)
{
    QStringList lines;
    // Goes from the newest file to older ones, stopping at the first that cannot be opened or once
    // enough lines are held.
    for (int index = 0; index < LOG_FILES && lines.size() < count; ++index) {
        QFile file;
        if (!durable::open_for_reading(file, QDir(folder).filePath(log_file_name(index))))
            break;
        QStringList older = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // The newline ending the last record leaves an empty piece after the split, which is not a
        // line.
        if (!older.isEmpty() && older.last().isEmpty())
            older.removeLast();
        lines = older + lines;
    }
    // Whole files were joined, so the surplus is cut from the front: 13 lines held and 5 wanted
    // skips the first 8.
    return lines.mid(std::max<qsizetype>(0, lines.size() - count));
}

void install()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    qInstallMessageHandler(handler);
}

static QString demangled(const std::type_info &ti)
{
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence the std::free deleter; on failure the
    // raw name is used.
    std::unique_ptr<char, void (*)(void *)> name(
        abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status), std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : ti.name());
}

QString error_details(const std::exception &e)
{
    // std::exception is polymorphic, so typeid gives the type thrown, not the base it was caught
    // as.
    return QStringLiteral(" | ") + demangled(typeid(e)) + QStringLiteral(": ")
        + QString::fromUtf8(e.what());
}

QString current_error_details()
{
    try {
        // Rethrows the exception being handled to learn its type; with none in flight, this ends
        // the program through std::terminate.
        throw;
    } catch (const std::exception &e) {
        return error_details(e);
    } catch (...) {
        return QStringLiteral(" | unknown error");
    }
}

} // namespace logging
} // namespace vexa
