// Firmware images: the encrypted cache (hit without any request, damaged files, shared stems,
// a folder that cannot be written, a disabled key), the download endpoint with its attempts,
// the object-storage download with its MD5 check, and download keys that are no file names.

#include "cloud/cloud_fixture.h"
#include "core/cloud/ebf.h"
#include "core/operations.h"

#include <QDirIterator>
#include <QtTest>

#include <optional>

using namespace vexa;
using namespace vexa::test;

namespace {

// The last path part of this key gives the stem Vexa_v5.7.0, so the tests look for the cache file
// Vexa_v5.7.0.ebf. Change the key and those literal names must follow.
const QString KEY = QStringLiteral("firmware/Vexa_v5.7.0.bin");
const QString OSS_PATH = QStringLiteral("/oss/Vexa_v5.7.0.bin");

// Builds a reproducible image: byte i is seed + 7 * i, cut to eight bits. With seed 3 it starts 3,
// 10, 17. As 7 is odd, the pattern runs through all 256 byte values before it repeats, so binary
// content such as zero bytes and line breaks is covered too.
QByteArray image_of(int size, char seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>(seed + i * 7);
    return b;
}

// The two images differ in size and seed, hence in both digests. The size 5000 is also written out
// in the expected "firmware downloaded" records.
const QByteArray IMAGE = image_of(5000, 3);
const QByteArray BETA_IMAGE = image_of(4000, 9);

// Answer of the download endpoint. The address goes between the JSON quotes without escaping,
// which works because toEncoded() percent-encodes quotes and keeps an existing %2B as it is.
QByteArray url_answer(const QUrl &url)
{
    return R"({"url": ")" + url.toEncoded() + R"(", "expires": 600})";
}

// Lists files in subfolders and hidden ones as well, so a leftover temporary or dot file counts
// too. The order is that of the directory; callers may rely on emptiness and count alone.
QStringList files_below(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

} // namespace

// Qt Test runs init() and cleanup() around each test and around each data row, so no row sees the
// cache files, requests or settings objects of the fixture before it. A slot ending in _data
// supplies the rows of the test of the same name.
class TstCloudFirmware : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void download_then_cache_hit_without_request();
    void digest_that_never_matches_data();
    void digest_that_never_matches();
    void sha256_checked_where_given_data();
    void sha256_checked_where_given();
    void stems_share_a_cache_file();
    void damaged_cache_file_is_replaced_data();
    void damaged_cache_file_is_replaced();
    void read_only_cache_folder();
    void cache_stem_data();
    void cache_stem();
    void unsafe_key_is_fetched_but_not_cached_data();
    void unsafe_key_is_fetched_but_not_cached();
    void key_is_sent_url_encoded();
    void address_after_two_answers_without_url();
    void download_endpoint_failures_data();
    void download_endpoint_failures();
    void object_storage_failures_data();
    void object_storage_failures();
    void non_https_image_address_is_never_fetched_data();
    void non_https_image_address_is_never_fetched();
    void untrusted_cloud_is_named_a_tls_failure();
    void unusable_cache_key_downloads_every_time();

private:
    void serve(const QByteArray &image, const QString &oss_path = OSS_PATH);
    // Asks the current client for its folder, so it needs a client made by init() or by a later
    // make_client().
    QString cache_file(const QString &name) const
    {
        return QDir(f->client->firmware_cache_dir()).filePath(name);
    }

    // Optional so that each test can build a new fixture and destroy it again; it holds a value
    // only between init() and cleanup().
    std::optional<CloudFixture> f;
};

void TstCloudFirmware::init()
{
    f.emplace();
    // Checked before a client is made: without a server, each later failure would look like a
    // fault of the client.
    QVERIFY2(f->server.is_running(), qPrintable(f->server.error()));
    f->make_client();
}

void TstCloudFirmware::cleanup()
{
    f.reset();
}

// Sets up both steps of a download: the endpoint answers with a signed address, and that address
// answers with the image. The answers stay for repeated requests, and a later call replaces them,
// which is how the tests switch images midway.
void TstCloudFirmware::serve(const QByteArray &image, const QString &oss_path)
{
    QUrl oss = f->server.url(oss_path);
    // The %2B has to reach the server unchanged. If the client decoded the address and wrote it
    // anew, it could become a plain "+" and a real signature would no longer match.
    oss.setQuery(QStringLiteral("X-Signature=c2lnbmF0dXJl%2B&Expires=600"));
    f->server.set_answer(TEST_DOWNLOAD_PATH, CloudAnswer::json(url_answer(oss)));
    f->server.set_answer(oss_path, CloudAnswer::bytes(image));
}

