#pragma once
// Debian's nginx as a process of the test's own: it serves a folder over HTTPS on 127.0.0.1
// with a certificate that the test CA signed. Its configuration, pid file, logs and temporary
// folders lie in a temporary folder of its own (`nginx -p PREFIX -c CONF -e ERRLOG`, in the
// foreground, one process): no system service, nothing in /etc. Like the README's sample
// server block it refuses dot files (a mirror's lock and temporary files). Its access log has a
// line per request: the path, the status, the bytes sent and nginx's own time for it.
// The including target defines VEXA_NGINX, the program's path (empty where nginx is missing).

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <sys/prctl.h>

namespace vexa::test {

class Nginx
{
public:
    static QString program() { return QStringLiteral(VEXA_NGINX); }
    static bool installed() { return !program().isEmpty() && QFile::exists(program()); }

    ~Nginx() { stop(); }

    // Serves `root` with the server certificate and key given; false with error() when it did
    // not start.
    bool start(const QString &root, const QString &certificate, const QString &key)
    {
        for (int attempt = 0; attempt < 5; ++attempt) { // another program may take the port
            _port = free_port();
            write_configuration(root, certificate, key);
            _process = std::make_unique<QProcess>();
            _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
            _process->setProcessChannelMode(QProcess::ForwardedChannels);
            _process->start(program(),
                { QStringLiteral("-p"), _dir.path(), QStringLiteral("-c"), file("nginx.conf"),
                    QStringLiteral("-e"), file("error.log") });
            if (_process->waitForStarted() && answers())
                return true;
            stop();
        }
        _error
            = QStringLiteral("nginx did not start: ") + QString::fromUtf8(read(file("error.log")));
        return false;
    }
    void stop()
    {
        if (!_process)
            return;
        _process->terminate();
        if (!_process->waitForFinished(10000))
            _process->kill();
        _process->waitForFinished(10000);
        _process.reset();
    }
    bool running() const { return _process && _process->state() == QProcess::Running; }
    QUrl url(const QString &path = QStringLiteral("/")) const
    {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(_port).arg(path));
    }
    QString error() const { return _error; }
    // The access log's lines: "<path> <status> <bytes> <seconds>".
    QStringList requests() const
    {
        return QString::fromUtf8(read(file("access.log"))).split(u'\n', Qt::SkipEmptyParts);
    }
    int count(const QString &path) const
    {
        int n = 0;
        for (const QString &line : requests())
            n += line.section(u' ', 0, 0) == path;
        return n;
    }

private:
    static quint16 free_port()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }
    static QByteArray read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString file(const char *name) const { return _dir.filePath(QString::fromLatin1(name)); }
    void write_configuration(const QString &root, const QString &certificate, const QString &key)
    {
        QDir(_dir.path()).mkpath(QStringLiteral("temp"));
        const QString temp = file("temp");
        QFile conf(file("nginx.conf"));
        conf.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // One process in the foreground, which stays the user who started it: as root (CI) no
        // worker turns into "nobody", who could not enter the test's private folders.
        conf.write(QStringLiteral(
            "daemon off;\nmaster_process off;\npid %1/nginx.pid;\nerror_log %1/error.log warn;\n"
            "events { worker_connections 256; }\n"
            "http {\n"
            "    default_type application/octet-stream;\n"
            "    types { application/json json; }\n"
            "    log_format mirror '$uri $status $body_bytes_sent $request_time';\n"
            "    access_log %1/access.log mirror;\n"
            "    client_body_temp_path %2/body;\n    proxy_temp_path %2/proxy;\n"
            "    fastcgi_temp_path %2/fastcgi;\n    uwsgi_temp_path %2/uwsgi;\n"
            "    scgi_temp_path %2/scgi;\n"
            "    server {\n"
            "        listen 127.0.0.1:%3 ssl;\n"
            "        ssl_certificate %4;\n        ssl_certificate_key %5;\n"
            "        root %6;\n"
            "        location ~ /\\. { deny all; }\n"
            "    }\n"
            "}\n")
                       .arg(_dir.path(), temp)
                       .arg(_port)
                       .arg(certificate, key, root)
                       .toUtf8());
    }
    // Waits until the port takes connections, or nginx has ended.
    bool answers()
    {
        return QTest::qWaitFor(
                   [this] {
                       if (_process->state() != QProcess::Running)
                           return true;
                       QTcpSocket socket;
                       socket.connectToHost(QHostAddress::LocalHost, _port);
                       return socket.waitForConnected(200);
                   },
                   30000)
            && _process->state() == QProcess::Running;
    }

    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
    QString _error;
};

} // namespace vexa::test
