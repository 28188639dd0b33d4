// The manifest client: the fetch with its three attempts and pauses, the failure descriptions
// and records, the cache file (exact bytes, replaced only by a good fetch) and the fallback
// to it, malformed manifests and answers, and a cache that cannot be written.

#include "cloud/cloud_fixture.h"
#include "core/local/json_file.h"

#include <QtTest>

#include <optional>

using namespace vexa;
using namespace vexa::test;
using namespace std::chrono_literals;

namespace {

// Two firmware entries, which is where the "2 entries" in the log records comes from. The members
// stand out of alphabetical order (schema, firmware, alpha), so a JSON type that sorts its keys
// would fail the byte comparison with MANIFEST_CACHE_TEXT. The rest covers text beyond ASCII,
// escapes, empty containers, null, a boolean and a fraction.
const QByteArray MANIFEST_BODY
    = R"({"schema":2,"firmware":[{"version":"v5.7.0","downloadKey":"firmware/Vexa_v5.7.0.bin",)"
      R"("md5":"0123456789abcdef0123456789abcdef","info":{"ja-JP":"安定性の向上",)"
      R"("ru-RU":"Исправления","zh-CN":"修复","en-US":"Fixes \"quoted\"\nline"}},)"
      R"({"version":"5.8.0","channel":"beta","info":{}}],"alpha":[],"empty":{},"n":null,)"
      R"("flag":true,"pi":1.5})";

// The cache file of MANIFEST_BODY, byte for byte.
const QByteArray MANIFEST_CACHE_TEXT = R"({
  "schema": 2,
  "firmware": [
    {
      "version": "v5.7.0",
      "downloadKey": "firmware/Vexa_v5.7.0.bin",
      "md5": "0123456789abcdef0123456789abcdef",
      "info": {
        "ja-JP": "安定性の向上",
        "ru-RU": "Исправления",
        "zh-CN": "修复",
        "en-US": "Fixes \"quoted\"\nline"
      }
    },
    {
      "version": "5.8.0",
      "channel": "beta",
      "info": {}
    }
  ],
  "alpha": [],
  "empty": {},
  "n": null,
  "flag": true,
  "pi": 1.5
})";

// The "old" member is a marker that MANIFEST_BODY lacks, so a test can tell whether the file or
// the returned manifest is the earlier copy or a fresh one.
const QByteArray OLD_CACHE = QByteArrayLiteral("{\n  \"firmware\": [],\n  \"old\": true\n}");

// Gives well-formed JSON whose arrays nest depth levels inside one object: nested(2) is
// {"firmware": [[]]}. As the text is valid, a refusal of nested(100000) comes from the depth limit
// and not from bad syntax.
QByteArray nested(int depth)
{
    return "{\"firmware\": " + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

} // namespace

// Qt Test runs init and cleanup around each test function and each data row, so every case starts
// with a new server, an empty request count and a home without a cache. A test that needs an
// earlier cache file writes it itself.
class TstCloudManifest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void fetch_writes_the_exact_cache_file();
    void large_catalogue_is_cached_readably();
    // Qt Test pairs a slot with its _data slot by name. Renaming one without the other leaves
    // QFETCH without its columns.
    void later_attempt_succeeds_data();
    void later_attempt_succeeds();
    void failed_answers_leave_the_cache_data();
    void failed_answers_leave_the_cache();
    void silent_cloud_is_named_a_time_out();
    void description_keeps_120_characters_data();
    void description_keeps_120_characters();
    void fallback_after_three_failures_data();
    void fallback_after_three_failures();
    void malformed_firmware_member_is_passed_on_data();
    void malformed_firmware_member_is_passed_on();
    void cache_write_failure_still_returns_the_manifest();
    void constructor_creates_or_refuses_the_cache_folder();
    void non_https_manifest_address_is_never_fetched();

private:
    // Optional so that cleanup can destroy the fixture and init can build a new one. It holds a
    // value only between those two calls.
    std::optional<CloudFixture> f;
};