// Follows the normal path twice: the first call asks the endpoint, fetches the image, checks it
// and writes the cache; the second must be served from that file alone.
void TstCloudFirmware::download_then_cache_hit_without_request()
{
    serve(IMAGE);
    const QString md5 = ebf::md5_hex(IMAGE);
    LogCapture logs;
    QCOMPARE(f->client->get_firmware_bin(KEY, md5), std::optional(IMAGE));

    const QList<CloudRequest> requests = f->server.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].path, TEST_DOWNLOAD_PATH);
    QCOMPARE(requests[0].key, KEY);
    // The bearer token belongs to the download endpoint only. The storage request must go out
    // without it, as its permission lies in the signed query.
    QCOMPARE(requests[0].authorization, "Bearer " + TEST_APP_SECRET);
    QCOMPARE(requests[1].path, OSS_PATH);
    QCOMPARE(requests[1].query, QStringLiteral("X-Signature=c2lnbmF0dXJl%2B&Expires=600"));
    QVERIFY(requests[1].authorization.isEmpty());

    const QString path = cache_file(QStringLiteral("Vexa_v5.7.0.ebf"));
    // Comparing whole files works only while encrypt() gives the same bytes for the same image and
    // key; a random part in the format would break this check here and in the tests below.
    QCOMPARE(read_file_bytes(path), ebf::encrypt(IMAGE, TEST_CACHE_KEY));
    QCOMPARE(logs.messages(CLOUD_LOG),
        (QStringList { QStringLiteral("firmware downloaded: 5000 bytes, MD5 OK"),
            QStringLiteral("firmware cached: ") + path }));
    // The comparison above looks at texts of any level; this one also pins the level to info.
    QVERIFY(logs.contains(
        CLOUD_LOG, QtInfoMsg, QStringLiteral("firmware downloaded: 5000 bytes, MD5 OK")));

    // Both records are emptied so that the checks below see the second call alone.
    logs.clear();
    f->server.clear_requests();
    QCOMPARE(f->client->get_firmware_bin(KEY, md5), std::optional(IMAGE));
    QVERIFY(f->server.requests().isEmpty());
    QCOMPARE(logs.messages(CLOUD_LOG),
        QStringList { QStringLiteral("firmware cache hit: Vexa_v5.7.0.ebf") });
}

// The MD5 comparison is exact: upper-case digits do not match, unlike with SHA-256 below, and an
// empty digest counts as a mismatch, not as "no check wanted".
void TstCloudFirmware::digest_that_never_matches_data()
{
    QTest::addColumn<QString>("expected");
    QTest::newRow("upper case") << ebf::md5_hex(IMAGE).toUpper();
    QTest::newRow("empty") << QString();
    QTest::newRow("another image's") << ebf::md5_hex(BETA_IMAGE);
}

// Starts with an intact cache file, so the same wrong digest is met twice: the cached image is
// refused with a warning and downloaded again, then the download is refused with an error. The
// result is empty although the server sent the right image.
void TstCloudFirmware::digest_that_never_matches()
{
    QFETCH(QString, expected);
    const QString path = cache_file(QStringLiteral("Vexa_v5.7.0.ebf"));
    const QByteArray cached = ebf::encrypt(IMAGE, TEST_CACHE_KEY);
    QVERIFY(write_file_bytes(path, cached));
    serve(IMAGE);
    LogCapture logs;
    QCOMPARE(f->client->get_firmware_bin(KEY, expected), std::nullopt);
    // One fetch only: a digest mismatch does not start another attempt.
    QCOMPARE(f->server.count(OSS_PATH), 1);
    QCOMPARE(logs.messages(CLOUD_LOG, QtWarningMsg),
        QStringList {
            QStringLiteral("firmware cache MD5 mismatch, will re-download: Vexa_v5.7.0.ebf") });
    QCOMPARE(logs.messages(CLOUD_LOG, QtCriticalMsg),
        QStringList { QStringLiteral("MD5 mismatch: expected=%1 actual=%2")
                          .arg(expected, ebf::md5_hex(IMAGE)) });
    QCOMPARE(read_file_bytes(path), cached); // a failed download leaves the file alone
}

