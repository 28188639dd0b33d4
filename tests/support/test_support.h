#pragma once
// Small helpers shared by the test executables: a temporary HOME, a log capture and
// deterministic firmware images.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <vector>

namespace vexa::test {

// A deterministic pseudo-random image.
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

// Points HOME (and XDG_RUNTIME_DIR) at a fresh temporary folder for the lifetime of the object.
class TempHome
{
public:
    TempHome()
    {
        m_old = qgetenv("HOME");
        qputenv("HOME", m_dir.path().toUtf8());
        const QString runtime = m_dir.path() + QStringLiteral("/.runtime");
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                           | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    }
    ~TempHome() { qputenv("HOME", m_old); }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

struct LogRecord
{
    QtMsgType type;
    QString category;
    QString message;
};

// Captures every log record (debug included) while alive; records are kept in order.
class LogCapture
{
public:
    LogCapture()
    {
        instance() = this;
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
        instance() = nullptr;
    }
    std::vector<LogRecord> records() const
    {
        QMutexLocker lock(&m_mutex);
        return m_records;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_records.clear();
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
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
    {
        if (LogCapture *self = instance()) {
            QMutexLocker lock(&self->m_mutex);
            self->m_records.push_back({type, QString::fromUtf8(ctx.category), msg});
        }
    }
    mutable QMutex m_mutex;
    std::vector<LogRecord> m_records;
    QtMessageHandler m_previous = nullptr;
};

} // namespace vexa::test