void TstCloudManifest::init()
{
    f.emplace();
    // A failed check in init makes Qt Test skip the test function, so the tests below may take a
    // running server for granted.
    QVERIFY2(f->server.is_running(), qPrintable(f->server.error()));
}

void TstCloudManifest::cleanup()
{
    f.reset();
}

// Follows one good fetch from the request to the file: the returned manifest and the cache file
// are both held against the same text, then the path, the headers sent and the log.
void TstCloudManifest::fetch_writes_the_exact_cache_file()
{
    // Capturing starts before the client is built, so the exact list compared at the end also
    // rules out records from its constructor.
    LogCapture logs;
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(MANIFEST_BODY));
    CloudSync &client = f->make_client();
    const ManifestResult r = client.get_manifest();

    QVERIFY(r.manifest.has_value());
    QVERIFY(!r.from_cache);
    QCOMPARE(json_file::dump(*r.manifest), MANIFEST_CACHE_TEXT);
    // Compares bytes, so the two-space indent, the unescaped non-ASCII text and the missing
    // newline at the end are all part of the cache format.
    QCOMPARE(read_file_bytes(client.manifest_cache_path()), MANIFEST_CACHE_TEXT);
    QCOMPARE(client.manifest_cache_path(),
        QDir(f->home.path()).filePath(QStringLiteral(".vexatool/cache/manifest.json")));

    const QList<CloudRequest> requests = f->server.requests();
    // A good first answer ends the fetch: one request, no second attempt.
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].authorization, "Bearer " + TEST_APP_SECRET);
    QVERIFY(requests[0].query.isEmpty());
    QCOMPARE(client._auth_headers().size(), 1);
    QCOMPARE(client._auth_headers().first().first, QByteArray("Authorization"));
    QCOMPARE(logs.messages(CLOUD_LOG),
        QStringList { QStringLiteral("manifest fetched from cloud (2 entries)") });
}

void TstCloudManifest::later_attempt_succeeds_data()
{
    QTest::addColumn<QList<CloudAnswer>>("answers");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("first_record");
    // The "1 s" in the expected text is the time-out the test passes to make_client, so the two
    // must change together.
    QTest::newRow("time-out, then 200")
        << QList<CloudAnswer> { CloudAnswer::silent(), CloudAnswer::json(MANIFEST_BODY) } << 2
        << QStringLiteral("manifest attempt 1/3 error: request timed out (no data within 1 s)");
    QTest::newRow("503, 503, then 200")
        << QList<CloudAnswer> { CloudAnswer::json("busy", 503), CloudAnswer::json("busy", 503),
               CloudAnswer::json(MANIFEST_BODY) }
        << 3 << QStringLiteral("manifest attempt 1/3 failed: HTTP 503: busy");
}

// Attempts before the good one fail, yet the result counts as fetched and replaces the old cache
// file.
void TstCloudManifest::later_attempt_succeeds()
{
    QFETCH(QList<CloudAnswer>, answers);
    QFETCH(int, attempts);
    QFETCH(QString, first_record);
    CloudSync &client = f->make_client(1);
    // An old copy is put in place first, so the later comparison proves that the file was replaced
    // and not just created.
    QVERIFY(write_file_bytes(client.manifest_cache_path(), OLD_CACHE));
    f->server.set_answers(TEST_MANIFEST_PATH, answers);
    LogCapture logs;
    const ManifestResult r = client.get_manifest();
    QVERIFY(r.manifest.has_value());
    QVERIFY(!r.from_cache);
    QCOMPARE(f->server.count(TEST_MANIFEST_PATH), attempts);
    QCOMPARE(read_file_bytes(client.manifest_cache_path()), MANIFEST_CACHE_TEXT);
    const QStringList records = logs.messages(CLOUD_LOG);
    // Each failed attempt leaves one record and the success leaves the last. With 503, 503, 200
    // that makes two failures and one "fetched" record, which equals the three attempts.
    QCOMPARE(records.size(), attempts);
    QCOMPARE(records.first(), first_record);
    // The warning belongs to running out of attempts; a failure that a later attempt makes good
    // stays at debug level.
    QVERIFY(logs.messages(CLOUD_LOG, QtWarningMsg).isEmpty());
}