void TstCloudFirmware::sha256_checked_where_given_data()
{
    QTest::addColumn<QByteArray>("field"); // the entry's "sha256" as JSON; empty: no such field
    QTest::addColumn<bool>("cached"); // the image is in the cache before
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("warning"); // the cache's record
    QTest::addColumn<QString>("error"); // the download's record

    // The quotes are part of the value because the field is parsed as JSON. toUpper() leaves them
    // alone, so the upper-case row is still a valid JSON text.
    const QByteArray sha = '"' + ebf::sha256_hex(IMAGE).toLatin1() + '"';
    const QByteArray other = '"' + ebf::sha256_hex(BETA_IMAGE).toLatin1() + '"';
    const QString cache_differs
        = QStringLiteral("firmware cache SHA-256 mismatch, will re-download: Vexa_v5.7.0.ebf");
    // mid(1, 64) takes the 64 hex digits out of their JSON quotes, since the record shows the bare
    // digest.
    const QString download_differs
        = QStringLiteral("SHA-256 mismatch: expected=%1 actual=%2")
              .arg(QString::fromLatin1(other.mid(1, 64)), ebf::sha256_hex(IMAGE));
    // clang-format off
    QTest::newRow("absent: MD5 alone")      << QByteArray()   << false << true  << "" << "";
    QTest::newRow("matches")                << sha            << false << true  << "" << "";
    QTest::newRow("matches, upper case")    << sha.toUpper()  << false << true  << "" << "";
    QTest::newRow("cached, matches")        << sha            << true  << true  << "" << "";
    QTest::newRow("another image's")        << other          << false << false << "" << download_differs;
    // Here both records appear: the cached image fails the check, is downloaded again, and the
    // same bytes fail once more.
    QTest::newRow("cached, another image's") << other         << true  << false << cache_differs << download_differs;
    // A field that is there but unusable refuses the image; it is not treated like an absent one.
    // The record then shows "not a text" in place of a digest, also for the empty text in the next
    // row.
    QTest::newRow("not a text")             << QByteArray("5") << false << false << ""
        << "SHA-256 mismatch: expected=not a text actual=" + ebf::sha256_hex(IMAGE);
    QTest::newRow("empty text")             << QByteArray(R"("")") << false << false << ""
        << "SHA-256 mismatch: expected=not a text actual=" + ebf::sha256_hex(IMAGE);
    // clang-format on
}

// Goes through the catalogue entry and obtain_firmware() rather than the client alone, so it also
// covers how the "sha256" field is read and that a refusal arrives as an exception of kind
// image_unavailable.
void TstCloudFirmware::sha256_checked_where_given()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, cached);
    QFETCH(bool, ok);
    QFETCH(QString, warning);
    QFETCH(QString, error);
    nlohmann::ordered_json entry = { { "version", "5.7.0" }, { "downloadKey", KEY.toStdString() },
        { "md5", ebf::md5_hex(IMAGE).toStdString() } };
    // An empty column leaves the field out altogether, which is a different case from an entry
    // whose "sha256" is an empty text.
    if (!field.isEmpty())
        entry["sha256"] = nlohmann::ordered_json::parse(field.toStdString());
    const QString path = cache_file(QStringLiteral("Vexa_v5.7.0.ebf"));
    if (cached)
        QVERIFY(write_file_bytes(path, ebf::encrypt(IMAGE, TEST_CACHE_KEY)));
    serve(IMAGE);
    LogCapture logs;

    // Stays empty when the call throws, so the comparison with `ok` below covers both outcomes.
    std::optional<CloudSync::FirmwareImage> got;
    try {
        got = ops::obtain_firmware(*f->client, FwEntry::from_json(entry));
    } catch (const Error &e) {
        QCOMPARE(e.kind(), FailureKind::image_unavailable);
    }
    QCOMPARE(got.has_value(), ok);
    if (ok) {
        QCOMPARE(got->bytes, IMAGE);
        QCOMPARE(got->from_cache, cached);
        QCOMPARE(f->server.count(OSS_PATH), cached ? 0 : 1);
        // The record names SHA-256 only when the entry gave one, so a log shows which checks an
        // image went through.
        if (!cached)
            QVERIFY(logs.contains(CLOUD_LOG, QtInfoMsg,
                field.isEmpty()
                    ? QStringLiteral("firmware downloaded: 5000 bytes, MD5 OK")
                    : QStringLiteral("firmware downloaded: 5000 bytes, MD5 OK, SHA-256 OK")));
    }
    QCOMPARE(logs.messages(CLOUD_LOG, QtWarningMsg),
        warning.isEmpty() ? QStringList() : QStringList { warning });
    QCOMPARE(logs.messages(CLOUD_LOG, QtCriticalMsg),
        error.isEmpty() ? QStringList() : QStringList { error });
    // Cached rows are left out because there the test itself put the file in place.
    if (!ok && !cached)
        QVERIFY(!QFile::exists(path)); // a refused image is not cached
}

