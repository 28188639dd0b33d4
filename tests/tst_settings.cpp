// The settings: vexatool.json, the VEXA_* environment overrides, the shipped template, and the
// TLS configuration with the extra CA added to (never replacing) the system set.

#include "cloud/certificates.h"
#include "core/cloud/tls.h"
#include "core/local/json_file.h"
#include "core/local/logging.h"
#include "core/local/settings.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

using namespace vexa;
using vexa::test::LogCapture;

namespace {

const char *const ENV_NAMES[] = { "VEXA_MANIFEST_URL", "VEXA_DOWNLOAD_URL", "VEXA_APP_SECRET",
    "VEXA_CACHE_KEY", "VEXA_BETA_CODE", "VEXA_CA_FILE", "VEXA_PROXY", "VEXA_MIRROR_URL" };
const QString CLOUD = QStringLiteral("core.cloud_sync");

QString write_file(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("vexatool.json"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

const QByteArray FULL_FILE = "{\n"
                             "  \"_comment\": \"test\",\n"
                             "  \"manifest_url\": \"https://m.example.invalid/manifest\",\n"
                             "  \"download_url\": \"https://d.example.invalid/download\",\n"
                             "  \"app_secret\": \"FileSecret0123456\",\n"
                             "  \"cache_key\": \"FileCacheKey0123\",\n"
                             "  \"timeout\": 7,\n"
                             "  \"beta_code\": \"beta-from-file\",\n"
                             "  \"ca_file\": \"certs/extra.pem\",\n"
                             "  \"proxy\": \"proxy.corp.example:3128\",\n"
                             "  \"mirror_url\": \"mirror\"\n"
                             "}";

} // namespace

class TstSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void missing_file_leaves_defaults();
    void file_values_are_read();
    void environment_overrides_data();
    void environment_overrides();
    void origins_name_where_each_value_came_from_data();
    void origins_name_where_each_value_came_from();
    void malformed_files_data();
    void malformed_files();
    void template_holds_placeholders_only();
    void cache_key_usable_data();
    void cache_key_usable();
    void process_settings_come_from_beside_the_executable();
    void administrator_file_comes_first_data();
    void administrator_file_comes_first();
    void extra_ca_is_added_to_the_system_set();
    void unreadable_ca_file_keeps_the_system_set_data();
    void unreadable_ca_file_keeps_the_system_set();
};

void TstSettings::init()
{
    for (const char *name : ENV_NAMES)
        qunsetenv(name);
    // An installed package's /etc file stays out of these tests.
    qputenv("VEXA_SYSTEM_ROOT", "/nonexistent-vexa-root");
}

void TstSettings::cleanup()
{
    init();
}

void TstSettings::missing_file_leaves_defaults()
{
    LogCapture logs;
    QTemporaryDir dir;
    const Settings s = Settings::load(dir.filePath(QStringLiteral("vexatool.json")));
    QVERIFY(s.manifest_url.isEmpty());
    QVERIFY(s.download_url.isEmpty());
    QVERIFY(s.app_secret.isEmpty());
    QVERIFY(s.cache_key.isEmpty());
    QVERIFY(s.beta_code.isEmpty());
    QVERIFY(s.ca_file.isEmpty());
    QCOMPARE(s.timeout_s, SETTINGS_DEFAULT_TIMEOUT_S);
    QVERIFY2(logs.records().empty(), qPrintable(logs.all_text()));
}

void TstSettings::file_values_are_read()
{
    QTemporaryDir dir;
    const Settings s = Settings::load(write_file(dir, FULL_FILE));
    QCOMPARE(s.manifest_url, QStringLiteral("https://m.example.invalid/manifest"));
    QCOMPARE(s.download_url, QStringLiteral("https://d.example.invalid/download"));
    QCOMPARE(s.app_secret, QStringLiteral("FileSecret0123456"));
    QCOMPARE(s.cache_key, QByteArray("FileCacheKey0123"));
    QCOMPARE(s.timeout_s, 7);
    QCOMPARE(s.beta_code, QStringLiteral("beta-from-file"));
    // A relative CA file is found beside the settings file, not in the working folder.
    QCOMPARE(s.ca_file, QDir(dir.path()).filePath(QStringLiteral("certs/extra.pem")));
    QCOMPARE(s.proxy, QStringLiteral("proxy.corp.example:3128"));
    // So is a mirror given as a folder.
    QCOMPARE(s.mirror_url, QDir(dir.path()).filePath(QStringLiteral("mirror")));
}

void TstSettings::environment_overrides_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("value");
    QTest::newRow("manifest") << QByteArray("VEXA_MANIFEST_URL") << QStringLiteral("https://e/m");
    QTest::newRow("download") << QByteArray("VEXA_DOWNLOAD_URL") << QStringLiteral("https://e/d");
    QTest::newRow("secret") << QByteArray("VEXA_APP_SECRET") << QStringLiteral("EnvSecret");
    QTest::newRow("cache key") << QByteArray("VEXA_CACHE_KEY")
                               << QStringLiteral("EnvCacheKey01234");
    QTest::newRow("beta code") << QByteArray("VEXA_BETA_CODE") << QStringLiteral("env-beta");
    QTest::newRow("CA file") << QByteArray("VEXA_CA_FILE") << QStringLiteral("/etc/env-ca.pem");
    QTest::newRow("proxy") << QByteArray("VEXA_PROXY") << QStringLiteral("none");
    QTest::newRow("mirror") << QByteArray("VEXA_MIRROR_URL") << QStringLiteral("file:///srv/m/");
    QTest::newRow("set but empty") << QByteArray("VEXA_APP_SECRET") << QString();
}

