// The .ebf image cache format: AES-128-ECB with PKCS#7 padding, as standard Base64, and the
// strict Base64 reading that rejects damaged files. Expected texts were made with the openssl
// command line (enc -aes-128-ecb -nosalt) under the key "0123456789abcdef".

#include "core/cloud/cloud_sync.h"
#include "core/cloud/ebf.h"
#include "core/local/settings.h"
#include "support/test_support.h"

#include <QtTest>

#include <openssl/evp.h>

#include <stdexcept>

using namespace vexa;

namespace {

// Sixteen ASCII characters used as the raw AES-128 key. The openssl texts below hold for this key
// alone, so changing it means making them again.
const QByteArray KEY = QByteArrayLiteral("0123456789abcdef");

// Bytes 0, 1, 2 and so on up to n - 1. A longer result begins with the shorter one, and ECB
// enciphers blocks independently, so the expected texts for 16, 32 and 33 bytes start with the
// same characters.
QByteArray counting(int n)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b.append(static_cast<char>(i));
    return b;
}

// The .ebf text made in one go, the way the format is defined: the whole image padded, the
// whole of it through AES-128-ECB, the whole cipher text as Base64.
QByteArray whole_ebf(const QByteArray &image)
{
    // Padding runs from 1 to 16 bytes and is never absent: 33 bytes gain 15 of value 15, and 16
    // bytes gain a whole block of value 16.
    const int pad = 16 - static_cast<int>(image.size() % 16);
    const QByteArray padded = image + QByteArray(pad, static_cast<char>(pad));
    QByteArray cipher(padded.size(), Qt::Uninitialized);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
        reinterpret_cast<const unsigned char *>(KEY.constData()), nullptr);
    // The padding was added by hand above, so OpenSSL must add none. The input is whole blocks,
    // which EVP_EncryptUpdate writes out in full, and no final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &n,
        reinterpret_cast<const unsigned char *>(padded.constData()),
        static_cast<int>(padded.size()));
    EVP_CIPHER_CTX_free(ctx);
    return cipher.left(n).toBase64();
}

// The .ebf text of the first cipher block of `image` alone, so that its last plain byte is
// read as the padding.
QByteArray first_block_only(const QByteArray &image)
{
    // A 16-byte image enciphers to 32 bytes, the second block being pure padding. Dropping that
    // block leaves valid Base64 of a valid length, so only the padding check can refuse it.
    const QByteArray cipher = QByteArray::fromBase64(ebf::encrypt(image, KEY));
    return cipher.left(ebf::BLOCK_SIZE).toBase64();
}

} // namespace

// Checks the .ebf format from several independent sides: fixed openssl texts, a plain one-pass
// encoder, round trips and damaged input. The _data slots feed rows to the slots of the same name,
// and the helpers above build images and broken texts from one shared key. Small cases go through
// the in-memory calls, while large ones go through a file, where the piecewise writer and reader
// must agree with the one-pass text. The last slots cover key length, the client's own key and the
// MD5 text.
class TstEbf : public QObject
{
    Q_OBJECT

private slots:
    void encrypt_matches_openssl_data();
    void encrypt_matches_openssl();
    void round_trip_every_length();
    void written_and_read_in_pieces_data();
    void written_and_read_in_pieces();
    void refused_write_is_an_error();
    void base64_decoding_data();
    void base64_decoding();
    void malformed_files_data();
    void malformed_files();
    void key_must_be_16_bytes();
    void client_functions_use_its_cache_key();
    void md5_is_lower_case_hex();
};

void TstEbf::encrypt_matches_openssl_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty: one whole block of padding")
        << 0 << QByteArray("N3Ii4GGpJMWRzZwn6hY+1A==");
    QTest::newRow("16 bytes gain a block")
        << 16 << QByteArray("oHmZ8OK/vhb5lZPphKRJtzdyIuBhqSTFkc2cJ+oWPtQ=");
    QTest::newRow("32 bytes -> 48 -> 64 characters")
        << 32 << QByteArray("oHmZ8OK/vhb5lZPphKRJt8raZQk73+3iT23122CuThg3ciLgYakkxZHNnCfqFj7U");
    QTest::newRow("33 bytes -> 48 -> 64 characters")
        << 33 << QByteArray("oHmZ8OK/vhb5lZPphKRJt8raZQk73+3iT23122CuThhP9L5atMxnFQOtxSEr0SjO");
}

void TstEbf::encrypt_matches_openssl()
{
    QFETCH(int, length);
    QFETCH(QByteArray, text);
    const QByteArray ebf_text = ebf::encrypt(counting(length), KEY);
    QCOMPARE(ebf_text, text);
    // The cipher text is the next multiple of 16 above the length, so 32 and 33 both give 48.
    QCOMPARE(QByteArray::fromBase64(ebf_text).size(), 16 * (length / 16 + 1));
    QVERIFY(!ebf_text.contains('\n'));
    QCOMPARE(ebf::decrypt(text, KEY), counting(length));
}

