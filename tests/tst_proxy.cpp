// Proxies as users behind company networks have them: the choice read as curl reads the
// environment, the real vexactl through a real CONNECT proxy (with and without a password), one
// tunnel per host for a whole upgrade, a pre-signed address fetched once across a redirect,
// and the window's question for the proxy's password.

#include "cloud/test_cloud_server.h"
#include "cloud/test_proxy.h"
#include "core/cloud/cloud_sync.h"
#include "core/cloud/proxy.h"
#include "support/vexactl_rig.h"
#include "tst_window_fixture.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

using namespace vexa;
using namespace vexa::test;

namespace {

const QByteArray USER = QByteArrayLiteral("ann");
const QByteArray PASSWORD = QByteArrayLiteral("Pw-7z!q");

// "NAME=value" pairs as an environment; PROXY in a value stands for `proxy`.
proxy::Environment environment(const QStringList &pairs, const QString &proxy = {})
{
    QHash<QString, QString> values;
    for (const QString &pair : pairs) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        values.insert(pair.left(eq), pair.mid(eq + 1).replace(QStringLiteral("PROXY"), proxy));
    }
    return [values](const char *name) { return values.value(QLatin1String(name)); };
}

// vexactl's environment for a run through `proxy`: the cloud's addresses on `host`, and `pairs`.
void apply(Rig &rig, const QString &host, const QStringList &pairs, const TestProxy &proxy)
{
    for (const char *name : { "VEXA_MANIFEST_URL", "VEXA_DOWNLOAD_URL" })
        rig.env().insert(QLatin1String(name),
            rig.env().value(QLatin1String(name)).replace(QStringLiteral("127.0.0.1"), host));
    for (const QString &pair : pairs) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        rig.env().insert(
            pair.left(eq), pair.mid(eq + 1).replace(QStringLiteral("PROXY"), proxy.address()));
    }
}

QByteArray everything_written(const Rig &rig, const Run &run)
{
    return run.out.toUtf8() + run.err.toUtf8()
        + Rig::read_file(rig.home() + QStringLiteral("/.vexatool/logs/vexatool.log"))
        + Rig::read_file(rig.home() + QStringLiteral("/.vexatool/history.jsonl"));
}

// The dialog's push button that reads `text`, as the user picks it; none when no button does.
QPushButton *button_reading(const QDialog *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Answers the window's proxy question with `user` and `password`, or cancels it when `user` is
// empty, as soon as it opens, pressing the button that reads OK or Cancel in the window's
// language (Escape when none does); counts the questions and keeps what they showed.
class ProxyAnswerer : public QObject
{
public:
    ProxyAnswerer(QString user, QString password)
        : _user(std::move(user))
        , _password(std::move(password))
    {
        connect(&_timer, &QTimer::timeout, this, [this] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            if (!dialog || dialog->objectName() != QLatin1String("proxyDialog") || dialog == _last)
                return;
            _last = dialog;
            ++asked;
            messages << dialog->findChild<QLabel *>(QStringLiteral("proxyMessage"))->text();
            echo = dialog->findChild<QLineEdit *>(QStringLiteral("proxyPassword"))->echoMode();
            buttons.clear();
            for (const char *name : { "proxyOk", "proxyCancel" })
                buttons << dialog->findChild<QPushButton *>(QLatin1String(name))->text();
            QPushButton *press
                = button_reading(dialog, i18n::t(_user.isEmpty() ? "dialog.cancel" : "dialog.ok"));
            if (!press) {
                QTest::keyClick(dialog, Qt::Key_Escape);
                return;
            }
            if (!_user.isEmpty()) {
                QTest::keyClicks(
                    dialog->findChild<QLineEdit *>(QStringLiteral("proxyUser")), _user);
                QTest::keyClicks(
                    dialog->findChild<QLineEdit *>(QStringLiteral("proxyPassword")), _password);
            }
            press->click();
        });
        _timer.start(20);
    }
    int asked = 0;
    QStringList messages;
    QStringList buttons; // the texts of OK and Cancel in the last question
    QLineEdit::EchoMode echo = QLineEdit::Normal;

private:
    QString _user;
    QString _password;
    QTimer _timer;
    QPointer<QDialog> _last;
};

} // namespace

class TstProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The machine's own proxy variables stay out of every case.
        for (const QString &name : proxy_environment())
            qunsetenv(qPrintable(name));
        init_window_tests();
    }
    void cleanup()
    {
        for (const QString &name : proxy_environment())
            qunsetenv(qPrintable(name));
        proxy::forget_credentials();
    }

    // The choice as curl makes it from the environment, the setting over it, the desktop last.
    void choice_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<QString>("desktop"); // "host:port" the desktop offers, or empty
        QTest::addColumn<QString>("expected"); // the description

        const QString cloud = QStringLiteral("https://cloud.example.com/manifest");
        const QString p = QStringLiteral("http://proxy.corp:3128 (from %1)");
        QTest::newRow("nothing") << cloud << "" << QStringList {} << ""
                                 << "none";
        QTest::newRow("no scheme is http")
            << cloud << "" << QStringList { "https_proxy=proxy.corp:3128" } << ""
            << p.arg("https_proxy");
        QTest::newRow("upper case") << cloud << "" << QStringList { "HTTPS_PROXY=proxy.corp:3128" }
                                    << "" << p.arg("HTTPS_PROXY");
        QTest::newRow("lower case first")
            << cloud << "" << QStringList { "https_proxy=proxy.corp:3128", "HTTPS_PROXY=other:1" }
            << "" << p.arg("https_proxy");
        QTest::newRow("empty is unset")
            << cloud << "" << QStringList { "https_proxy=", "all_proxy=proxy.corp:3128" } << ""
            << p.arg("all_proxy");
        QTest::newRow("ALL_PROXY")
            << cloud << "" << QStringList { "ALL_PROXY=http://proxy.corp:3128/" } << ""
            << p.arg("ALL_PROXY");
        QTest::newRow("http_proxy is not for HTTPS")
            << cloud << "" << QStringList { "http_proxy=http://proxy.corp:3128" } << ""
            << "none";
        QTest::newRow("default port 1080")
            << cloud << "" << QStringList { "https_proxy=proxy.corp" } << ""
            << "http://proxy.corp:1080 (from https_proxy)";
        QTest::newRow("socks5") << cloud << "" << QStringList { "all_proxy=socks5h://s.corp:1080" }
                                << ""
                                << "socks5://s.corp:1080 (from all_proxy)";
        QTest::newRow("credentials masked")
            << cloud << "" << QStringList { "https_proxy=http://ann:se%40cret@proxy.corp:3128" }
            << ""
            << "http://***:***@proxy.corp:3128 (from https_proxy)";
        QTest::newRow("no_proxy host")
            << cloud << ""
            << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=cloud.example.com" } << ""
            << "none (from no_proxy)";
        QTest::newRow("no_proxy parent domain")
            << cloud << "" << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=example.com" }
            << ""
            << "none (from no_proxy)";
        QTest::newRow("no_proxy leading dot")
            << cloud << ""
            << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=.EXAMPLE.com." } << ""
            << "none (from no_proxy)";
        QTest::newRow("no_proxy in a list")
            << cloud << ""
            << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=intra, example.com" } << ""
            << "none (from no_proxy)";
        QTest::newRow("no_proxy not a suffix of a label")
            << cloud << "" << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=ample.com" }
            << "" << p.arg("https_proxy");
        QTest::newRow("no_proxy star")
            << cloud << "" << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=*" } << ""
            << "none (from no_proxy)";
        QTest::newRow("no_proxy star in a list matches nothing")
            << cloud << "" << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=intra,*" }
            << "" << p.arg("https_proxy");
        QTest::newRow("no_proxy with a port matches nothing")
            << cloud << ""
            << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=cloud.example.com:443" } << ""
            << p.arg("https_proxy");
        QTest::newRow("NO_PROXY") << cloud << ""
                                  << QStringList { "https_proxy=proxy.corp:3128",
                                         "NO_PROXY=example.com" }
                                  << ""
                                  << "none (from NO_PROXY)";
        QTest::newRow("no_proxy before NO_PROXY") << cloud << ""
                                                  << QStringList { "https_proxy=proxy.corp:3128",
                                                         "no_proxy=intra", "NO_PROXY=example.com" }
                                                  << "" << p.arg("https_proxy");
        QTest::newRow("no_proxy IPv4 range")
            << "https://10.1.2.3/m"
            << "" << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=10.0.0.0/8" } << ""
            << "none (from no_proxy)";
        QTest::newRow("no_proxy IPv4 other range")
            << "https://11.1.2.3/m"
            << "" << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=10.0.0.0/8" } << ""
            << p.arg("https_proxy");
        QTest::newRow("no_proxy IPv6")
            << "https://[::1]:8443/m"
            << "" << QStringList { "https_proxy=proxy.corp:3128", "no_proxy=::1" } << ""
            << "none (from no_proxy)";
        QTest::newRow("setting none over the environment")
            << cloud << "none" << QStringList { "https_proxy=proxy.corp:3128" } << "proxy.corp:1"
            << "none (from the \"proxy\" setting)";
        QTest::newRow("setting address over the environment")
            << cloud << "proxy.corp:3128" << QStringList { "https_proxy=other:1" } << ""
            << p.arg("the \"proxy\" setting");
        QTest::newRow("setting system reads the environment")
            << cloud << "system" << QStringList { "https_proxy=proxy.corp:3128" } << ""
            << p.arg("https_proxy");
        QTest::newRow("desktop") << cloud << "" << QStringList {} << "proxy.corp:3128"
                                 << p.arg("the desktop's proxy settings");
        QTest::newRow("desktop's http_proxy is not for HTTPS")
            << cloud << "" << QStringList { "http_proxy=proxy.corp:3128" } << "proxy.corp:3128"
            << "none";
        QTest::newRow("a scheme Qt cannot speak")
            << cloud << "" << QStringList { "https_proxy=https://ann:pw@proxy.corp:3128" } << ""
            << "the proxy in https_proxy cannot be used: the scheme \"https\" is not spoken "
               "(http:// or socks5://)";
    }
    void choice()
    {
        QFETCH(QString, target);
        QFETCH(QString, setting);
        QFETCH(QStringList, env);
        QFETCH(QString, desktop);
        QFETCH(QString, expected);
        const proxy::Choice c = proxy::choose(
            QUrl(target), setting, environment(env), [&](const QUrl &) -> QList<QNetworkProxy> {
                if (desktop.isEmpty())
                    return { QNetworkProxy(QNetworkProxy::NoProxy) };
                const auto parts = desktop.split(QLatin1Char(':'));
                return { QNetworkProxy(QNetworkProxy::HttpProxy, parts[0], parts[1].toUShort()) };
            });
        QCOMPARE(c.description(), expected);
        QVERIFY(!c.description().contains(QStringLiteral("se%40cret")));
        QVERIFY(!c.description().contains(QStringLiteral("pw@")));
    }

    // The real vexactl reads the environment so: the proxy's log shows whether it was used.
    void vexactl_environment_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QStringList>("env");
        QTest::addColumn<bool>("through_proxy");
        QTest::newRow("https_proxy without a scheme")
            << "127.0.0.1" << QStringList { "https_proxy=PROXY" } << true;
        QTest::newRow("HTTPS_PROXY")
            << "127.0.0.1" << QStringList { "HTTPS_PROXY=http://PROXY" } << true;
        QTest::newRow("all_proxy") << "localhost" << QStringList { "all_proxy=PROXY" } << true;
        QTest::newRow("ALL_PROXY")
            << "localhost" << QStringList { "ALL_PROXY=http://PROXY/" } << true;
        QTest::newRow("http_proxy alone")
            << "127.0.0.1" << QStringList { "http_proxy=PROXY" } << false;
        QTest::newRow("no_proxy host")
            << "localhost" << QStringList { "https_proxy=PROXY", "no_proxy=localhost" } << false;
        QTest::newRow("no_proxy dot")
            << "localhost" << QStringList { "https_proxy=PROXY", "no_proxy=.localhost" } << false;
        QTest::newRow("NO_PROXY") << "localhost"
                                  << QStringList { "https_proxy=PROXY", "NO_PROXY=LOCALHOST" }
                                  << false;
        QTest::newRow("no_proxy star")
            << "localhost" << QStringList { "https_proxy=PROXY", "no_proxy=*" } << false;
        QTest::newRow("no_proxy with a port")
            << "localhost" << QStringList { "https_proxy=PROXY", "no_proxy=localhost:1" } << true;
        QTest::newRow("no_proxy address range")
            << "127.0.0.1" << QStringList { "https_proxy=PROXY", "no_proxy=127.0.0.0/8" } << false;
        QTest::newRow("setting none")
            << "127.0.0.1" << QStringList { "https_proxy=PROXY", "VEXA_PROXY=none" } << false;
        QTest::newRow("setting address")
            << "127.0.0.1" << QStringList { "VEXA_PROXY=PROXY" } << true;
    }
    void vexactl_environment()
    {
        QFETCH(QString, host);
        QFETCH(QStringList, env);
        QFETCH(bool, through_proxy);
        TestProxy proxy;
        QVERIFY(proxy.is_running());
        Rig rig;
        rig.device_kind(Standard);
        QVERIFY(rig.start_cloud());
        apply(rig, host, env, proxy);

        const Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("catalogue") });
        QVERIFY2(r.exit == 0, qPrintable(r.err));
        QCOMPARE(r.result().value("offline", true), false);
        QCOMPARE(proxy.tunnels() > 0, through_proxy);
    }

    // A proxy that wants a password: vexactl says where to put it, with the network exit code;
    // given in the address, it is used; never shown anywhere.
    void vexactl_password_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("exit");
        QTest::addColumn<QString>("error");
        QTest::newRow("none given")
            << "PROXY" << 4
            << "the proxy PROXY needs a user name and password; put them in https_proxy as "
               "http://USER:PASSWORD@PROXY";
        QTest::newRow("given in the address") << QString::fromLatin1(
            "http://" + USER + ":" + QUrl::toPercentEncoding(PASSWORD) + "@PROXY")
                                              << 0 << "";
        QTest::newRow("wrong ones")
            << QString::fromLatin1(
                   "http://" + USER + ":" + QUrl::toPercentEncoding(PASSWORD + "x") + "@PROXY")
            << 4 << "the proxy PROXY did not accept the user name and password";
    }
    void vexactl_password()
    {
        QFETCH(QString, value);
        QFETCH(int, exit);
        QFETCH(QString, error);
        TestProxy proxy({ USER, PASSWORD });
        Rig rig;
        rig.device_kind(Standard);
        QVERIFY(rig.start_cloud());
        apply(rig, QStringLiteral("127.0.0.1"), { QStringLiteral("https_proxy=") + value }, proxy);

        const Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("catalogue") });
        QVERIFY2(r.exit == exit, qPrintable(r.err));
        const QString said = QString::fromStdString(r.result().value("error", ""));
        if (!error.isEmpty())
            QCOMPARE(said,
                QStringLiteral("no catalogue: %1, and none is saved")
                    .arg(QString(error).replace(QStringLiteral("PROXY"), proxy.address())));
        QCOMPARE(proxy.tunnels() > 0, exit == 0);
        // A refused password is not tried again and again.
        QVERIFY(proxy.requests().size() <= 4);

        const Run report = rig.run({ QStringLiteral("diagnose") });
        QVERIFY(report.out.contains(QStringLiteral("proxy in use: ")));
        if (exit == 0)
            QVERIFY(report.out.contains(
                QStringLiteral("proxy in use: http://***:***@%1 (from https_proxy)")
                    .arg(proxy.address())));
        for (const Run &run : { r, report }) {
            const QByteArray written = everything_written(rig, run);
            QVERIFY(!written.contains(PASSWORD));
            QVERIFY(!written.contains(QUrl::toPercentEncoding(PASSWORD)));
        }
    }

    // A proxy that is not there is named as what failed, not the cloud.
    void vexactl_proxy_down_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing listens") << "127.0.0.1:1"
                                         << "the proxy 127.0.0.1:1 refused the connection";
        QTest::newRow("no such host") << "http://proxy.vexa-test.invalid:3128"
                                      << "the proxy proxy.vexa-test.invalid:3128 cannot be found";
        QTest::newRow("a scheme Qt cannot speak")
            << "socks4://127.0.0.1:1080"
            << "the proxy in https_proxy cannot be used: the scheme \"socks4\" is not spoken "
               "(http:// or socks5://)";
    }
    void vexactl_proxy_down()
    {
        QFETCH(QString, value);
        QFETCH(QString, error);
        Rig rig;
        rig.device_kind(Standard);
        QVERIFY(rig.start_cloud());
        rig.env().insert(QStringLiteral("https_proxy"), value);
        const Run r = rig.run({ QStringLiteral("--json"), QStringLiteral("catalogue") });
        QCOMPARE(r.exit, 4);
        QCOMPARE(QString::fromStdString(r.result().value("error", "")),
            QStringLiteral("no catalogue: %1, and none is saved").arg(error));
        QCOMPARE(rig.cloud_requests(QStringLiteral("/manifest")), 0);
    }

    // A whole upgrade (catalogue, download address, image) behind a proxy that wants a
    // password: one tunnel to the cloud, one 407 at most, the flash written as published.
    void one_tunnel_per_upgrade()
    {
        TestProxy proxy({ USER, PASSWORD });
        Rig rig;
        rig.device_kind(Standard);
        QVERIFY(rig.start_cloud({ QStringLiteral("--keep-alive") }));
        apply(rig, QStringLiteral("127.0.0.1"),
            { QStringLiteral("https_proxy=http://%1:%2@PROXY")
                    .arg(QString::fromLatin1(USER), QString::fromLatin1(PASSWORD)) },
            proxy);
        const QByteArray cloud_target
            = QUrl(rig.env().value(QStringLiteral("VEXA_MANIFEST_URL"))).authority().toLatin1();

        const Run r = rig.run(
            { QStringLiteral("--json"), QStringLiteral("upgrade"), QStringLiteral("5.7.0") });
        QVERIFY2(r.exit == 0, qPrintable(r.err));
        QCOMPARE(rig.cloud_requests(QStringLiteral("/manifest")), 1);
        QCOMPARE(rig.cloud_requests(QStringLiteral("/download")), 1);
        QCOMPARE(rig.cloud_requests(QStringLiteral("/oss/")), 1);
        QCOMPARE(proxy.tunnels(cloud_target), 1);
        QCOMPARE(proxy.tunnels(), 1);
        int refused = 0;
        for (const ProxyRequest &request : proxy.requests())
            refused += request.status == 407;
        QVERIFY(refused <= 1);
        const Json entry = rig.published(QStringLiteral("5.7.0"));
        QVERIFY(!entry.is_null());
    }

    // The store answers the pre-signed address with a redirect: the address is asked for once,
    // through the proxy, and so is the redirect's target.
    void presigned_address_once()
    {
        TempHome home;
        TestCloudServer server;
        TestProxy proxy;
        Settings::set(cloud_settings(server));
        qputenv("https_proxy", proxy.address().toUtf8());
        const QByteArray image(70000, 'v');
        const QString md5
            = QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex());
        server.serve_object(QStringLiteral("/signed/fw.bin"), image);
        server.set_answer(QStringLiteral("/signed/fw.bin"),
            CloudAnswer::redirect(server.url(QStringLiteral("/mirror/fw.bin")), 307));
        server.set_answer(QStringLiteral("/mirror/fw.bin"), CloudAnswer::bytes(image));

        const NetworkSession session;
        CloudSync cloud(CloudConfig::from(Settings::get()));
        const auto got = cloud.fetch_firmware(QStringLiteral("fw.bin"), md5);
        QVERIFY(got);
        QCOMPARE(got->bytes, image);
        QCOMPARE(server.count(QStringLiteral("/download")), 1);
        QCOMPARE(server.count(QStringLiteral("/signed/fw.bin")), 1);
        QCOMPARE(server.count(QStringLiteral("/mirror/fw.bin")), 1);
        QVERIFY(proxy.tunnels() >= 1);
    }

    // The window asks once for the proxy's user name and password and goes on with them; a
    // second request of the run is given them without a question. Declined, the hint names the
    // proxy. The dialog's buttons read OK and Cancel in the window's language.
    void window_asks_for_the_password_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("buttons");
        QTest::newRow("answered") << true << "en-US" << QStringList { "OK", "Cancel" };
        QTest::newRow("declined, in Spanish")
            << false << "es-MX" << QStringList { "Aceptar", "Cancelar" };
        QTest::newRow("answered, in Chinese") << true << "zh-CN" << QStringList { "确定", "取消" };
    }
    void window_asks_for_the_password()
    {
        QFETCH(bool, answer);
        QFETCH(QString, language);
        QFETCH(QStringList, buttons);
        TestProxy proxy({ USER, PASSWORD });
        WindowFlow flow;
        i18n::use_language(language);
        qputenv("https_proxy", proxy.address().toUtf8());
        const QByteArray image(60000, 'w');
        flow.serve_release(image);
        if (answer)
            flow.attach();
        ProxyAnswerer answerer(
            answer ? QString::fromLatin1(USER) : QString(), QString::fromLatin1(PASSWORD));
        MainWindow &window = flow.open();

        if (answer) {
            QVERIFY(flow.wait_ready());
            QCOMPARE(answerer.asked, 1);
            QCOMPARE(answerer.messages.value(0),
                i18n::t("proxy.prompt", { { QStringLiteral("proxy"), proxy.address() } }));
            QCOMPARE(answerer.echo, QLineEdit::Password);
            QVERIFY(proxy.tunnels() >= 1);
            // Another operation later in the run: no second question.
            CloudSync cloud(CloudConfig::from(Settings::get()));
            QVERIFY(cloud.get_manifest().fault == CatalogueFault::none);
            QCOMPARE(answerer.asked, 1);
        } else {
            QVERIFY(flow.wait_ready(State::no_net_no_cache));
            QCOMPARE(answerer.asked, 1); // not again for the retries
            QCOMPARE(window.findChild<QLabel *>(QStringLiteral("hintLabel"))->text(),
                i18n::t("msg.proxy_credentials", { { QStringLiteral("proxy"), proxy.address() } }));
            QCOMPARE(proxy.tunnels(), 0);
        }
        QCOMPARE(answerer.buttons, buttons);
        const QByteArray log
            = Rig::read_file(QDir::homePath() + QStringLiteral("/.vexatool/logs/vexatool.log"));
        QVERIFY(!log.contains(PASSWORD));
    }
};

QTEST_MAIN(TstProxy)
#include "tst_proxy.moc"