void TstSettings::environment_overrides()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, value);
    QTemporaryDir dir;
    const QString path = write_file(dir, FULL_FILE);
    const Settings from_file = Settings::load(path);
    qputenv(variable.constData(), value.toUtf8());
    const Settings s = Settings::load(path);

    const QList<QPair<QByteArray, QPair<QString, QString>>> fields = {
        { "VEXA_MANIFEST_URL", { s.manifest_url, from_file.manifest_url } },
        { "VEXA_DOWNLOAD_URL", { s.download_url, from_file.download_url } },
        { "VEXA_APP_SECRET", { s.app_secret, from_file.app_secret } },
        { "VEXA_CACHE_KEY",
            { QString::fromUtf8(s.cache_key), QString::fromUtf8(from_file.cache_key) } },
        { "VEXA_BETA_CODE", { s.beta_code, from_file.beta_code } },
        { "VEXA_CA_FILE", { s.ca_file, from_file.ca_file } },
        { "VEXA_PROXY", { s.proxy, from_file.proxy } },
        { "VEXA_MIRROR_URL", { s.mirror_url, from_file.mirror_url } },
    };
    for (const auto &[name, pair] : fields) {
        if (name == variable)
            QCOMPARE(pair.first, value);
        else
            QCOMPARE(pair.first, pair.second); // the others keep the file's values
    }
    QCOMPARE(s.timeout_s, 7);
}

