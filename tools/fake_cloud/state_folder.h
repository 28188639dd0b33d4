#pragma once
// The local cloud's state folder: its certificates (tests/cloud/certificates.h), a lock that keeps
// a second server off the same folder, and, while the server runs, the files that scripts read:
//   port  the listening port in decimal and a line break
//   env   shell assignments of the application's settings for this server (owner-only),
//         with a demonstration cache key and beta access code, which only the application uses
// Both are written whole (never half) once the server listens and removed when it stops.

#include <QLockFile>
#include <QString>

#include <memory>

namespace vexa::fake_cloud {

class StateFolder
{
public:
    explicit StateFolder(QString path);
    ~StateFolder(); // removes what publish() wrote
    StateFolder(const StateFolder &) = delete;
    StateFolder &operator=(const StateFolder &) = delete;

    // Creates the folder (owner-only) and takes its lock; empty on success, else why not.
    QString open();
    QString path() const { return _path; }
    QString file(const QString &name) const;

    // Writes the port file and the env file.
    QString publish(quint16 port, const QString &secret, const QString &ca_file);

private:
    QString _path;
    std::unique_ptr<QLockFile> _lock;
    bool _published = false;
};

} // namespace vexa::fake_cloud
