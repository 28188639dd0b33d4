#pragma once
// Small helpers shared by the test executables: a temporary HOME, a log capture,
// deterministic firmware images and manifest entries.

#include "core/cloud/ebf.h"
#include "core/cloud/fw_entry.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <vector>
#ifdef Q_OS_WIN
#include <cstdlib>
#include <string>
#endif

namespace vexa::test {

// Sets an environment variable to text, as the system keeps it: on Windows through the
// wide-character call (qputenv's bytes would be read in the ANSI code page, and a path with a
// profile named outside it would come back garbled).
inline void set_environment(const char *name, const QString &value)
{
#ifdef Q_OS_WIN
    _wputenv_s(QString::fromLatin1(name).toStdWString().c_str(), value.toStdWString().c_str());
#else
    qputenv(name, QFile::encodeName(value));
#endif
}

// Deterministic pseudo-random bytes, the one generator of the tests: the same size and seed
// give the same bytes, different seeds different ones.
inline QByteArray make_image(int size, int seed = 7)
{
    QByteArray image(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1u;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        image[i] = char(x >> 16);
    }
    return image;
}

// A catalogue entry as the cloud publishes it; FwEntry::from_json reads it as the core does.
using JsonEntry = nlohmann::ordered_json;
using JsonEntries = std::vector<JsonEntry>;

// A manifest entry for `image`, the one entry maker of the tests: the version (a text, or any
// JSON value for entries the catalogue must reject; left out when null or empty), a download
// key made from it unless `key` is given, the image's MD5, the channel (left out when empty)
// and the release notes `info` (left out when null).
inline JsonEntry firmware_entry(const JsonEntry &version, const QByteArray &image,
    const QString &channel = QStringLiteral("stable"), const JsonEntry &info = JsonEntry(),
    const QString &key = QString())
{
    JsonEntry e = JsonEntry::object();
    const bool has_version = !version.is_null() && version != "";
    if (has_version)
        e["version"] = version;
    const std::string name = version.is_string() ? version.get<std::string>() : version.dump();
    e["downloadKey"] = key.isEmpty() ? "firmware/Vexa_" + name + ".bin" : key.toStdString();
    e["md5"] = ebf::md5_hex(image).toStdString();
    if (!channel.isEmpty())
        e["channel"] = channel.toStdString();
    if (!info.is_null())
        e["info"] = info;
    return e;
}
inline JsonEntry firmware_entry(const QString &version, const QByteArray &image,
    const QString &channel = QStringLiteral("stable"), const JsonEntry &info = JsonEntry(),
    const QString &key = QString())
{
    return firmware_entry(version.isEmpty() ? JsonEntry() : JsonEntry(version.toStdString()), image,
        channel, info, key);
}
inline JsonEntry firmware_entry(const char *version, const QByteArray &image,
    const QString &channel = QStringLiteral("stable"), const JsonEntry &info = JsonEntry(),
    const QString &key = QString())
{
    return firmware_entry(QString::fromUtf8(version), image, channel, info, key);
}

// Points HOME (VEXA_HOME on Windows, whose home folder is the account's profile),
// XDG_RUNTIME_DIR and VEXA_LOCK_DIR (the adapters' lock files on Windows) at a fresh
// temporary folder for the lifetime of the object. Each is given back as it was only while it
// is still ours: a newer TempHome made before this one goes keeps its own.
class TempHome
{
public:
    TempHome()
    {
        const QString runtime = _dir.path() + QStringLiteral("/.runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(
            runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        _set("HOME", _dir.path());
        // Windows takes the home folder from the account's profile; the tool's own variable
        // moves it there.
        _set("VEXA_HOME", _dir.path());
        _set("XDG_RUNTIME_DIR", runtime);
        _set("VEXA_LOCK_DIR", runtime);
    }
    ~TempHome()
    {
        for (const Variable &v : _variables) {
            if (qEnvironmentVariable(v.name) != v.ours)
                continue;
            if (v.had)
                set_environment(v.name, v.old);
            else
                qunsetenv(v.name);
        }
    }
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;
    QString path() const { return _dir.path(); }

private:
    struct Variable
    {
        const char *name;
        bool had;
        QString old;
        QString ours;
    };
    void _set(const char *name, const QString &value)
    {
        _variables.push_back(
            { name, qEnvironmentVariableIsSet(name), qEnvironmentVariable(name), value });
        set_environment(name, value);
    }

    QTemporaryDir _dir;
    std::vector<Variable> _variables;
};

struct LogRecord
{
    QtMsgType type;
    QString category;
    QString message;
};

// Captures every log record (debug included) while alive; records are kept in order. Threads
// may still log while it goes: a record either lands before it is gone or not at all.
class LogCapture
{
public:
    LogCapture()
    {
        {
            QMutexLocker lock(&instance_mutex());
            instance() = this;
        }
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
        _previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(_previous);
        QLoggingCategory::setFilterRules(QString());
        QMutexLocker lock(&instance_mutex()); // waits for a record being taken
        instance() = nullptr;
    }
    std::vector<LogRecord> records() const
    {
        QMutexLocker lock(&_mutex);
        return _records;
    }
    void clear()
    {
        QMutexLocker lock(&_mutex);
        _records.clear();
    }
    // Messages of one category (and, when type >= 0, one level).
    QStringList messages(const QString &category, int type = -1) const
    {
        QStringList out;
        for (const auto &r : records())
            if (r.category == category && (type < 0 || r.type == type))
                out << r.message;
        return out;
    }
    bool contains(const QString &category, QtMsgType type, const QString &message) const
    {
        for (const auto &r : records())
            if (r.category == category && r.type == type && r.message == message)
                return true;
        return false;
    }
    QString all_text() const
    {
        QString s;
        for (const auto &r : records())
            s += r.category + QLatin1Char(' ') + r.message + QLatin1Char('\n');
        return s;
    }

private:
    static LogCapture *&instance()
    {
        static LogCapture *p = nullptr;
        return p;
    }
    static QMutex &instance_mutex()
    {
        static QMutex m;
        return m;
    }
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
    {
        QMutexLocker guard(&instance_mutex());
        if (LogCapture *self = instance()) {
            QMutexLocker lock(&self->_mutex);
            self->_records.push_back({ type, QString::fromUtf8(ctx.category), msg });
        }
    }
    mutable QMutex _mutex;
    std::vector<LogRecord> _records;
    QtMessageHandler _previous = nullptr;
};

// A mirror written by hand into `folder`, as `vexactl mirror` lays one out: manifest.json with
// `entries`, each entry's image (the same place in `images`) at its download key, and
// SHA256SUMS. False when a file could not be written.
inline bool write_mirror(
    const QString &folder, const JsonEntries &entries, const std::vector<QByteArray> &images)
{
    nlohmann::ordered_json manifest { { "firmware", entries } };
    QByteArray sums;
    const auto put = [&folder](const QString &path, const QByteArray &bytes) {
        const QString file = folder + QLatin1Char('/') + path;
        QFile f(file);
        return QDir().mkpath(QFileInfo(file).path()) && f.open(QIODevice::WriteOnly)
            && f.write(bytes) == bytes.size();
    };
    for (std::size_t i = 0; i < entries.size() && i < images.size(); ++i) {
        const QString path = FwEntry::from_json(entries[i]).download_key;
        sums += ebf::sha256_hex(images[i]).toLatin1() + "  " + path.toUtf8() + '\n';
        if (!put(path, images[i]))
            return false;
    }
    return put(QStringLiteral("SHA256SUMS"), sums)
        && put(QStringLiteral("manifest.json"), QByteArray::fromStdString(manifest.dump(2)));
}

} // namespace vexa::test

Q_DECLARE_METATYPE(vexa::test::JsonEntries)