// Two keys with the same file name in different folders use one cache file. Only the digest check
// tells the images apart, so each download pushes the other image out, and going back to the first
// one costs another download.
void TstCloudFirmware::stems_share_a_cache_file()
{
    const QString beta_key = QStringLiteral("beta/Vexa_v5.7.0.bin");
    const QString path = cache_file(QStringLiteral("Vexa_v5.7.0.ebf"));
    serve(IMAGE);
    QVERIFY(f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE)));

    serve(BETA_IMAGE, QStringLiteral("/oss/beta.bin"));
    LogCapture logs;
    QCOMPARE(
        f->client->get_firmware_bin(beta_key, ebf::md5_hex(BETA_IMAGE)), std::optional(BETA_IMAGE));
    QVERIFY(logs.contains(CLOUD_LOG, QtWarningMsg,
        QStringLiteral("firmware cache MD5 mismatch, will re-download: "
                       "Vexa_v5.7.0.ebf")));
    QCOMPARE(f->server.requests(TEST_DOWNLOAD_PATH).last().key, beta_key);
    QCOMPARE(read_file_bytes(path), ebf::encrypt(BETA_IMAGE, TEST_CACHE_KEY));

    serve(IMAGE);
    QCOMPARE(f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::optional(IMAGE));
    // The first and the third call; the beta image came from its own path and is not counted here.
    QCOMPARE(f->server.count(OSS_PATH), 2);
    QCOMPARE(read_file_bytes(path), ebf::encrypt(IMAGE, TEST_CACHE_KEY));
}

void TstCloudFirmware::damaged_cache_file_is_replaced_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("warning");
    const QByteArray good = ebf::encrypt(IMAGE, TEST_CACHE_KEY);
    const QString read_error = QStringLiteral("firmware cache read error: ");
    QTest::newRow("truncated in a group") << good.left(good.size() / 2 + 1) << read_error;
    QTest::newRow("truncated at a block") << good.left(4 * 16) << read_error;
    // This file decrypts without error, so only the digest reveals it, and the warning is the
    // mismatch instead of a read error.
    QTest::newRow("another image") << ebf::encrypt(BETA_IMAGE, TEST_CACHE_KEY)
                                   << QStringLiteral("firmware cache MD5 mismatch");
    QTest::newRow("hand-edited") << QByteArray("this is not an image") << read_error;
    QTest::newRow("empty") << QByteArray() << read_error;
    // The key has a valid length of 16 bytes but is the wrong one; this is noticed while reading,
    // before any digest is compared.
    QTest::newRow("written under another key")
        << ebf::encrypt(IMAGE, QByteArrayLiteral("AnotherKey012345")) << read_error;
    // The insertion at 64 comes first so that the one at 10 does not shift it; the other way round
    // it would land before the original character 63. The empty warning marks the row whose file
    // must still be accepted.
    QTest::newRow("with line breaks, same image")
        << QByteArray(good).insert(64, "\r\n").insert(10, '\n') << QString();
}

// Whatever is wrong with the file, the caller gets the right image: one warning, one download, and
// the file is replaced by a good one. The row without a warning must be a plain cache hit with no
// request at all.
void TstCloudFirmware::damaged_cache_file_is_replaced()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, warning);
    const QString path = cache_file(QStringLiteral("Vexa_v5.7.0.ebf"));
    QVERIFY(write_file_bytes(path, content));
    serve(IMAGE);
    LogCapture logs;
    QCOMPARE(f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::optional(IMAGE));
    const QStringList warnings = logs.messages(CLOUD_LOG, QtWarningMsg);
    if (warning.isEmpty()) { // skipped characters do not spoil a file
        QVERIFY(warnings.isEmpty());
        QCOMPARE(f->server.requests().size(), 0);
        return;
    }
    // The count is checked first, since the next line reads element 0.
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].startsWith(warning), qPrintable(warnings[0]));
    QCOMPARE(f->server.count(OSS_PATH), 1);
    QCOMPARE(read_file_bytes(path), ebf::encrypt(IMAGE, TEST_CACHE_KEY));
}

// A cache that cannot be written must not cost the caller the image: both calls succeed, each with
// its own download and its own warning.
void TstCloudFirmware::read_only_cache_folder()
{
    serve(IMAGE);
    const QString dir = f->client->firmware_cache_dir();
    make_read_only(dir);
    LogCapture logs;
    std::optional<QByteArray> first;
    std::optional<QByteArray> second;
    // Root may write whatever the permission bits say, so in a run as root the folder would not be
    // read-only in effect; the calls therefore run without that privilege.
    run_unprivileged(f->home, [&] {
        first = f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE));
        second = f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE));
    });
    // Restored before the first check, because a failing QCOMPARE leaves the function at once and
    // the folder would stay read-only.
    QFile::setPermissions(
        dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(first, std::optional(IMAGE));
    QCOMPARE(second, std::optional(IMAGE));
    QCOMPARE(f->server.count(OSS_PATH), 2); // nothing cached, so downloaded again
    const QStringList warnings = logs.messages(CLOUD_LOG, QtWarningMsg);
    QCOMPARE(warnings.size(), 2);
    for (const QString &w : warnings)
        QVERIFY2(w.startsWith(QStringLiteral("firmware cache write error: ")), qPrintable(w));
    // No half-written or temporary file may remain either.
    QVERIFY(files_below(dir).isEmpty());
}