void TstCloudManifest::large_catalogue_is_cached_readably()
{
    // A catalogue that fits the reader's limit as sent, but not in the indented house form.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    // This reference points into manifest and is used until the end of the test. An ordered_json
    // object keeps its members in a vector, so adding another member to manifest could move the
    // array and leave the reference dangling.
    nlohmann::ordered_json &firmware = manifest["firmware"] = nlohmann::ordered_json::array();
    const std::string notes(100, 'n');
    qsizetype compact = 0;
    // Stops within about 1 MiB of the reader's limit by the running estimate, which avoids dumping
    // the growing manifest on each turn.
    for (int i = 0; compact < json_file::MAX_BYTES - 1024 * 1024; ++i) {
        // Each inner pair starts with a string, so nlohmann::json reads the list as an object with
        // four members and not as an array. The version splits the index by 256: entry 300 becomes
        // 5.1.44.
        firmware.push_back(
            { { "version", "5." + std::to_string(i / 256) + "." + std::to_string(i % 256) },
                { "downloadKey", "firmware/Vexa_" + std::to_string(i) + ".bin" },
                { "md5", std::string(32, 'a') }, { "info", notes } });
        // Counts 230 bytes an entry, which is on the high side: the first one takes 207 with its
        // comma. The overestimate keeps the real body under the limit checked below.
        compact += 130 + static_cast<qsizetype>(notes.size());
    }
    const QByteArray body = QByteArray::fromStdString(manifest.dump());
    QVERIFY(body.size() <= json_file::MAX_BYTES);
    // Without this the test would prove nothing: the indented form has to exceed the limit, so
    // that a cache written that way could not be read back.
    QVERIFY(json_file::dump(manifest).size() > json_file::MAX_BYTES);
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(body));
    CloudSync &client = f->make_client();
    QVERIFY(client.get_manifest().manifest);

    // Offline, the saved copy is read back whole.
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json("down", 503));
    // The same client now gets only 503 answers, so the manifest can come only from the file that
    // the first call saved.
    const ManifestResult offline = client.get_manifest();
    QVERIFY(offline.from_cache);
    QCOMPARE(offline.manifest->at("firmware").size(), firmware.size());
}

void TstCloudManifest::failed_answers_leave_the_cache_data()
{
    QTest::addColumn<CloudAnswer>("answer");
    QTest::addColumn<QString>("description");
    // What the user is told: an answer of 200 that is no catalogue is an unreadable answer,
    // not an error status.
    QTest::addColumn<int>("fault");
    // The column holds plain integers, so the enum values are cast here and r.fault is cast again
    // in the comparison.
    const int unreadable = int(CatalogueFault::unreadable);
    const int error = int(CatalogueFault::cloud_error);
    QTest::newRow("JSON array") << CloudAnswer::json("[1, 2]")
                                << QStringLiteral("error: manifest is not a JSON object")
                                << unreadable;
    QTest::newRow("JSON text") << CloudAnswer::json("\"x\"")
                               << QStringLiteral("error: manifest is not a JSON object")
                               << unreadable;
    QTest::newRow("not JSON") << CloudAnswer::bytes("<html>hello</html>")
                              << QStringLiteral("error: [json.exception.parse_error") << unreadable;
    QTest::newRow("empty body") << CloudAnswer::bytes("")
                                << QStringLiteral("error: [json.exception.parse_error")
                                << unreadable;
    // The bytes ff and fe occur nowhere in valid UTF-8, so the parser refuses text that is
    // otherwise complete JSON.
    QTest::newRow("invalid UTF-8")
        << CloudAnswer::json("{\"a\": \"\xff\xfe\"}")
        << QStringLiteral("error: [json.exception.parse_error") << unreadable;
    QTest::newRow("nested 100000 deep")
        << CloudAnswer::json(nested(100000)) << QStringLiteral("error: JSON nested deeper than 256")
        << unreadable;
    // The body is empty, so the description ends after the colon and the space.
    QTest::newRow("status 204") << CloudAnswer::json("", 204)
                                << QStringLiteral("failed: HTTP 204: ") << error;
    // A complete manifest under status 201 still counts as a failure: only 200 leads to parsing,
    // and the body is merely quoted in the description.
    QTest::newRow("status 201 with a manifest")
        << CloudAnswer::json(MANIFEST_BODY, 201) << QStringLiteral("failed: HTTP 201: {\"schema\"")
        << error;
    QTest::newRow("status 404") << CloudAnswer::json("gone", 404)
                                << QStringLiteral("failed: HTTP 404: gone") << error;
    QTest::newRow("status 401") << CloudAnswer::json("who?", 401)
                                << QStringLiteral("failed: HTTP 401: who?") << error;
}

