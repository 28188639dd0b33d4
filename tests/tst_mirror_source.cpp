// A mirror as the client reads it, in one process: the setting's forms, SHA256SUMS, the paths
// that may name a file inside a mirror, and the client itself against a folder and against the
// local HTTPS server (no secret sent, the mirror's SHA-256 carried into the saved catalogue and
// checked at every use, the image cache's included, refusals that name the mirror, the saved
// catalogue when the mirror cannot be read); and where the setting comes from.

#include "cloud/cloud_fixture.h"
#include "core/cloud/ebf.h"
#include "core/cloud/mirror.h"
#include "core/local/json_file.h"

#include <QtTest>

using namespace vexa;
using namespace vexa::test;
using Json = nlohmann::ordered_json;

namespace {

// The same string is the manifest's downloadKey, the path in SHA256SUMS and the image's place
// under the mirror. The three must agree for a sum to be found, and the refusal texts in the data
// tables below spell it out again.
const QString KEY = QStringLiteral("images/firmware/Vexa_v5.7.0.bin");
// IMAGE and OTHER are both 3005 bytes long, so a swap of one for the other shows in the hashes and
// not in the size.
const QByteArray IMAGE = QByteArray(3000, 'v') + "5.7.0";
const QByteArray OTHER = QByteArray(3000, 'w') + "5.6.3";

// Builds a line in sha256sum's text form: 64 hexadecimal digits, two spaces, the path and a line
// feed. Given another image than the one stored at the path, it yields a well-formed line with a
// sum that does not match.
QByteArray sum_line(const QByteArray &image, const QString &path)
{
    return ebf::sha256_hex(image).toLatin1() + "  " + path.toUtf8() + '\n';
}

// The entry carries an MD5 and no "sha256", so a SHA-256 found later in a catalogue can only have
// come from SHA256SUMS, unless a test added one itself.
Json manifest_of(const QString &key, const QByteArray &image)
{
    Json entry { { "version", "5.7.0" }, { "downloadKey", key.toStdString() },
        { "md5", ebf::md5_hex(image).toStdString() } };
    // Json::array states the array outright; a bare brace list is left to the library to take as
    // an object or an array by its contents.
    return Json { { "product", "Vexa" }, { "firmware", Json::array({ entry }) } };
}

// A mirror, in a folder or on the local HTTPS server, that a test may then damage.
struct MirrorFixture
{
    // Declared first, so it is built before the other members: the constructor body needs its
    // server to form the address in `shown`.
    CloudFixture cloud;
    bool https;
    QString folder;
    QString base_path = QStringLiteral("/mirror/");
    QString shown; // how the client names it

    // The tests compare `shown` literally with the client's messages. Over HTTPS it therefore ends
    // in the slash of base_path, while the folder form has none, as in the rows of address_data().
    explicit MirrorFixture(bool over_https)
        : https(over_https)
        , folder(QDir::homePath() + QStringLiteral("/mirror"))
    {
        shown = https ? cloud.server.url(base_path).toString() : folder;
    }
    // Adds a file or replaces the one there, so a test can call it again after publish() to damage
    // the mirror. A failed QVERIFY here returns from put() only; the test is marked failed but its
    // caller runs on.
    void put(const QString &path, const QByteArray &bytes)
    {
        if (https) {
            cloud.server.set_answer(base_path + path, CloudAnswer::bytes(bytes));
            return;
        }
        // The manifest lies in the mirror's root and KEY two folders below it. mkpath makes
        // whatever is missing and also succeeds when the folders are there.
        QDir().mkpath(QFileInfo(folder + u'/' + path).path());
        QVERIFY(write_file_bytes(folder + u'/' + path, bytes));
    }
    // Over HTTPS a file is made missing by an explicit 404 answer at its path, so the client gets
    // a definite reply and not a broken connection.
    void remove(const QString &path)
    {
        if (https)
            cloud.server.set_answer(base_path + path, CloudAnswer::bytes("not here", 404));
        else
            QFile::remove(folder + u'/' + path);
    }
    // The three files are written as given and not checked against each other, so a caller can
    // publish a mirror that contradicts itself. The image goes to KEY even when the manifest names
    // another path.
    void publish(const Json &manifest, const QByteArray &sums, const QByteArray &image = IMAGE)
    {
        put(QStringLiteral("manifest.json"), QByteArray::fromStdString(manifest.dump()));
        put(QStringLiteral("SHA256SUMS"), sums);
        put(KEY, image);
    }
    // The client of the settings, with the mirror set and no cloud to reach.
    CloudSync &client()
    {
        CloudConfig config = CloudConfig::from(Settings::get());
        config.mirror_url = https ? cloud.server.url(base_path).toString()
                                  : QUrl::fromLocalFile(folder).toString();
        // The top-level name .invalid is reserved and never resolves, so a client that turned to
        // the cloud would get nothing from there.
        config.manifest_url = QStringLiteral("https://firmware.example.invalid/manifest");
        config.app_secret = QStringLiteral("CHANGE-ME");
        // Each call destroys the client before it and builds a new one, so a reference from an
        // earlier client() call dangles afterwards. What the new client knows of earlier reads it
        // must find on disk.
        cloud.client = std::make_unique<CloudSync>(config);
        cloud.client->retry_pause = FAST_PAUSE;
        cloud.client->image_timeout = FAST_IMAGE_TIMEOUT;
        return *cloud.client;
    }
};

} // namespace