// The rule in these rows: take the part after the last slash and cut it at its last dot, unless
// that dot is its first or last character. So image.tar.gz gives image.tar, while .hidden and
// "name." stay whole. An empty stem means the key gives no usable file name.
void TstCloudFirmware::cache_stem_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stem");
    QTest::newRow("release") << KEY << QStringLiteral("Vexa_v5.7.0");
    QTest::newRow("beta, same stem")
        << QStringLiteral("beta/Vexa_v5.7.0.bin") << QStringLiteral("Vexa_v5.7.0");
    QTest::newRow("last suffix only")
        << QStringLiteral("a/image.tar.gz") << QStringLiteral("image.tar");
    QTest::newRow("no dot") << QStringLiteral("firmware/image") << QStringLiteral("image");
    QTest::newRow("no folder") << QStringLiteral("Vexa.bin") << QStringLiteral("Vexa");
    QTest::newRow("leading dot") << QStringLiteral("x/.hidden") << QStringLiteral(".hidden");
    QTest::newRow("trailing dot") << QStringLiteral("x/name.") << QStringLiteral("name.");
    QTest::newRow("dot first and later") << QStringLiteral("x/.cfg.bin") << QStringLiteral(".cfg");
    // Climbing with slashes has no effect, as only the last part of the path is used.
    QTest::newRow("path climbing with slashes")
        << QStringLiteral("../../x/evil.bin") << QStringLiteral("evil");
    QTest::newRow("non-ASCII") << QStringLiteral("fw/固件_v1.bin") << QStringLiteral("固件_v1");
    // unfit for a file name
    QTest::newRow("empty key") << QString() << QString();
    QTest::newRow("ends in a slash") << QStringLiteral("firmware/") << QString();
    QTest::newRow("dot") << QStringLiteral("firmware/.") << QString();
    QTest::newRow("dot dot") << QStringLiteral("firmware/..") << QString();
    // The name is judged after the suffix is cut: "...bin" loses ".bin" and leaves "..", the
    // parent folder. In the next row "..bin" leaves ".", the folder itself. Checking only the
    // whole name would let both through.
    QTest::newRow("dot dot after stripping") << QStringLiteral("firmware/...bin") << QString();
    QTest::newRow("dot after stripping") << QStringLiteral("firmware/..bin") << QString();
    // A backslash is an ordinary character in a Linux file name but a separator on Windows; the
    // key is refused on either.
    QTest::newRow("backslashes") << QStringLiteral("..\\..\\evil.bin") << QString();
    QTest::newRow("drive colon") << QStringLiteral("C:evil.bin") << QString();
    QTest::newRow("NUL") << QStringLiteral("fw/a") + QChar(0) + QStringLiteral("b.bin")
                         << QString();
    QTest::newRow("line break") << QStringLiteral("fw/a\nb.bin") << QString();
    // 300 characters are more than the 255 bytes that common file systems allow for a name.
    QTest::newRow("too long") << QStringLiteral("fw/") + QString(300, QLatin1Char('a'))
            + QStringLiteral(".bin")
                              << QString();
}

void TstCloudFirmware::cache_stem()
{
    QFETCH(QString, key);
    QFETCH(QString, stem);
    // The namespace is needed: inside this class the bare name would find the test slot itself.
    QCOMPARE(vexa::cache_stem(key), stem);
}

void TstCloudFirmware::unsafe_key_is_fetched_but_not_cached_data()
{
    QTest::addColumn<QString>("key");
    QTest::newRow("backslashes") << QStringLiteral("firmware\\..\\..\\..\\evil.bin");
    QTest::newRow("dot dot") << QStringLiteral("firmware/..");
    QTest::newRow("drive colon") << QStringLiteral("C:\\evil.bin");
}