// Runs each bad answer against an existing cache and checks that the file keeps its bytes, that
// the old copy is returned, and that the fault still names what went wrong with the cloud.
void TstCloudManifest::failed_answers_leave_the_cache()
{
    QFETCH(CloudAnswer, answer);
    QFETCH(QString, description);
    QFETCH(int, fault);
    CloudSync &client = f->make_client();
    QVERIFY(write_file_bytes(client.manifest_cache_path(), OLD_CACHE));
    f->server.set_answer(TEST_MANIFEST_PATH, answer);
    LogCapture logs;
    const ManifestResult r = client.get_manifest();

    // The full three attempts are made for each of these answers, including 401 and 404, which are
    // not treated as final.
    QCOMPARE(f->server.count(TEST_MANIFEST_PATH), 3);
    QCOMPARE(read_file_bytes(client.manifest_cache_path()), OLD_CACHE);
    QVERIFY(r.manifest.has_value());
    QVERIFY(r.from_cache);
    QCOMPARE(int(r.fault), fault);
    QCOMPARE(r.manifest->value("old", false), true);
    const QStringList debug = logs.messages(CLOUD_LOG, QtDebugMsg);
    // Three failed attempts and one record for the cache read. For status 404 the second record
    // starts with "manifest attempt 2/3 failed: HTTP 404: gone".
    QCOMPARE(debug.size(), 4);
    // Compares only the start, because the wording after a parse error's prefix belongs to the
    // JSON library.
    for (int i = 0; i < 3; ++i)
        QVERIFY2(debug[i].startsWith(
                     QStringLiteral("manifest attempt %1/3 %2").arg(i + 1).arg(description)),
            qPrintable(debug[i]));
    QCOMPARE(debug[3], QStringLiteral("manifest loaded from cache"));
    const QStringList warnings = logs.messages(CLOUD_LOG, QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY(warnings[0].startsWith(QStringLiteral("manifest unreachable after 3 attempts: ")));
}

// No cache file is written here, so there is no manifest to fall back to and the result carries
// just the fault, the reason and the sentence for the user.
void TstCloudManifest::silent_cloud_is_named_a_time_out()
{
    CloudSync &client = f->make_client(1);
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::silent());
    const ManifestResult r = client.get_manifest();
    QVERIFY(!r.manifest.has_value());
    QCOMPARE(r.fault, CatalogueFault::unreachable);
    QCOMPARE(r.reason, QStringLiteral("request timed out (no data within 1 s)"));
    QCOMPARE(r.description(),
        QStringLiteral(
            "the cloud 127.0.0.1 cannot be reached: request timed out (no data within 1 s)"));
}