// A slot with a _data partner runs once for each row of it, matched by name. The mirror tests
// build a fresh MirrorFixture in each run, so damage done to one mirror does not reach the next
// row.
class TstMirrorSource : public QObject
{
    Q_OBJECT

private slots:
    void address_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<int>("kind");
        // What it is compared with depends on the kind: the URL for https, the folder for folder,
        // and the beginning of the error text for invalid. For none it is not looked at.
        QTest::addColumn<QString>("where"); // the address or folder read, or the error's start
        QTest::addColumn<QString>("shown");
        using K = mirror::Address::Kind;
        // Read at run time because a relative setting resolves against the directory the test
        // happens to be started in.
        const QString cwd = QDir::currentPath();
        // clang-format off
        QTest::newRow("none") << "" << int(K::none) << "" << "";
        // The slash matters when a relative path is resolved: by the URL rules manifest.json would
        // replace a last part "vexa", but falls below "vexa/".
        QTest::newRow("https, slash added") << "https://m.example.lan/vexa" << int(K::https) << "https://m.example.lan/vexa/" << "https://m.example.lan/vexa/";
        // The password stays in the address used for requests and is dropped from `shown`, the
        // form that goes into messages.
        QTest::newRow("https with a password") << "https://u:pw@m.example.lan/" << int(K::https) << "https://u:pw@m.example.lan/" << "https://m.example.lan/";
        QTest::newRow("file URL") << "file:///srv/vexa/" << int(K::folder) << "/srv/vexa" << "/srv/vexa";
        // Folder paths are cleaned: /srv/vexa/../vexa goes up to /srv and down again, which leaves
        // /srv/vexa.
        QTest::newRow("folder") << "/srv/vexa/../vexa" << int(K::folder) << "/srv/vexa" << "/srv/vexa";
        QTest::newRow("relative folder") << "mirror" << int(K::folder) << cwd + "/mirror" << cwd + "/mirror";
        QTest::newRow("plain http") << "http://m.example.lan/" << int(K::invalid) << "the mirror setting \"http://m.example.lan/\" is plain http://" << "http://m.example.lan/";
        QTest::newRow("ftp") << "ftp://m.example.lan/" << int(K::invalid) << "the mirror setting \"ftp://m.example.lan/\" is neither" << "ftp://m.example.lan/";
        // For an invalid setting `shown` is the text as it was given, and the error quotes the
        // same text.
        QTest::newRow("a query") << "https://m.example.lan/?token=1" << int(K::invalid) << "the mirror setting \"https://m.example.lan/?token=1\" has a query" << "https://m.example.lan/?token=1";
        // In a file URL the part after the two slashes is a host, so "nas" is read as a computer
        // and not as the first folder of a path.
        QTest::newRow("another computer's file") << "file://nas/share/" << int(K::invalid) << "the mirror setting \"file://nas/share/\" names another computer" << "file://nas/share/";
        // clang-format on
    }
    void address()
    {
        QFETCH(QString, setting);
        QFETCH(int, kind);
        QFETCH(QString, where);
        QFETCH(QString, shown);
        // A bad setting comes back as an Address of kind invalid that carries its error; parse()
        // is not expected to throw for any of these rows.
        const mirror::Address a = mirror::Address::parse(setting);
        QCOMPARE(int(a.kind), kind);
        QCOMPARE(a.shown, shown);
        switch (a.kind) {
        case mirror::Address::Kind::none:
            QVERIFY(!a.in_use());
            break;
        case mirror::Address::Kind::https:
            QCOMPARE(a.url.toString(), where);
            break;
        case mirror::Address::Kind::folder:
            QCOMPARE(a.folder, where);
            break;
        case mirror::Address::Kind::invalid:
            // Only the start is compared, so the advice that follows in the message can be
            // reworded without touching the table.
            QVERIFY2(a.error.startsWith(where), qPrintable(a.error));
            break;
        }
    }

    void inside_path_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("inside");
        // clang-format off
        QTest::newRow("image") << "images/firmware/Vexa_v5.7.0.bin" << true;
        // A percent sign, a question mark and a hash have a meaning in URLs but are plain
        // characters in a file name. They are accepted, so whoever turns such a path into a URL
        // must escape them.
        QTest::newRow("odd but harmless") << "images/a b/%20?#x.bin" << true;
        // One ".." cancels "images" and the second leaves the mirror, so this would name
        // etc/passwd beside the mirror's folder.
        QTest::newRow("up") << "images/../../etc/passwd" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("empty component") << "images//x.bin" << false;
        QTest::newRow("dot") << "./x.bin" << false;
        // The backslash separates folders on Windows, where this path would climb like one with
        // forward slashes.
        QTest::newRow("backslash") << "images\\..\\x.bin" << false;
        QTest::newRow("drive or scheme") << "C:x.bin" << false;
        // A line feed inside a path could not be carried by SHA256SUMS either, which holds one
        // path a line.
        QTest::newRow("control character") << "images/x\n.bin" << false;
        QTest::newRow("empty") << "" << false;
        // clang-format on
    }
    void inside_path()
    {
        QFETCH(QString, path);
        QFETCH(bool, inside);
        QCOMPARE(mirror::is_inside_path(path), inside);
    }

    void sums_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("count"); // -1: refused
        // One sum is in lower case and the other in upper case: both are valid input, and the loop
        // in sums() checks that the parsed form is lower case throughout.
        const QByteArray a = QByteArray(64, 'a');
        const QByteArray b = QByteArray(64, 'B');
        // clang-format off
        QTest::newRow("sha256sum's text and binary forms, CRLF, blank lines") << a + "  images/a.bin\r\n\n" + b + " *images/b.bin\n" << 2;
        QTest::newRow("empty") << QByteArray() << 0;
        // An exact repeat is harmless and counts once, whereas the next row, with two different
        // sums for one path, leaves no way to choose and is refused.
        QTest::newRow("the same line twice") << a + "  x.bin\n" + a + "  x.bin\n" << 1;
        QTest::newRow("a path twice, two sums") << a + "  x.bin\n" + b + "  x.bin\n" << -1;
        QTest::newRow("a short sum") << QByteArray(63, 'a') + "  x.bin\n" << -1;
        QTest::newRow("not hexadecimal") << QByteArray(64, 'g') + "  x.bin\n" << -1;
        // The sum is followed by two characters: a space, then either a space or an asterisk. With
        // one space the second character would be the "x" of the path.
        QTest::newRow("one space") << a + " x.bin\n" << -1;
        QTest::newRow("a path outside") << a + "  ../x.bin\n" << -1;
        QTest::newRow("no path") << a + "  \n" << -1;
        // clang-format on
    }
    void sums()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, count);
        try {
            const mirror::Sums sums = mirror::parse_sums(text);
            // This also catches a malformed text that was accepted: a size is never -1, so a row
            // that should have been refused fails here.
            QCOMPARE(int(sums.size()), count);
            for (const auto &[path, sha256] : sums)
                QCOMPARE(sha256, sha256.toLower());
            QCOMPARE(mirror::parse_sums(mirror::format_sums(sums)), sums); // written as read
        } catch (const std::runtime_error &e) {
            // An exception is right only for rows marked -1; for a valid row its message becomes
            // the failure text.
            QVERIFY2(count < 0, e.what());
            QVERIFY(QString::fromUtf8(e.what()).startsWith(QStringLiteral("SHA256SUMS line ")));
        }
    }

    void reader_data()
    {
        QTest::addColumn<bool>("https");
        QTest::newRow("folder") << false;
        QTest::newRow("https") << true;
    }
    // A mirror read whole: the catalogue with the mirror's SHA-256 in each entry, saved; the
    // image; nothing of the cloud's settings needed and no secret sent.
    void reader()
    {
        QFETCH(bool, https);
        MirrorFixture m(https);
        m.publish(manifest_of(KEY, IMAGE), sum_line(IMAGE, KEY));
        // client() is called once in this test, so the reference stays good to the end.
        CloudSync &client = m.client();
        const ManifestResult result = client.get_manifest();
        QVERIFY(result.manifest);
        QCOMPARE(result.fault, CatalogueFault::none);
        QVERIFY(!result.from_cache);
        const Json entry = result.manifest->at("firmware").at(0);
        QCOMPARE(QString::fromStdString(entry.value("sha256", "")), ebf::sha256_hex(IMAGE));
        QCOMPARE(result.manifest->value("product", ""), std::string("Vexa"));
        // The saved file must equal the returned manifest, added SHA-256 included; otherwise a
        // later run that falls back to it would have no sum to check images against.
        QCOMPARE(json_file::read(client.manifest_cache_path()), *result.manifest);

        const auto image = client.fetch_firmware(KEY, ebf::md5_hex(IMAGE), ebf::sha256_hex(IMAGE));
        QVERIFY(image);
        QCOMPARE(image->bytes, IMAGE);
        QVERIFY(!image->from_cache);
        // Cached as the cloud's images are: the next one comes from the cache.
        QVERIFY(
            client.fetch_firmware(KEY, ebf::md5_hex(IMAGE), ebf::sha256_hex(IMAGE))->from_cache);
        // The three requests are the manifest, SHA256SUMS and the image. The second fetch adds
        // none because it was served from the cache.
        if (https) {
            const QList<CloudRequest> requests = m.cloud.server.requests();
            QCOMPARE(requests.size(), 3);
            for (const CloudRequest &r : requests)
                QVERIFY(r.authorization.isEmpty());
        }
    }

    void refusals_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("said"); // what the refusal says after the mirror's name
        for (const bool https : { false, true }) {
            // The suffix keeps the row names apart, since each kind of damage appears once for a
            // folder and once for HTTPS.
            const char *how = https ? ", https" : ", folder";
            // clang-format off
            QTest::newRow(qPrintable(QStringLiteral("image altered") + how)) << https << "altered" << "holds a damaged or altered images/firmware/Vexa_v5.7.0.bin (MD5 mismatch";
            QTest::newRow(qPrintable(QStringLiteral("image missing") + how)) << https << "missing" << "cannot give the image: images/firmware/Vexa_v5.7.0.bin is missing";
            // The MD5 still fits the image here, so the SHA-256 is what refuses it. In the altered
            // row both hashes are wrong and the message names the MD5.
            QTest::newRow(qPrintable(QStringLiteral("sum of another image") + how)) << https << "sum" << "holds a damaged or altered images/firmware/Vexa_v5.7.0.bin (SHA-256 mismatch";
            QTest::newRow(qPrintable(QStringLiteral("no sum in the catalogue") + how)) << https << "no sum" << "lists no SHA-256 of images/firmware/Vexa_v5.7.0.bin (SHA256SUMS)";
            // clang-format on
        }
    }
    // An image that is not the catalogue's is refused with the mirror named, the cached one
    // included when the mirror's SHA-256 no longer matches it.
    void refusals()
    {
        QFETCH(bool, https);
        QFETCH(QString, damage);
        QFETCH(QString, said);
        MirrorFixture m(https);
        m.publish(manifest_of(KEY, IMAGE), sum_line(IMAGE, KEY));
        CloudSync &client = m.client();
        // The catalogue is read while the mirror is still whole, so the refusal further down comes
        // from fetching the image.
        QVERIFY(client.get_manifest().manifest);
        QString sha256 = ebf::sha256_hex(IMAGE);
        if (damage == QLatin1String("altered")) {
            m.put(KEY, OTHER);
        } else if (damage == QLatin1String("missing")) {
            m.remove(KEY);
        } else if (damage == QLatin1String("sum")) {
            // The image is cached first: the cache does not vouch for it against the mirror.
            QVERIFY(client.fetch_firmware(KEY, ebf::md5_hex(IMAGE), sha256));
            // Only the sum changes. The client must read the catalogue again to learn it, and the
            // cached image, whose MD5 is still right, then fails on the SHA-256 alone.
            m.put(QStringLiteral("SHA256SUMS"), sum_line(OTHER, KEY));
            sha256 = QString::fromStdString(
                client.get_manifest().manifest->at("firmware").at(0).value("sha256", ""));
            QCOMPARE(sha256, ebf::sha256_hex(OTHER));
        } else {
            sha256.clear(); // a catalogue saved from the cloud carries none
        }
        QString why;
        QVERIFY(!client.fetch_firmware(KEY, ebf::md5_hex(IMAGE), sha256, &why));
        // The arg() overload with two texts fills both places in one pass, so a percent sign in
        // the mirror's name is not taken for a place marker.
        QVERIFY2(
            why.startsWith(QStringLiteral("the mirror %1 %2").arg(m.shown, said)), qPrintable(why));
    }

    void catalogue_refusals_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("warning"); // empty: no catalogue at all
        for (const bool https : { false, true }) {
            const char *how = https ? ", https" : ", folder";
            // clang-format off
            QTest::newRow(qPrintable(QStringLiteral("image not in the sums") + how)) << https << "unlisted" << "SHA256SUMS lists no SHA-256 of images/firmware/Vexa_v5.7.0.bin; not offered";
            QTest::newRow(qPrintable(QStringLiteral("own SHA-256 differs") + how)) << https << "own sha" << "its own SHA-256 differs from the one SHA256SUMS lists for images/firmware/Vexa_v5.7.0.bin; not offered";
            // The path ../x.bin is missing from SHA256SUMS as well, yet the warning speaks of the
            // path: that check comes before the lookup of the sum.
            QTest::newRow(qPrintable(QStringLiteral("image outside") + how)) << https << "outside" << "its image path \"../x.bin\" is not inside the mirror; not offered";
            QTest::newRow(qPrintable(QStringLiteral("no SHA256SUMS") + how)) << https << "no sums" << "";
            QTest::newRow(qPrintable(QStringLiteral("SHA256SUMS malformed") + how)) << https << "bad sums" << "";
            QTest::newRow(qPrintable(QStringLiteral("manifest cut short") + how)) << https << "cut" << "";
            QTest::newRow(qPrintable(QStringLiteral("manifest an array") + how)) << https << "array" << "";
            // clang-format on
        }
    }
    // A catalogue entry the mirror does not vouch for is not offered; a mirror that holds no
    // readable catalogue gives way to the saved one, or to none, with the mirror named.
    void catalogue_refusals()
    {
        QFETCH(bool, https);
        QFETCH(QString, damage);
        QFETCH(QString, warning);
        MirrorFixture m(https);
        Json manifest = manifest_of(KEY, IMAGE);
        QByteArray sums = sum_line(IMAGE, KEY);
        // These kinds of damage change what gets published. The others, further down, act on files
        // that publish() has to write first.
        if (damage == QLatin1String("unlisted"))
            sums = sum_line(IMAGE, QStringLiteral("images/other.bin"));
        else if (damage == QLatin1String("own sha"))
            manifest["firmware"][0]["sha256"] = ebf::sha256_hex(OTHER).toStdString();
        else if (damage == QLatin1String("outside"))
            manifest["firmware"][0]["downloadKey"] = "../x.bin";
        else if (damage == QLatin1String("bad sums"))
            sums = "not a sum\n";
        m.publish(manifest, sums);
        // The first 20 bytes of the manifest end inside the key "firmware", which is not valid
        // JSON. The text [] is valid JSON but not the object a catalogue has to be.
        if (damage == QLatin1String("no sums"))
            m.remove(QStringLiteral("SHA256SUMS"));
        else if (damage == QLatin1String("cut"))
            m.put(QStringLiteral("manifest.json"),
                QByteArray::fromStdString(manifest.dump()).left(20));
        else if (damage == QLatin1String("array"))
            m.put(QStringLiteral("manifest.json"), "[]");

        // Set up before the client exists, so that a warning given during the read is caught.
        LogCapture log;
        CloudSync &client = m.client();
        ManifestResult result = client.get_manifest();
        if (!warning.isEmpty()) {
            QVERIFY(result.manifest);
            // A refused entry is taken out and the catalogue itself still stands, here with an
            // empty firmware list.
            QCOMPARE(result.manifest->at("firmware").size(), std::size_t(0));
            QVERIFY2(log.contains(CLOUD_LOG, QtWarningMsg,
                         QStringLiteral("mirror %1: firmware entry 0 (5.7.0): %2")
                             .arg(m.shown, warning)),
                qPrintable(log.messages(CLOUD_LOG).join(u'\n')));
            return;
        }
        // This holds only while no catalogue has been saved yet, so nothing before this point in
        // the test may read a good one.
        QVERIFY(!result.manifest);
        QCOMPARE(result.fault, CatalogueFault::mirror_unreadable);
        QCOMPARE(result.fault_detail, m.shown);
        QVERIFY2(result.description().startsWith(
                     QStringLiteral("the mirror %1 cannot be read: ").arg(m.shown)),
            qPrintable(result.description()));
        // Nothing the mirror could fix by asking again is asked again.
        if (https)
            QCOMPARE(m.cloud.server.count(m.base_path + QStringLiteral("manifest.json")), 1);

        // With a catalogue saved from an earlier read, that one serves, marked so.
        m.publish(manifest_of(KEY, IMAGE), sum_line(IMAGE, KEY));
        // This replaces the client that `client` refers to, so from here on the test goes through
        // m.client() only. The good read leaves the saved catalogue that the next client falls
        // back to.
        QVERIFY(m.client().get_manifest().manifest);
        if (damage == QLatin1String("no sums"))
            m.remove(QStringLiteral("SHA256SUMS"));
        else
            m.put(QStringLiteral("manifest.json"), "[]");
        result = m.client().get_manifest();
        QVERIFY(result.manifest);
        QVERIFY(result.from_cache);
        // The fault is reported although a manifest is returned, so a caller must look at both to
        // know that the catalogue may be out of date.
        QCOMPARE(result.fault, CatalogueFault::mirror_unreadable);
    }

    // mirror_url from the administrator's file: a folder relative to the file's own; the
    // environment wins over it.
    void setting()
    {
        TempHome home;
        const QString file = home.path() + QStringLiteral("/etc/vexatool.json");
        QDir().mkpath(home.path() + QStringLiteral("/etc"));
        QVERIFY(write_file_bytes(file, R"({"mirror_url": "mirror"})"));
        // An inherited value would win over the file and spoil the first checks.
        qunsetenv("VEXA_MIRROR_URL");
        Settings s = Settings::load(file);
        QCOMPARE(s.mirror_url, home.path() + QStringLiteral("/etc/mirror"));
        QCOMPARE(s.origin(QStringLiteral("mirror_url")).kind, SettingOrigin::Kind::file);
        // An address with a scheme is taken as it stands and not joined to the file's folder.
        QVERIFY(write_file_bytes(file, "{\"mirror_url\": \"https://m.example.lan/vexa/\"}"));
        QCOMPARE(Settings::load(file).mirror_url, QStringLiteral("https://m.example.lan/vexa/"));
        qputenv("VEXA_MIRROR_URL", "file:///srv/vexa/");
        s = Settings::load(file);
        // Unset before the comparisons, because a failing QCOMPARE returns at once and would leave
        // the variable set for the rest of the process.
        qunsetenv("VEXA_MIRROR_URL");
        QCOMPARE(s.mirror_url, QStringLiteral("file:///srv/vexa/"));
        QCOMPARE(s.origin(QStringLiteral("mirror_url")).kind, SettingOrigin::Kind::environment);
        QCOMPARE(CloudConfig::from(s).mirror_url, s.mirror_url);
    }
};

QTEST_GUILESS_MAIN(TstMirrorSource)
#include "tst_mirror_source.moc"