void TstEbf::round_trip_every_length()
{
    // Lengths 0 to 80 meet every padding size from 1 to 16, and cipher texts of 16, 32 and 48
    // bytes meet all three Base64 endings: two '=', one and none.
    for (int n = 0; n <= 80; ++n) {
        QByteArray image = counting(n);
        // The odd multiplier keeps the bytes distinct while spreading them over the whole range,
        // including values that are negative where char is signed: 4 becomes 159.
        for (char &c : image)
            c = static_cast<char>(c * 37 + 11);
        const QByteArray text = ebf::encrypt(image, KEY);
        // Base64 turns each started group of 3 bytes into 4 characters: n = 33 gives 48 cipher
        // bytes, then 4 * (50 / 3) = 64.
        QCOMPARE(text.size(), 4 * ((16 * (n / 16 + 1) + 2) / 3));
        QCOMPARE(ebf::decrypt(text, KEY), image);
    }
}

void TstEbf::written_and_read_in_pieces_data()
{
    // The text is written 48 KiB of image at a time and read 64 KiB of text at a time.
    QTest::addColumn<int>("length");
    // 49151 bytes and one of padding make 49152, which is exactly 65536 characters, one full
    // reading piece. As 49152 divides by both 16 and 3, a full piece ends on a cipher block and on
    // a Base64 group, with no '=' in mid-text.
    QTest::newRow("one piece short of a byte") << 48 * 1024 - 1;
    // Here the image fills the piece, so the padding block falls into the next one and adds 24
    // characters.
    QTest::newRow("exactly one piece") << 48 * 1024;
    QTest::newRow("one piece and a byte") << 48 * 1024 + 1;
    QTest::newRow("two pieces and a part block") << 96 * 1024 + 17;
    // Two bytes of padding bring this to 786432, exactly 16 writing pieces.
    QTest::newRow("largest image") << 786430;
}

void TstEbf::written_and_read_in_pieces()
{
    QFETCH(int, length);
    const QByteArray image = test::make_image(length);
    // Comes from the one-pass encoder above, not from ebf::encrypt, so an error shared by the
    // writer and the reader would still show.
    const QByteArray expected = whole_ebf(image);

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("image.ebf")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    ebf::encrypt_to(file, image, KEY);
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), expected);
    // readAll() left the position at the end, and decrypt_from would find nothing to read from
    // there.
    file.seek(0);
    QCOMPARE(ebf::decrypt_from(file, KEY), image);
    file.close();

    // Line breaks every 76 characters put groups across the reading pieces' borders.
    QByteArray wrapped;
    // The two extra bytes per line shift the text against the reading pieces: 65536 characters
    // become 863 lines and 67262 bytes, which no longer fit in one.
    for (qsizetype i = 0; i < expected.size(); i += 76)
        wrapped += expected.mid(i, 76) + "\r\n";
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(wrapped);
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(ebf::decrypt_from(file, KEY), image);
}

void TstEbf::refused_write_is_an_error()
{
    QByteArray target;
    // A buffer open for reading only refuses writes through its return value, without throwing.
    // encrypt_to has to turn that into an exception, or a cut-off cache file would pass as
    // written.
    QBuffer read_only(&target);
    QVERIFY(read_only.open(QIODevice::ReadOnly));
    QVERIFY_THROWS_EXCEPTION(
        std::runtime_error, ebf::encrypt_to(read_only, test::make_image(100), KEY));
}

void TstEbf::base64_decoding_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    // For rows that are not valid, the decoded column is only a filler and is not compared.
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("full group") << QByteArray("QUJD") << true << QByteArray("ABC");
    QTest::newRow("one '='") << QByteArray("QUI=") << true << QByteArray("AB");
    QTest::newRow("two '='") << QByteArray("QQ==") << true << QByteArray("A");
    QTest::newRow("empty") << QByteArray("") << true << QByteArray("");
    QTest::newRow("line breaks and spaces skipped")
        << QByteArray("Q\nU\r\nJ D\nQQ==\n") << true << QByteArray("ABCA");
    // Strictness concerns the groups and the '=' signs, not stray characters: without * and ! this
    // reads QUJD.
    QTest::newRow("other characters skipped") << QByteArray("QU*JD!") << true << QByteArray("ABC");
    QTest::newRow("incomplete group") << QByteArray("QUJ") << false << QByteArray();
    QTest::newRow("one character") << QByteArray("QUJDQ") << false << QByteArray();
    QTest::newRow("group short of one '='") << QByteArray("QQ=") << false << QByteArray();
    QTest::newRow("three '='") << QByteArray("Q===") << false << QByteArray();
    QTest::newRow("only '='") << QByteArray("====") << false << QByteArray();
    QTest::newRow("'=' inside a group") << QByteArray("QU=I") << false << QByteArray();
    QTest::newRow("data after the final group") << QByteArray("QQ==QUJD") << false << QByteArray();
    QTest::newRow("'=' after the final group") << QByteArray("QUI==") << false << QByteArray();
}