void TstCloudManifest::description_keeps_120_characters_data()
{
    QTest::addColumn<QString>("page");
    QTest::newRow("ASCII page") << QString(500, QLatin1Char('x'));
    // This character takes two UTF-16 units, so 300 of them are 600 units. Keeping 120 characters
    // means 240 units; cutting at 120 units would leave only 60 characters.
    QTest::newRow("characters beyond 16 bits") << QString::fromUtf8("😀").repeated(300);
    QTest::newRow("short page") << QStringLiteral("down for maintenance");
}

void TstCloudManifest::description_keeps_120_characters()
{
    QFETCH(QString, page);
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::bytes(page.toUtf8(), 503));
    LogCapture logs;
    const ManifestResult r = f->make_client().get_manifest();
    QVERIFY(!r.manifest.has_value());
    QVERIFY(!r.from_cache);

    QString expected_prefix;
    int n = 0;
    // Walks code points, not UTF-16 units, so a surrogate pair counts as one and is never split.
    // The loop stops on seeing the 121st; the 20-character page ends earlier and is kept whole.
    for (const char32_t c : page.toUcs4()) {
        if (n++ == 120)
            break;
        expected_prefix += QString::fromUcs4(&c, 1);
    }
    const QString description = QStringLiteral("HTTP 503: ") + expected_prefix;
    QVERIFY(logs.contains(
        CLOUD_LOG, QtDebugMsg, QStringLiteral("manifest attempt 3/3 failed: ") + description));
    QVERIFY(logs.contains(CLOUD_LOG, QtWarningMsg,
        QStringLiteral("manifest unreachable after 3 attempts: ") + description));
}

void TstCloudManifest::fallback_after_three_failures_data()
{
    // An empty optional means that no file is written, while an optional holding an empty
    // QByteArray means a file of zero bytes. The two rows differ in outcome: only the empty file
    // is reported as corrupt.
    QTest::addColumn<std::optional<QByteArray>>("cache");
    QTest::addColumn<bool>("cache_is_folder");
    QTest::addColumn<bool>("returned");
    QTest::addColumn<bool>("corrupt_warning");
    QTest::newRow("readable cache") << std::optional(OLD_CACHE) << false << true << false;
    QTest::newRow("no cache file") << std::optional<QByteArray>() << false << false << false;
    QTest::newRow("not JSON") << std::optional(QByteArray("{\"firmware\": [")) << false << false
                              << true;
    // e5 opens a three-byte UTF-8 sequence and the text ends after its second byte.
    QTest::newRow("truncated UTF-8")
        << std::optional(QByteArray("{\"a\": \"\xe5\xae")) << false << false << true;
    QTest::newRow("empty file") << std::optional(QByteArray()) << false << false << true;
    // The fallback hands back whatever JSON the file holds, even an array, though the same array
    // would be refused as a fetched answer.
    QTest::newRow("JSON that is not an object")
        << std::optional(QByteArray("[1, 2, 3]")) << false << true << false;
    QTest::newRow("nested 100000 deep") << std::optional(nested(100000)) << false << false << true;
    QTest::newRow("a folder in its place") << std::optional<QByteArray>() << true << false << true;
}