void TstSettings::origins_name_where_each_value_came_from_data()
{
    // The file's content (null: no file), variables set as NAME=value, and where each member's
    // value is expected from: "file", "default", or the variable's name.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("expected");
    const QStringList all_from_file = { "manifest_url=file", "download_url=file", "app_secret=file",
        "cache_key=file", "beta_code=file", "ca_file=file", "timeout=file" };
    QTest::newRow("no file") << QByteArray() << QStringList {}
                             << QStringList { "manifest_url=default", "download_url=default",
                                    "app_secret=default", "cache_key=default", "beta_code=default",
                                    "ca_file=default", "timeout=default" };
    QTest::newRow("the file") << FULL_FILE << QStringList {} << all_from_file;
    QTest::newRow("variables over the file")
        << FULL_FILE
        << QStringList { "VEXA_APP_SECRET=EnvSecret", "VEXA_CACHE_KEY=EnvCacheKey01234" }
        << QStringList { "manifest_url=file", "download_url=file", "app_secret=VEXA_APP_SECRET",
               "cache_key=VEXA_CACHE_KEY", "beta_code=file", "ca_file=file", "timeout=file" };
    QTest::newRow("a variable set to nothing")
        << FULL_FILE << QStringList { "VEXA_BETA_CODE=" }
        << QStringList { "manifest_url=file", "download_url=file", "app_secret=file",
               "cache_key=file", "beta_code=VEXA_BETA_CODE", "ca_file=file", "timeout=file" };
    QTest::newRow("variables without a file")
        << QByteArray() << QStringList { "VEXA_MANIFEST_URL=https://e/m", "VEXA_CA_FILE=/ca.pem" }
        << QStringList { "manifest_url=VEXA_MANIFEST_URL", "download_url=default",
               "app_secret=default", "cache_key=default", "beta_code=default",
               "ca_file=VEXA_CA_FILE", "timeout=default" };
    QTest::newRow("members ignored stay default")
        << QByteArray(R"({"manifest_url": "https://m", "app_secret": 5, "timeout": 0,
                          "cache_key": ["k"]})")
        << QStringList {}
        << QStringList { "manifest_url=file", "download_url=default", "app_secret=default",
               "cache_key=default", "beta_code=default", "ca_file=default", "timeout=default" };
    QTest::newRow("a file that is no object")
        << QByteArray("[1]") << QStringList {}
        << QStringList { "manifest_url=default", "download_url=default", "app_secret=default",
               "cache_key=default", "beta_code=default", "ca_file=default", "timeout=default" };
}

void TstSettings::origins_name_where_each_value_came_from()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, environment);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    const QString path = content.isNull() ? dir.filePath(QStringLiteral("vexatool.json"))
                                          : write_file(dir, content);
    for (const QString &assignment : environment) {
        const qsizetype eq = assignment.indexOf(QLatin1Char('='));
        qputenv(assignment.left(eq).toUtf8().constData(), assignment.mid(eq + 1).toUtf8());
    }
    const Settings s = Settings::load(path);
    for (const QString &pair : expected) {
        const QString member = pair.section(QLatin1Char('='), 0, 0);
        const QString from = pair.section(QLatin1Char('='), 1);
        SettingOrigin want;
        if (from == QLatin1String("file"))
            want = { SettingOrigin::Kind::file, path };
        else if (from != QLatin1String("default"))
            want = { SettingOrigin::Kind::environment, from };
        const SettingOrigin got = s.origin(member);
        QVERIFY2(got == want,
            qPrintable(QStringLiteral("%1: kind %2 where \"%3\", expected %4")
                           .arg(member)
                           .arg(int(got.kind))
                           .arg(got.where, from)));
    }
}

void TstSettings::malformed_files_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<QString>("secret");
    QTest::newRow("not JSON, secret cut off") << QByteArray("{\"app_secret\": \"TopSecretValue1234")
                                              << QStringLiteral("ignored") << 20 << QString();
    QTest::newRow("array") << QByteArray("[1, 2]") << QStringLiteral("not a JSON object") << 20
                           << QString();
    QTest::newRow("timeout as text")
        << QByteArray(R"({"timeout": "30", "app_secret": "TopSecretValue1234"})")
        << QStringLiteral("\"timeout\" ignored") << 20 << QStringLiteral("TopSecretValue1234");
    QTest::newRow("timeout zero") << QByteArray(R"({"timeout": 0})")
                                  << QStringLiteral("\"timeout\" ignored") << 20 << QString();
    QTest::newRow("timeout fraction") << QByteArray(R"({"timeout": 2.5})")
                                      << QStringLiteral("\"timeout\" ignored") << 20 << QString();
    QTest::newRow("secret as number") << QByteArray(R"({"app_secret": 12345, "timeout": 9})")
                                      << QStringLiteral("\"app_secret\" ignored") << 9 << QString();
    QTest::newRow("cache key as list")
        << QByteArray(R"({"cache_key": [1]})") << QStringLiteral("\"cache_key\" ignored") << 20
        << QString();
}

