/*
 * Keeps one server per state folder and tells scripts how to reach it. open() must succeed first:
 * it takes the lock and clears old files. publish() then writes the env and port files, and the
 * destructor removes them before the lock is released with its member.
 */
#include "state_folder.h"

#include "cloud/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace vexa::fake_cloud {

namespace {

const QString LOCK_FILE = QStringLiteral("lock");
const QString PORT_FILE = QStringLiteral("port");
const QString ENV_FILE = QStringLiteral("env");
// Settings of the application alone; the env file offers these so one file sets up a demo.
const QString DEMO_CACHE_KEY = QStringLiteral("FakeCloudKey0123"); // 16 bytes, AES-128
const QString DEMO_BETA_CODE = QStringLiteral("VEXA2025");

QString write_whole(const QString &path, const QByteArray &content, bool owner_only)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    // Done before the content goes in, so the secret is not readable by others even for a moment.
    if (owner_only)
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The result needs no check here: QSaveFile remembers a failed write, and commit() then fails
    // and leaves the old file in place.
    f.write(content);
    if (!f.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, f.errorString());
    return {};
}

// Single-quoted for a POSIX shell.
QByteArray shell_quote(const QString &value)
{
    QByteArray v = value.toUtf8();
    // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
    v.replace('\'', "'\\''");
    return '\'' + v + '\'';
}

} // namespace

StateFolder::StateFolder(QString path)
    : _path(QFileInfo(path).absoluteFilePath())
{ }

StateFolder::~StateFolder()
{
    // A server turned away by the lock has published nothing, so it must not delete the files of
    // the one that is running.
    if (_published) {
        QFile::remove(file(PORT_FILE));
        QFile::remove(file(ENV_FILE));
    }
}

QString StateFolder::file(const QString &name) const
{
    return QDir(_path).filePath(name);
}

QString StateFolder::open()
{
    if (!QDir().mkpath(_path))
        return QStringLiteral("cannot create the state folder %1").arg(_path);
    QFile::setPermissions(
        _path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    _lock = std::make_unique<QLockFile>(file(LOCK_FILE));
    _lock->setStaleLockTime(0); // only a lock of a live process counts
    // Zero means no waiting, so a second server fails at once. The pid stays 0 if the lock's
    // details cannot be read.
    if (!_lock->tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString app;
        _lock->getLockInfo(&pid, &host, &app);
        return QStringLiteral("the state folder %1 is in use by process %2").arg(_path).arg(pid);
    }
    // A port file left by a server that was killed would send scripts to a dead port.
    QFile::remove(file(PORT_FILE));
    QFile::remove(file(ENV_FILE));
    return {};
}

QString StateFolder::publish(quint16 port, const QString &secret, const QString &ca_file)
{
    // Set before writing, so that if the port file fails, the destructor still removes the env
    // file.
    _published = true;
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(port);
    const QByteArray env = "VEXA_MANIFEST_URL=" + shell_quote(base + QStringLiteral("/manifest"))
        + "\nVEXA_DOWNLOAD_URL=" + shell_quote(base + QStringLiteral("/download"))
        + "\nVEXA_APP_SECRET=" + shell_quote(secret) + "\nVEXA_CA_FILE=" + shell_quote(ca_file)
        + "\nVEXA_CACHE_KEY=" + shell_quote(DEMO_CACHE_KEY)
        + "\nVEXA_BETA_CODE=" + shell_quote(DEMO_BETA_CODE)
        + "\nexport VEXA_MANIFEST_URL VEXA_DOWNLOAD_URL VEXA_APP_SECRET VEXA_CA_FILE"
          " VEXA_CACHE_KEY VEXA_BETA_CODE\n";
    // The port file comes last: a script that waits for it finds the env file complete.
    if (QString error = write_whole(file(ENV_FILE), env, true); !error.isEmpty())
        return error;
    return write_whole(file(PORT_FILE), QByteArray::number(port) + '\n', false);
}

} // namespace vexa::fake_cloud