// With the cloud failing the same way in each row, the outcome depends on the cache alone:
// returned, missing without a word, or corrupt with a warning.
void TstCloudManifest::fallback_after_three_failures()
{
    QFETCH(std::optional<QByteArray>, cache);
    QFETCH(bool, cache_is_folder);
    QFETCH(bool, returned);
    QFETCH(bool, corrupt_warning);
    CloudSync &client = f->make_client();
    if (cache)
        QVERIFY(write_file_bytes(client.manifest_cache_path(), *cache));
    if (cache_is_folder)
        QVERIFY(QDir().mkpath(client.manifest_cache_path()));
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json("no", 500));
    LogCapture logs;
    const ManifestResult r = client.get_manifest();

    QCOMPARE(r.manifest.has_value(), returned);
    QCOMPARE(r.from_cache, returned); // never true without a manifest
    if (returned)
        QCOMPARE(json_file::dump(*r.manifest), json_file::dump(json_file::parse(*cache)));
    // The sentence for the user gives the status without the body, and stays the same whether or
    // not a cached copy was found. The body "no" appears only in the log.
    QCOMPARE(r.description(), QStringLiteral("the cloud answered with an error (HTTP 500)"));
    const QStringList warnings = logs.messages(CLOUD_LOG, QtWarningMsg);
    QCOMPARE(
        warnings.first(), QStringLiteral("manifest unreachable after 3 attempts: HTTP 500: no"));
    // The second warning is for a cache that exists but cannot be read. A missing file is a normal
    // state and adds nothing.
    QCOMPARE(warnings.size(), corrupt_warning ? 2 : 1);
    if (corrupt_warning)
        QVERIFY2(warnings[1].startsWith(QStringLiteral("manifest cache corrupt: ")),
            qPrintable(warnings[1]));
    QCOMPARE(logs.contains(CLOUD_LOG, QtDebugMsg, QStringLiteral("manifest loaded from cache")),
        returned);
    if (cache)
        QCOMPARE(read_file_bytes(client.manifest_cache_path()), *cache); // never deleted
}

void TstCloudManifest::malformed_firmware_member_is_passed_on_data()
{
    QTest::addColumn<QByteArray>("body");
    // The count in the log record is the array's length, whatever its elements are, and 0 when
    // firmware is not an array. The object with two members therefore gives 0 and the array of
    // five odd elements gives 5.
    QTest::addColumn<int>("entries");
    QTest::newRow("no firmware member") << QByteArray(R"({"other": 1})") << 0;
    QTest::newRow("firmware is an object") << QByteArray(R"({"firmware": {"a": 1, "b": 2}})") << 0;
    QTest::newRow("firmware is text") << QByteArray(R"({"firmware": "v5.7.0"})") << 0;
    QTest::newRow("firmware is null") << QByteArray(R"({"firmware": null})") << 0;
    QTest::newRow("elements that are not objects")
        << QByteArray(R"({"firmware": [1, "x", null, [], {"version": 5}]})") << 5;
    QTest::newRow("entry members of odd types")
        << QByteArray(R"({"firmware": [{"version": 1, "md5": [], "info": "text"}]})") << 1;
}

// The client checks that the manifest is an object and looks no further: odd members are returned,
// cached and read back unchanged, so code that uses the entries has to check their types itself.
void TstCloudManifest::malformed_firmware_member_is_passed_on()
{
    QFETCH(QByteArray, body);
    QFETCH(int, entries);
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(body));
    CloudSync &client = f->make_client();
    LogCapture logs;
    const ManifestResult fetched = client.get_manifest();
    QVERIFY(fetched.manifest.has_value());
    QVERIFY(!fetched.from_cache);
    QCOMPARE(*fetched.manifest, json_file::parse(body));
    QCOMPARE(
        read_file_bytes(client.manifest_cache_path()), json_file::dump(json_file::parse(body)));
    QCOMPARE(logs.messages(CLOUD_LOG),
        QStringList { QStringLiteral("manifest fetched from cloud (%1 entries)").arg(entries) });

    // The cached copy comes back the same way when the cloud is gone.
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json("", 503));
    const ManifestResult cached = client.get_manifest();
    QVERIFY(cached.from_cache);
    QCOMPARE(*cached.manifest, *fetched.manifest);
}