void TstSettings::malformed_files()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    QFETCH(int, timeout);
    QFETCH(QString, secret);
    LogCapture logs;
    QTemporaryDir dir;
    const Settings s = Settings::load(write_file(dir, content));
    QCOMPARE(s.timeout_s, timeout);
    QCOMPARE(s.app_secret, secret);
    const QStringList warnings = logs.messages(CLOUD, QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
    QVERIFY2(!logs.all_text().contains(QStringLiteral("TopSecretValue1234")),
        qPrintable(logs.all_text()));
}

void TstSettings::template_holds_placeholders_only()
{
    const nlohmann::ordered_json t = json_file::read(QStringLiteral(VEXA_SETTINGS_TEMPLATE));
    QVERIFY(t.is_object());
    QVERIFY(t.contains("_comment"));
    LogCapture logs;
    const Settings s = Settings::load(QStringLiteral(VEXA_SETTINGS_TEMPLATE));
    QVERIFY2(logs.records().empty(), qPrintable(logs.all_text()));
    for (const QString &url : { s.manifest_url, s.download_url }) {
        const QUrl u(url);
        QCOMPARE(u.scheme(), QStringLiteral("https"));
        QVERIFY2(u.host().endsWith(QStringLiteral(".invalid")), qPrintable(url));
    }
    QVERIFY(s.app_secret.contains(QStringLiteral("CHANGE-ME")));
    // No beta code until one is configured: an empty code never unlocks.
    QVERIFY(s.beta_code.isEmpty());
    QVERIFY(s.cache_key.contains("CHANGE-ME"));
    QVERIFY(s.cache_key_usable());
    QCOMPARE(s.timeout_s, 20);
    QVERIFY(s.ca_file.isEmpty());
}

void TstSettings::cache_key_usable_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("usable");
    QTest::newRow("16 ASCII") << QByteArray("0123456789abcdef") << true;
    QTest::newRow("16 bytes of UTF-8") << QStringLiteral("éééééééé").toUtf8() << true;
    QTest::newRow("15") << QByteArray("0123456789abcde") << false;
    QTest::newRow("17") << QByteArray("0123456789abcdefg") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TstSettings::cache_key_usable()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, usable);
    Settings s;
    s.cache_key = key;
    QCOMPARE(s.cache_key_usable(), usable);
}

void TstSettings::administrator_file_comes_first_data()
{
    QTest::addColumn<QString>("system"); // what stands at /etc/vexa-firmware-tool/vexatool.json
    QTest::addColumn<bool>("taken");
    QTest::newRow("a file") << "file" << true;
    QTest::newRow("nothing: the file beside the program") << "" << false;
    QTest::newRow("a folder of that name") << "folder" << false;
}

void TstSettings::administrator_file_comes_first()
{
    QFETCH(QString, system);
    QFETCH(bool, taken);
    QTemporaryDir root; // stands in for "/"
    qputenv("VEXA_SYSTEM_ROOT", QFile::encodeName(root.path()));
    const QString etc = root.path() + QStringLiteral("/etc/vexa-firmware-tool/vexatool.json");
    QCOMPARE(Settings::system_path(), etc);
    QVERIFY(QDir().mkpath(QFileInfo(etc).path()));
    if (system == QLatin1String("file")) {
        QFile f(etc);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"manifest_url": "https://cloud.example/m", "beta_code": "from-etc"})");
    } else if (system == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(etc));
    }
    const QString beside
        = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("vexatool.json"));
    QCOMPARE(Settings::beside_program_path(), beside);
    QCOMPARE(Settings::default_path(), taken ? etc : beside);
    if (taken) {
        const Settings s = Settings::load(Settings::default_path());
        QCOMPARE(s.manifest_url, QStringLiteral("https://cloud.example/m"));
        QCOMPARE(s.beta_code, QStringLiteral("from-etc"));
        // The environment still overrides what the file says.
        qputenv("VEXA_BETA_CODE", "from-environment");
        QCOMPARE(
            Settings::load(Settings::default_path()).beta_code, QStringLiteral("from-environment"));
        qunsetenv("VEXA_BETA_CODE");
    }
}