void TstEbf::base64_decoding()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QFETCH(QByteArray, decoded);
    if (valid)
        QCOMPARE(ebf::base64_decode(text), decoded);
    else
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, ebf::base64_decode(text));
}

void TstEbf::malformed_files_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason");
    const QByteArray good = ebf::encrypt(counting(32), KEY);
    // Empty text is valid Base64, but even an empty image has one 16-byte block, so zero bytes are
    // refused with the length message.
    QTest::newRow("empty file") << QByteArray() << QStringLiteral("multiple of 16");
    QTest::newRow("truncated in a group") << good.left(good.size() - 3) << QStringLiteral("Base64");
    // Ten whole groups decode without complaint to 30 bytes, so it is the block length that gives
    // the damage away.
    QTest::newRow("truncated at a group") << good.left(40) << QStringLiteral("multiple of 16");
    // Skipping the punctuation leaves the six letters "notebf", one group and a half, so the
    // Base64 check refuses it.
    QTest::newRow("not Base64") << QByteArray("{\"not\": \"ebf\"}") << QStringLiteral("Base64");
    QTest::newRow("15 bytes") << counting(15).toBase64() << QStringLiteral("multiple of 16");
    QTest::newRow("padding byte 0")
        << first_block_only(QByteArray(16, '\0')) << QStringLiteral("padding");
    QTest::newRow("padding byte 17")
        << first_block_only(QByteArray(16, '\x11')) << QStringLiteral("padding");
    // The last byte is 15 and so claims 15 bytes of padding, but the bytes before it are 1 to 14.
    QTest::newRow("padding bytes differ")
        << first_block_only(counting(16)) << QStringLiteral("padding");
}

void TstEbf::malformed_files()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);
    try {
        ebf::decrypt(text, KEY);
        QFAIL("a malformed file was decrypted");
    } catch (const std::runtime_error &e) {
        // Matching the message ties each row to the check meant to catch it; a refusal for some
        // other reason fails the test.
        QVERIFY2(QString::fromUtf8(e.what()).contains(reason), e.what());
    }
}

void TstEbf::key_must_be_16_bytes()
{
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ebf::encrypt("x", KEY.left(15)));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, ebf::encrypt("x", KEY + 'x'));
    // The inner encrypt gets the good key, so the exception can only come from decrypt. A bad key
    // is std::invalid_argument, while a damaged file is std::runtime_error.
    QVERIFY_THROWS_EXCEPTION(
        std::invalid_argument, ebf::decrypt(ebf::encrypt("x", KEY), QByteArray()));
    // A file written under another key does not come back as an image.
    const QByteArray text = ebf::encrypt(counting(32), KEY);
    // A wrong key usually breaks the padding and throws, but by chance the last byte can look like
    // valid padding. Both outcomes are accepted, as long as the image does not come back.
    bool same = false;
    try {
        same = ebf::decrypt(text, QByteArrayLiteral("fedcba9876543210")) == counting(32);
    } catch (const std::runtime_error &) { }
    QVERIFY(!same);
}

void TstEbf::client_functions_use_its_cache_key()
{
    const test::TempHome home; // the client makes its cache folder
    CloudConfig config;
    config.cache_key = KEY;
    const CloudSync keyed(config);
    const QByteArray text = keyed.encrypt_bin_to_ebf(counting(33));
    QCOMPARE(text, ebf::encrypt(counting(33), KEY));
    QCOMPARE(keyed.decrypt_ebf_to_bin(text), counting(33));

    config.cache_key = "short";
    // Building a client with a short key must succeed, since this line stands outside the checks.
    // The error is expected only when the key is used.
    const CloudSync short_key(config);
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, short_key.encrypt_bin_to_ebf(counting(33)));
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, short_key.decrypt_ebf_to_bin(text));
}

void TstEbf::md5_is_lower_case_hex()
{
    QCOMPARE(ebf::md5_hex(counting(33)), QStringLiteral("5506a276a0a9acc3093f9169c73cf8c5"));
    // Empty input still has a digest of 32 characters, not an empty string.
    QCOMPARE(ebf::md5_hex(QByteArray()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
}

QTEST_GUILESS_MAIN(TstEbf)
#include "tst_ebf.moc"