// A key that gives no file name is still a valid key for the server: it is sent unchanged and the
// image is delivered, but nothing is stored and one warning says so.
void TstCloudFirmware::unsafe_key_is_fetched_but_not_cached()
{
    QFETCH(QString, key);
    serve(IMAGE);
    LogCapture logs;
    QCOMPARE(f->client->get_firmware_bin(key, ebf::md5_hex(IMAGE)), std::optional(IMAGE));
    QCOMPARE(f->server.requests(TEST_DOWNLOAD_PATH).value(0).key, key);
    QCOMPARE(f->server.count(OSS_PATH), 1);
    // Searches the whole home folder, not just the cache folder, so a file that climbed out of the
    // cache into a folder above it would be found.
    QVERIFY(files_below(f->home.path()).isEmpty());
    const QStringList warnings = logs.messages(CLOUD_LOG, QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(
        warnings[0].startsWith(QStringLiteral("firmware not cached: ")), qPrintable(warnings[0]));
}

// The key holds characters with a meaning of their own in a query. Its literal "%20" must itself
// be encoded, as %2520, or the server would read a space there.
void TstCloudFirmware::key_is_sent_url_encoded()
{
    const QString key = QStringLiteral("firmware/a+b c&d=e%20?#é.bin");
    serve(IMAGE);
    QVERIFY(f->client->get_firmware_bin(key, ebf::md5_hex(IMAGE)));
    const CloudRequest r = f->server.requests(TEST_DOWNLOAD_PATH).value(0);
    QCOMPARE(r.key, key);
    // The raw query is checked too, because many servers read "+" as a space: a literal plus has
    // to travel as %2B and a space as %20.
    QVERIFY2(!r.query.contains(QLatin1Char('+')) && !r.query.contains(QLatin1Char(' ')),
        qPrintable(r.query));
}

void TstCloudFirmware::address_after_two_answers_without_url()
{
    QUrl oss = f->server.url(OSS_PATH);
    // A missing address and an empty one both count as failed attempts; the third and last attempt
    // brings the good one.
    f->server.set_answers(TEST_DOWNLOAD_PATH,
        { CloudAnswer::json(R"({"expires": 1})"), CloudAnswer::json(R"({"url": ""})"),
            CloudAnswer::json(url_answer(oss)) });
    f->server.set_answer(OSS_PATH, CloudAnswer::bytes(IMAGE));
    // Long enough to be measured. The checks below allow 10 ms of timer tolerance for a pause
    // (290), and 250 lies below 300 so that a needless pause before the image download would show.
    f->client->retry_pause = std::chrono::milliseconds(300);
    LogCapture logs;
    QCOMPARE(f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::optional(IMAGE));

    const QList<CloudRequest> requests = f->server.requests();
    // Three requests to the endpoint and one for the image.
    QCOMPARE(requests.size(), 4);
    QVERIFY(requests[1].at_ms - requests[0].at_ms >= 290);
    QVERIFY(requests[2].at_ms - requests[1].at_ms >= 290);
    QVERIFY2(requests[3].at_ms - requests[2].at_ms < 250, "no pause after the good answer");
    QCOMPARE(logs.messages(CLOUD_LOG, QtDebugMsg).mid(0, 2),
        (QStringList { QStringLiteral("download URL attempt 1/3 failed: response missing "
                                      "'url' field: {\"expires\": 1}"),
            QStringLiteral("download URL attempt 2/3 failed: response missing "
                           "'url' field: {\"url\": \"\"}") }));
}

// `record` is how each attempt's debug record goes on after its number, and `why` is how the
// reason handed to the caller begins. Field names are case-sensitive, so "URL" counts as missing,
// and so does a "url" that is no text.
void TstCloudFirmware::download_endpoint_failures_data()
{
    QTest::addColumn<CloudAnswer>("answer");
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("why"); // how the client's account of the fault begins
    const QString no_url = QStringLiteral("download address: answer without a \"url\"");
    QTest::newRow("no url") << CloudAnswer::json(R"({"URL": "x"})")
                            << QStringLiteral(
                                   "failed: response missing 'url' field: {\"URL\": \"x\"}")
                            << no_url;
    QTest::newRow("url null") << CloudAnswer::json(R"({"url": null})")
                              << QStringLiteral("failed: response missing 'url' field: ") << no_url;
    QTest::newRow("url a number") << CloudAnswer::json(R"({"url": 5})")
                                  << QStringLiteral("failed: response missing 'url' field: ")
                                  << no_url;
    QTest::newRow("array") << CloudAnswer::json(R"(["https://x"])")
                           << QStringLiteral("error: download address answer is not a JSON object")
                           << QStringLiteral(
                                  "download address: download address answer is not a JSON object");
    QTest::newRow("not JSON")
        << CloudAnswer::bytes("https://x") << QStringLiteral("error: [json.exception.parse_error")
        << QStringLiteral("download address: unreadable answer: [json.exception.parse_error");
    QTest::newRow("503") << CloudAnswer::json("busy", 503)
                         << QStringLiteral("failed: HTTP 503: busy")
                         << QStringLiteral("download address: HTTP 503");
    QTest::newRow("time-out") << CloudAnswer::silent()
                              << QStringLiteral("error: request timed out (no data within 1 s)")
                              << QStringLiteral(
                                     "download address: request timed out (no data within 1 s)");
}

// Each kind of fault is retried, to three attempts in all, and then gives a single error record.
// The storage is never contacted, as there is no address to fetch.
void TstCloudFirmware::download_endpoint_failures()
{
    QFETCH(CloudAnswer, answer);
    QFETCH(QString, record);
    QFETCH(QString, why);
    // Replaces the client from init() by one with a time-out of 1 s, which the "time-out" row
    // expects in its text and which keeps its three silent attempts short.
    f->make_client(1);
    f->server.set_answer(TEST_DOWNLOAD_PATH, answer);
    LogCapture logs;
    QString said;
    QVERIFY(!f->client->fetch_firmware(KEY, ebf::md5_hex(IMAGE), {}, &said));
    QVERIFY2(said.startsWith(why), qPrintable(said));
    QCOMPARE(f->server.count(TEST_DOWNLOAD_PATH), 3);
    QCOMPARE(f->server.requests().size(), 3);
    const QStringList debug = logs.messages(CLOUD_LOG, QtDebugMsg);
    QCOMPARE(debug.size(), 3);
    for (int i = 0; i < 3; ++i)
        QVERIFY2(
            debug[i].startsWith(QStringLiteral("download URL attempt %1/3 ").arg(i + 1) + record),
            qPrintable(debug[i]));
    const QStringList errors = logs.messages(CLOUD_LOG, QtCriticalMsg);
    QCOMPARE(errors.size(), 1);
    // Takes the text after the first ": " of the last attempt. "download URL attempt 3/3 failed:
    // HTTP 503: busy" gives "HTTP 503: busy"; the later colon stays in.
    const QString description = debug[2].mid(debug[2].indexOf(QLatin1String(": ")) + 2);
    QCOMPARE(
        errors[0], QStringLiteral("download URL request failed after 3 attempts: ") + description);
    QVERIFY(files_below(f->client->firmware_cache_dir()).isEmpty());
}

void TstCloudFirmware::object_storage_failures_data()
{
    QTest::addColumn<CloudAnswer>("answer");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("why"); // the client's account of the fault
    QTest::newRow("expired address") << CloudAnswer::bytes("<Error>AccessDenied</Error>", 403)
                                     << QStringLiteral("OSS download failed: HTTP 403")
                                     << QStringLiteral("image download: HTTP 403");
    QTest::newRow("server error") << CloudAnswer::bytes("oops", 500)
                                  << QStringLiteral("OSS download failed: HTTP 500")
                                  << QStringLiteral("image download: HTTP 500");
    // The body is the right image, yet the download fails: the status is judged first, and 206
    // announces only a part of a file.
    QTest::newRow("status 206") << CloudAnswer::bytes(IMAGE, 206)
                                << QStringLiteral("OSS download failed: HTTP 206")
                                << QStringLiteral("image download: HTTP 206");
    const QString mismatch = QStringLiteral("MD5 mismatch: expected=%1 actual=%2")
                                 .arg(ebf::md5_hex(IMAGE), ebf::md5_hex(BETA_IMAGE));
    QTest::newRow("other bytes") << CloudAnswer::bytes(BETA_IMAGE) << mismatch
                                 << QStringLiteral("image download: ") + mismatch;
    QTest::newRow("never answers")
        << CloudAnswer::silent()
        << QStringLiteral("OSS download error: request timed out (no data within 1500 ms)")
        << QStringLiteral("image download: request timed out (no data within 1500 ms)");
}

// The planted cache file holds the other image, so it fails the digest check and forces a
// download. When that fails as well, the old file must remain byte for byte, and the caller learns
// the reason through `said`.
void TstCloudFirmware::object_storage_failures()
{
    QFETCH(CloudAnswer, answer);
    QFETCH(QString, error);
    QFETCH(QString, why);
    serve(IMAGE);
    // Replaces only the second step set up by serve(); the endpoint still gives a good address.
    f->server.set_answer(OSS_PATH, answer);
    const QString path = cache_file(QStringLiteral("Vexa_v5.7.0.ebf"));
    const QByteArray old = ebf::encrypt(BETA_IMAGE, TEST_CACHE_KEY);
    QVERIFY(write_file_bytes(path, old));
    LogCapture logs;
    QString said;
    QVERIFY(!f->client->fetch_firmware(KEY, ebf::md5_hex(IMAGE), {}, &said));
    QCOMPARE(said, why);
    QCOMPARE(f->server.count(TEST_DOWNLOAD_PATH), 1);
    QCOMPARE(f->server.count(OSS_PATH), 1); // the image download is not retried
    QCOMPARE(logs.messages(CLOUD_LOG, QtCriticalMsg), QStringList { error });
    QCOMPARE(read_file_bytes(path), old);
}

// PLAIN stands for the test server's http address, which is known only at run time. The logged
// form of that row ends in "?…" because the query carries the signature.
void TstCloudFirmware::non_https_image_address_is_never_fetched_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("logged");
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd")
                          << QStringLiteral("file:///etc/passwd");
    QTest::newRow("qrc") << QStringLiteral("qrc:/i18n/translations.json")
                         << QStringLiteral("qrc:/i18n/translations.json");
    QTest::newRow("http with a signature")
        << QStringLiteral("PLAIN?X-Signature=SIGSECRET") << QStringLiteral("PLAIN?…");
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/x.bin")
                         << QStringLiteral("ftp://127.0.0.1/x.bin");
    QTest::newRow("no scheme") << QStringLiteral("//127.0.0.1/x.bin")
                               << QStringLiteral("//127.0.0.1/x.bin");
}

void TstCloudFirmware::non_https_image_address_is_never_fetched()
{
    QFETCH(QString, address);
    QFETCH(QString, logged);
    const QString plain = f->server.plain_url(OSS_PATH).toString();
    address.replace(QStringLiteral("PLAIN"), plain);
    logged.replace(QStringLiteral("PLAIN"), plain);
    f->server.set_answer(
        TEST_DOWNLOAD_PATH, CloudAnswer::json(R"({"url": ")" + address.toUtf8() + "\"}"));
    // The right image waits at the plain address, so a client that did fetch it would succeed and
    // fail this test.
    f->server.set_answer(OSS_PATH, CloudAnswer::bytes(IMAGE));
    LogCapture logs;
    QCOMPARE(f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::nullopt);
    QCOMPARE(f->server.requests().size(), 1); // the download endpoint only
    QCOMPARE(logs.messages(CLOUD_LOG, QtCriticalMsg),
        QStringList {
            QStringLiteral("OSS download error: refusing non-HTTPS address: ") + logged });
    // Searches all captured text, so the signature may not appear in a record of any level.
    QVERIFY(!logs.all_text().contains(QStringLiteral("SIGSECRET")));
}

