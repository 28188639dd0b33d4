#pragma once
// What every cloud client test starts from: a temporary HOME, a running local HTTPS server
// that the settings point at and trust, and a client with short pauses and time-outs.

#include "cloud/test_cloud_server.h"
#include "core/cloud/cloud_sync.h"
#include "core/cloud/tls.h"
#include "core/local/settings.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QThread>

#include <sys/fsuid.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>

namespace vexa::test {

// The log category of the cloud client.
inline const QString CLOUD_LOG = QStringLiteral("core.cloud_sync");

inline constexpr std::chrono::milliseconds FAST_PAUSE { 20 };
inline constexpr std::chrono::milliseconds FAST_IMAGE_TIMEOUT { 1500 };

struct CloudFixture
{
    TempHome home;
    TestCloudServer server;
    std::unique_ptr<CloudSync> client;

    CloudFixture() { Settings::set(cloud_settings(server)); }

    // A client of the application's kind (CloudConfig::from the process settings), made fast.
    CloudSync &make_client(int timeout_s = 2)
    {
        CloudConfig config = CloudConfig::from(Settings::get());
        config.timeout_s = timeout_s;
        client = std::make_unique<CloudSync>(config);
        client->retry_pause = FAST_PAUSE;
        client->image_timeout = FAST_IMAGE_TIMEOUT;
        return *client;
    }
};

// The configuration of the application's client (CloudConfig::from the process settings) with
// another catalogue address.
inline CloudConfig config_for(const QString &manifest_url)
{
    CloudConfig config = CloudConfig::from(Settings::get());
    config.manifest_url = manifest_url;
    return config;
}

inline QByteArray read_file_bytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool write_file_bytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Runs `work` on a thread whose file-system identity is an unprivileged user, so that folder
// permissions apply even when the tests run as root (setfsuid is per thread). The home folder
// is opened for reading so that the user can reach the cache.
inline void run_unprivileged(const TempHome &home, const std::function<void()> &work)
{
    constexpr uid_t NOBODY = 65534;
    QFile::setPermissions(home.path(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // The trusted set is built by the first request; the test CA in root's temporary folder
    // is read now, as root.
    (void)request_tls_configuration(Settings::get().ca_file);
    std::unique_ptr<QThread> thread(QThread::create([&work] {
        if (geteuid() == 0)
            setfsuid(NOBODY);
        work();
    }));
    thread->start();
    thread->wait();
}

// Makes `dir` read-only for everyone but root (whom run_unprivileged turns into a user).
inline void make_read_only(const QString &dir)
{
    QFile::setPermissions(dir,
        QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
            | QFileDevice::ExeOther);
}

} // namespace vexa::test