// The fetch succeeds but the cache folder refuses writes. The manifest is still returned as
// fetched, with a warning, and the earlier file stays as it was.
void TstCloudManifest::cache_write_failure_still_returns_the_manifest()
{
    CloudSync &client = f->make_client();
    QVERIFY(write_file_bytes(client.manifest_cache_path(), OLD_CACHE));
    make_read_only(client.cache_dir());
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(MANIFEST_BODY));
    LogCapture logs;
    ManifestResult r;
    // Permission bits do not bind root, so in a test run as root a read-only folder alone would
    // not make the write fail.
    run_unprivileged(f->home, [&] { r = client.get_manifest(); });
    // Comes before the checks, because a failed check returns at once and would leave a folder
    // whose contents cannot be removed.
    QFile::setPermissions(client.cache_dir(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QVERIFY(r.manifest.has_value());
    QVERIFY(!r.from_cache);
    QCOMPARE(json_file::dump(*r.manifest), MANIFEST_CACHE_TEXT);
    const QStringList warnings = logs.messages(CLOUD_LOG, QtWarningMsg);
    QCOMPARE(warnings.size(), 1);
    QVERIFY2(warnings[0].startsWith(QStringLiteral("manifest cache write error: ")),
        qPrintable(warnings[0]));
    QVERIFY(logs.contains(
        CLOUD_LOG, QtDebugMsg, QStringLiteral("manifest fetched from cloud (2 entries)")));
    QCOMPARE(read_file_bytes(client.manifest_cache_path()), OLD_CACHE); // the old copy survives
    // The listing also proves that the failed write left no partial or temporary file beside the
    // old copy.
    QCOMPARE(QDir(client.cache_dir()).entryList(QDir::Files), QStringList { "manifest.json" });
}

void TstCloudManifest::constructor_creates_or_refuses_the_cache_folder()
{
    const QDir home(f->home.path());
    // The folder must be missing at first, or the next block would not show that the constructor
    // creates it. This test builds its own clients for that reason.
    QVERIFY(!home.exists(QStringLiteral(".vexatool")));
    { // creates every missing folder
        CloudSync client(config_for(QStringLiteral("https://x.invalid/m")));
        QCOMPARE(
            client.firmware_cache_dir(), home.filePath(QStringLiteral(".vexatool/cache/firmware")));
        QVERIFY(QFileInfo(client.firmware_cache_dir()).isDir());
        QVERIFY(write_file_bytes(
            home.filePath(QStringLiteral(".vexatool/cache/firmware/keep.ebf")), "k"));
    }
    { // leaves an existing one alone
        CloudSync client(config_for(QStringLiteral("https://x.invalid/m")));
        QCOMPARE(
            read_file_bytes(home.filePath(QStringLiteral(".vexatool/cache/firmware/keep.ebf"))),
            QByteArray("k"));
    }
    // The folder has to go before a file can take its name. With a file there, the cache path
    // cannot be created and the constructor throws.
    QVERIFY(QDir(home.filePath(QStringLiteral(".vexatool"))).removeRecursively());
    QVERIFY(write_file_bytes(home.filePath(QStringLiteral(".vexatool")), "a file"));
    QVERIFY_THROWS_EXCEPTION(
        std::runtime_error, CloudSync(config_for(QStringLiteral("https://x.invalid/m"))));
}

void TstCloudManifest::non_https_manifest_address_is_never_fetched()
{
    // The plain address would have an answer to give, so the empty request list shows that the
    // client refused by itself.
    f->server.set_answer(TEST_MANIFEST_PATH, CloudAnswer::json(MANIFEST_BODY));
    const QUrl plain = f->server.plain_url(TEST_MANIFEST_PATH);
    CloudSync client(config_for(plain.toString()));
    client.retry_pause = FAST_PAUSE;
    LogCapture logs;
    const ManifestResult r = client.get_manifest();
    QVERIFY(!r.manifest.has_value());
    QVERIFY(f->server.requests().isEmpty());
    // The refusal goes through the same three attempts as other failures, so the pause is
    // shortened above to keep the test quick.
    QVERIFY(logs.contains(CLOUD_LOG, QtWarningMsg,
        QStringLiteral("manifest unreachable after 3 attempts: refusing "
                       "non-HTTPS address: ")
            + plain.toString()));
}

// Runs the tests under QCoreApplication, without a GUI. The .moc include below is needed because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstCloudManifest)
#include "tst_cloud_manifest.moc"