// With no certificate authority that vouches for the test server, the handshake fails before any
// HTTP request, so the server records none. The reason given must name TLS, not a general network
// fault.
void TstCloudFirmware::untrusted_cloud_is_named_a_tls_failure()
{
    serve(IMAGE);
    CloudConfig config = CloudConfig::from(Settings::get());
    config.network.ca_file.clear(); // the system store alone, which knows no test CA
    CloudSync client(config);
    // This client is built by the test itself, so it needs the short pause set here to keep its
    // attempts quick.
    client.retry_pause = FAST_PAUSE;
    QString said;
    QVERIFY(!client.fetch_firmware(KEY, ebf::md5_hex(IMAGE), {}, &said));
    QVERIFY2(said.startsWith(QStringLiteral("download address: TLS failure: ")), qPrintable(said));
    QVERIFY(f->server.requests().isEmpty());
}

// A cache key of the wrong length turns the cache off in both directions but leaves downloads
// working: the planted file is neither used nor overwritten, and both calls fetch the image.
void TstCloudFirmware::unusable_cache_key_downloads_every_time()
{
    Settings s = cloud_settings(f->server);
    s.cache_key = "fifteen-bytes!!";
    QCOMPARE(s.cache_key.size(), 15);
    Settings::set(s);
    // Set up before the client is made, so that a warning given during its construction is caught
    // too. The check below expects it once, not once per download.
    LogCapture logs;
    f->make_client();
    QVERIFY(write_file_bytes(
        cache_file(QStringLiteral("Vexa_v5.7.0.ebf")), ebf::encrypt(IMAGE, TEST_CACHE_KEY)));
    serve(IMAGE);
    for (int i = 0; i < 2; ++i)
        QCOMPARE(f->client->get_firmware_bin(KEY, ebf::md5_hex(IMAGE)), std::optional(IMAGE));
    QCOMPARE(f->server.count(OSS_PATH), 2);
    QCOMPARE(logs.messages(CLOUD_LOG, QtWarningMsg),
        QStringList { QStringLiteral("image cache disabled: the cache key must be 16 bytes, "
                                     "got 15; images are downloaded every time") });
    QCOMPARE(files_below(f->client->firmware_cache_dir()).size(), 1); // the old file, untouched
}

// Runs with a core application only: the network code needs an event loop but no display.
QTEST_GUILESS_MAIN(TstCloudFirmware)
#include "tst_cloud_firmware.moc"