void TstSettings::process_settings_come_from_beside_the_executable()
{
    QCOMPARE(Settings::default_path(),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("vexatool.json")));
    qputenv("VEXA_BETA_CODE", "from-environment");
    const Settings &s = Settings::get();
    QCOMPARE(s.beta_code, QStringLiteral("from-environment"));
    qputenv("VEXA_BETA_CODE", "changed later");
    QCOMPARE(Settings::get().beta_code, QStringLiteral("from-environment")); // read once
    qunsetenv("VEXA_BETA_CODE");
    const int taken_timeout = s.timeout_s;
    Settings replaced;
    replaced.beta_code = QStringLiteral("replaced");
    replaced.timeout_s = taken_timeout + 1;
    Settings::set(replaced);
    QCOMPARE(Settings::get().beta_code, QStringLiteral("replaced"));
    QCOMPARE(Settings::get().timeout_s, taken_timeout + 1);
    // What was taken before the replacement stays as it was taken.
    QCOMPARE(s.beta_code, QStringLiteral("from-environment"));
    QCOMPARE(s.timeout_s, taken_timeout);
}

void TstSettings::extra_ca_is_added_to_the_system_set()
{
    const auto &certs = fake_cloud::test_certificates();
    QVERIFY2(certs.error.isEmpty(), qPrintable(certs.error));
    const QSslCertificate ca = QSslCertificate::fromPath(certs.ca_pem).value(0);
    QVERIFY(!ca.isNull());
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();

    QList<QSslCertificate> trusted = request_tls_configuration(certs.ca_pem).caCertificates();
    QVERIFY(trusted.contains(ca));
    QCOMPARE(trusted.size(), system.size() + 1);
    for (const QSslCertificate &c : system)
        QVERIFY(trusted.contains(c));
    QCOMPARE(request_tls_configuration(certs.ca_pem).peerVerifyMode(), QSslSocket::AutoVerifyPeer);

    // Asking again gives the same configuration, without copies piled up; without the file
    // there is no extra CA, and what a request trusts is the system store as Qt loads it itself.
    QCOMPARE(request_tls_configuration(certs.ca_pem), request_tls_configuration(certs.ca_pem));
    QCOMPARE(request_tls_configuration(certs.ca_pem).caCertificates().size(), system.size() + 1);
    trusted = request_tls_configuration({}).caCertificates();
    QVERIFY(!trusted.contains(ca));
    QCOMPARE(trusted, QSslConfiguration::defaultConfiguration().caCertificates());
    QCOMPARE(request_tls_configuration({}).peerVerifyMode(), QSslSocket::AutoVerifyPeer);
}

void TstSettings::unreadable_ca_file_keeps_the_system_set_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("warning");
    QTest::newRow("missing") << QByteArray() << QStringLiteral("extra CA file unreadable");
    QTest::newRow("not a certificate") << QByteArray("hello") << QStringLiteral("no certificate");
}

void TstSettings::unreadable_ca_file_keeps_the_system_set()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ca.pem"));
    if (!content.isEmpty()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    LogCapture logs;
    QCOMPARE(request_tls_configuration(path).caCertificates().size(),
        QSslConfiguration::systemCaCertificates().size());
    const QStringList warnings = logs.messages(CLOUD, QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
}

QTEST_GUILESS_MAIN(TstSettings)
#include "tst_settings.moc"
