// The command packet, the reply parser, device discovery and the three transport operations
// (send one packet, receive one reply, discard stale replies), against the device emulator.

#include "core/device/hid_protocol.h"
#include "core/device/vexa_device.h"
#include "emulator/byte_order.h"
#include "emulator/emulator.h"
#include "support/device_fixture.h"
#include "support/test_support.h"

#include <QtTest>

using namespace vexa;
using namespace vexa::test;

// Lets the enum travel through a QVariant, which the kind column of rawReadFailure needs. The
// macro has to stand at global scope, outside any namespace.
Q_DECLARE_METATYPE(vexa::emu::FaultKind)

namespace {

// Differs from the default of 1000 ms, so a test can tell whether a read used the timeout of the
// connection or the built-in one.
constexpr int CONNECTION_TIMEOUT_MS = 250;

// Copies the bytes, so the result does not depend on the lifetime of the span.
QByteArray to_qbytes(std::span<const std::uint8_t> bytes)
{
    return QByteArray(
        reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes to_bytes(const QByteArray &bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

// Hex digits (blanks allowed) followed by zero bytes up to `size`.
QByteArray zero_padded(const char *hex, qsizetype size)
{
    // Blanks are only for reading: "00 5d000000" becomes the five bytes 00 5D 00 00 00.
    QByteArray bytes = QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
    // This only appends and never cuts, so size must be at least the number of decoded bytes.
    bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

// Neighbouring bytes differ, so a shifted or cut copy shows up in a comparison. counting(52) gives
// 01 to 34 in hex, which is the whole data area of a packet.
QByteArray counting(int n, int first = 1)
{
    QByteArray bytes;
    for (int i = 0; i < n; ++i)
        bytes.append(static_cast<char>(first + i));
    return bytes;
}

// A reply report: the three header fields, then `data`, cut or zero-filled to `size` bytes.
QByteArray report(std::uint32_t code, std::uint32_t addr, std::uint32_t len, const QByteArray &data,
    qsizetype size)
{
    // Each field takes four bytes, least significant first. For example, code 0x59, address 7 and
    // length 4 give 59 00 00 00 07 00 00 00 04 00 00 00.
    Bytes header(12, 0);
    emu::put_le32(header, 0, code);
    emu::put_le32(header, 4, addr);
    emu::put_le32(header, 8, len);
    QByteArray bytes = to_qbytes(header) + data;
    // Sizes below 12 cut into the header itself: 11 drops the last byte of the length. A size of
    // 20 leaves 8 bytes of data.
    bytes.resize(size, '\0');
    return bytes;
}

} // namespace

// Most transport tests follow one path: construct a VexaDevice, attach and connect through open(),
// arm a fault if needed, write a request and read its reply, then check the result against the
// exchange log of the emulator or the captured log. The emulator state is global, so init() has to
// clear it; the VexaDevice is local to each test and starts out closed.
class TstHidProtocol : public QObject
{
    Q_OBJECT

private:
    // Attaches one device and connects to it; the exchange log starts empty afterwards.
    bool open(VexaDevice &dev)
    {
        // Kept in the member so that the test can inject faults into the same device it talks to,
        // and read its exchanges afterwards.
        device = emu::attach();
        return connected(dev, device);
    }

    test::TempHome home;
    std::shared_ptr<emu::Device> device;

private slots:
    // Qt Test calls this before every test and also before every data row, so devices and faults
    // of one row cannot reach the next.
    void init()
    {
        emu::reset();
        device.reset();
    }

    // A packet is 65 bytes: a leading zero, which hidapi takes as the report number, then code,
    // address and length as 12 little-endian bytes, then 52 bytes of data filled up with zeros.
    void packCmd_data()
    {
        QTest::addColumn<uint>("code");
        QTest::addColumn<uint>("addr");
        QTest::addColumn<uint>("length");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("packet");

        QTest::newRow("status query") << 0x5Du << 0u << 0u << QByteArray()
                                      << zero_padded("00 5d000000 00000000 00000000", 65);
        // The length 52 is 0x34 and goes out as 34 00 00 00; the address 0x08004000 goes out as 00
        // 40 00 08.
        QTest::newRow("read carries a length and no data")
            << 0x56u << 0x08004000u << 52u << QByteArray()
            << zero_padded("00 56000000 00400008 34000000", 65);
        // The expected packet is 13 bytes of prefix plus 52 of data, 65 in all. The length field
        // still says 60 (0x3c), so packing does not correct a length to the data it could carry.
        QTest::newRow("data cut to 52 bytes, length kept")
            << 0x57u << 0x08040000u << 60u << counting(60)
            << zero_padded("00 57000000 00000408 3c000000", 13) + counting(52);
        // Here the length counts entries: two sectors, numbers 6 and 7, one byte each.
        QTest::newRow("erase carries the sector count")
            << 0x55u << 0u << 2u << QByteArray::fromHex("0607")
            << zero_padded("00 55000000 00000000 02000000 0607", 65);
        // A length of 0 must not suppress the two data bytes; the field and the payload are packed
        // separately.
        QTest::newRow("length independent of the data")
            << 0x57u << 0x10u << 0u << QByteArray::fromHex("aabb")
            << zero_padded("00 57000000 10000000 00000000 aabb", 65);
        // Values with the top bit set must pass through unsigned, and each byte of the address
        // differs so that a swapped order is noticed.
        QTest::newRow("whole 32-bit values")
            << 0xFFFFFFFFu << 0x12345678u << 0x80000001u << QByteArray()
            << zero_padded("00 ffffffff 78563412 01000080", 65);
    }

    void packCmd()
    {
        QFETCH(uint, code);
        QFETCH(uint, addr);
        QFETCH(uint, length);
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, packet);

        const Bytes payload = to_bytes(data);
        const Packet built = _pack_cmd(code, addr, length, payload);
        QCOMPARE(built.size(), PACKET_SIZE);
        // Compared as hex text, so a failure shows readable bytes.
        QCOMPARE(to_qbytes(built).toHex(' '), packet.toHex(' '));
    }

    // A row with an error text expects a throw, and its number and data columns are then not
    // looked at. In the other rows the data length is the smallest of three: the Len field, 52,
    // and the bytes that arrived after the header.
    void unpackResp_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<uint>("code");
        QTest::addColumn<uint>("addr");
        QTest::addColumn<uint>("length");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("error");

        // A filler that appears in no expected data, so bytes read beyond Len would be seen.
        const QByteArray junk(52, '\xEE');
        QTest::newRow("data up to Len")
            << report(0x58, 0x08004000, 4, QByteArray::fromHex("01020304") + junk, 64) << 0x58u
            << 0x08004000u << 4u << QByteArray::fromHex("01020304") << QString();
        QTest::newRow("Len 200 gives 52 bytes") << report(0x58, 0, 200, counting(52), 64) << 0x58u
                                                << 0u << 200u << counting(52) << QString();
        QTest::newRow("Len 0 ignores bytes after the header")
            << report(0x5D, 0, 0, junk, 64) << 0x5Du << 0u << 0u << QByteArray() << QString();
        QTest::newRow("exactly 12 bytes")
            << report(0x59, 7, 4, {}, 12) << 0x59u << 7u << 4u << QByteArray() << QString();
        // Len promises 52 bytes, but a report of 20 has only 20 - 12 = 8 after the header, and
        // those 8 are returned without an error.
        QTest::newRow("short report gives what arrived") << report(0x58, 0, 52, counting(52),
            20) << 0x58u << 0u << 52u << counting(8) << QString();
        // Taken as a signed number this Len would be -1. It has to be treated as a large unsigned
        // value, which is then limited to 52 bytes.
        QTest::newRow("Len beyond 32 bits signed")
            << report(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, counting(52), 64) << 0xFFFFFFFFu
            << 0xFFFFFFFFu << 0xFFFFFFFFu << counting(52) << QString();
        // One byte short of the header, the largest size that must still be refused.
        QTest::newRow("11 bytes") << report(0x58, 0, 0, {}, 11) << 0u << 0u << 0u << QByteArray()
                                  << QStringLiteral("响应过短: 11 字节");
        QTest::newRow("nothing") << QByteArray() << 0u << 0u << 0u << QByteArray()
                                 << QStringLiteral("响应过短: 0 字节");
    }

    void unpackResp()
    {
        QFETCH(QByteArray, raw);
        QFETCH(uint, code);
        QFETCH(uint, addr);
        QFETCH(uint, length);
        QFETCH(QByteArray, data);
        QFETCH(QString, error);

        const Bytes bytes = to_bytes(raw);
        // Both parser forms must refuse the report with the same text. The return skips the field
        // checks, which have no meaning without a reply.
        if (!error.isEmpty()) {
            QCOMPARE(error_of<VexaFlashError>([&] { _unpack_resp(bytes); }), error);
            ReplyFrame frame;
            QCOMPARE(error_of<VexaFlashError>([&] { _unpack_resp_into(bytes, frame); }), error);
            return;
        }
        const Reply reply = _unpack_resp(bytes);
        QCOMPARE(reply.code, code);
        QCOMPARE(reply.addr, addr);
        QCOMPARE(reply.length, length);
        QCOMPARE(to_qbytes(reply.data).toHex(), data.toHex());

        // The second form fills a frame owned by the caller, who may reuse it, so every field
        // including the size must be set anew by the call.
        ReplyFrame frame;
        frame.size = 99; // stale content must not survive
        _unpack_resp_into(bytes, frame);
        QCOMPARE(frame.code, code);
        QCOMPARE(frame.addr, addr);
        QCOMPARE(frame.length, length);
        QCOMPARE(to_qbytes(frame.data()).toHex(), data.toHex());
    }

    void enumerateReportsAttachedDevicesInOrder()
    {
        // Holds because init() has reset the emulator; an empty list is a normal result, not an
        // error.
        QVERIFY(enumerate_vexa().empty());

        const auto first = emu::attach();
        const auto second = emu::attach();
        const std::vector<DeviceRecord> records = enumerate_vexa();
        QCOMPARE(records.size(), std::size_t(2));
        QCOMPARE(records[0].path, first->path());
        QCOMPARE(records[1].path, second->path());
        for (const DeviceRecord &r : records) {
            QCOMPARE(r.vendor_id, VID);
            QCOMPARE(r.product_id, PID);
        }

        emu::detach(first);
        QCOMPARE(enumerate_vexa().size(), std::size_t(1));
    }

    void enumerateFailureIsHidError()
    {
        // With a device present, the failure cannot be mistaken for an empty bus, and the count
        // after recovery can be 1.
        emu::attach();
        emu::set_enumerate_fails(true);
        QCOMPARE(error_of<HidError>([] { enumerate_vexa(); }),
            QStringLiteral("emulated enumeration failure"));
        // The inner handler takes the HidError, so the outer check would see only a VexaFlashError
        // that got past it. NO_ERROR shows that the failure is not turned into the protocol's own
        // error type.
        QCOMPARE(error_of<VexaFlashError>([] {
            try {
                enumerate_vexa();
            } catch (const HidError &) { }
        }),
            NO_ERROR);

        emu::set_enumerate_fails(false);
        QCOMPARE(enumerate_vexa().size(), std::size_t(1));
    }

    // After an empty enumeration hidapi leaves a note in its error text; only a note that is
    // not one of its "nothing found" texts is a failure.
    void enumerationFailureText_data()
    {
        // A separate flag is needed because a null pointer and an empty text are different inputs,
        // while the text column cannot tell them apart.
        QTest::addColumn<bool>("null");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("failure");

        QTest::newRow("no text") << true << QString() << QString();
        QTest::newRow("empty text") << false << QString() << QString();
        QTest::newRow("success") << false << QStringLiteral("Success") << QString();
        QTest::newRow("no matching device")
            << false << QStringLiteral("No HID devices with requested VID/PID found in the system.")
            << QString();
        QTest::newRow("no device at all")
            << false << QStringLiteral("No HID devices found in the system.") << QString();
        QTest::newRow("udev failure") << false << QStringLiteral("Couldn't create udev context")
                                      << QStringLiteral("Couldn't create udev context");
        // Text outside ASCII must survive the conversion from wide characters to the UTF-8 that
        // the helpers return.
        QTest::newRow("wide characters")
            << false << QStringLiteral("枚举失败 – échec") << QStringLiteral("枚举失败 – échec");
    }

    void enumerationFailureText()
    {
        QFETCH(bool, null);
        QFETCH(QString, text);
        QFETCH(QString, failure);

        // Must stay a named variable: arg points into its buffer during all three checks below.
        const std::wstring wide = text.toStdWString();
        const wchar_t *arg = null ? nullptr : wide.c_str();
        QCOMPARE(QString::fromStdString(enumeration_failure(arg)), failure);
        // hid_text() passes every text on, even the "nothing found" ones that
        // enumeration_failure() drops, and turns a null pointer into an empty text. hid_text_or()
        // gives its fallback for both null and empty.
        QCOMPARE(QString::fromStdString(hid_text(arg)), text);
        QCOMPARE(QString::fromStdString(hid_text_or(arg, "fallback")),
            text.isEmpty() ? QStringLiteral("fallback") : text);
    }

    void rawWriteSendsOnePacket()
    {
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(open(dev));
        // The write below goes to block 6, so its sector is erased beforehand.
        device->erase_sector(6);
        test::LogCapture log;

        const Bytes payload = { 0x11, 0x22, 0x33 };
        dev._raw_write(CMD_WRITE_FLASH, FLASH_BLOCK6_ADDR, 3, payload);
        const Reply reply = dev._raw_read();

        const auto exchanges = device->exchanges();
        QCOMPARE(exchanges.size(), std::size_t(1));
        QCOMPARE(exchanges[0].code, CMD_WRITE_FLASH);
        QCOMPARE(exchanges[0].addr, FLASH_BLOCK6_ADDR);
        QCOMPARE(exchanges[0].len, 3u);
        // The device receives the full data area: the 3 payload bytes followed by 49 zeros. Only
        // the length field says how many of them count.
        QCOMPARE(to_qbytes(exchanges[0].data), zero_padded("112233", 52));
        // A write is answered with the data code, not with its own, and the reply repeats the
        // address, the length and the bytes written.
        QCOMPARE(reply.code, CMD_DATA);
        QCOMPARE(reply.addr, FLASH_BLOCK6_ADDR);
        QCOMPARE(reply.length, 3u);
        QCOMPARE(reply.data, payload);
        QVERIFY2(log.contains(DEVICE_LOG, QtDebugMsg,
                     QStringLiteral(">> code=00000057 addr=08040000 len=3")),
            qPrintable(log.all_text()));
        QVERIFY2(log.contains(DEVICE_LOG, QtDebugMsg,
                     QStringLiteral("<< code=00000058 addr=08040000 len=3")),
            qPrintable(log.all_text()));
    }

    void rawWriteFailure_data()
    {
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("error");
        QTest::newRow("status") << 0x5Du << QStringLiteral("HID write 失败 code=0x5d ret=-1");
        QTest::newRow("write") << 0x57u << QStringLiteral("HID write 失败 code=0x57 ret=-1");
    }

    void rawWriteFailure()
    {
        QFETCH(uint, code);
        QFETCH(QString, error);

        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(open(dev));
        test::LogCapture log;
        // The fault is tied to the code of the row, so the write that follows is the one that
        // fails.
        device->inject({ emu::FaultKind::WriteError, code });
        QCOMPARE(
            error_of<VexaFlashError>([&] { dev._raw_write(code, FLASH_BLOCK6_ADDR, 1); }), error);
        // A failed write leaves no exchange at the device and no ">>" record either, so the log
        // must not announce a packet before it has been sent.
        QVERIFY(device->exchanges().empty());
        QVERIFY(log.messages(DEVICE_LOG, QtDebugMsg).filter(QStringLiteral(">>")).isEmpty());
    }

    // Zero and negative values select the timeout of the connection, 250 ms here, instead of
    // meaning "do not wait" or "wait forever". A positive value is taken as given, even above that
    // default.
    void rawReadTimeout_data()
    {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("waited");
        QTest::newRow("zero uses the default") << 0 << CONNECTION_TIMEOUT_MS;
        QTest::newRow("negative uses the default") << -5 << CONNECTION_TIMEOUT_MS;
        QTest::newRow("positive is used") << 700 << 700;
        QTest::newRow("erase wait") << ERASE_TIMEOUT_MS << ERASE_TIMEOUT_MS;
    }

    void rawReadTimeout()
    {
        QFETCH(int, asked);
        QFETCH(int, waited);

        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(open(dev));
        dev._raw_write(CMD_GET_SYS_RUN_STATUS);
        QCOMPARE(dev._raw_read(asked).code, CMD_GET_SYS_RUN_STATUS);
        // The timeout is read back from the last exchange the emulator recorded, so the test
        // checks what reached the HID layer without having to wait for it.
        QCOMPARE(device->exchanges().back().read_timeout_ms, waited);
    }

    void defaultTimeoutIsOneSecond()
    {
        VexaDevice dev;
        QCOMPARE(dev._timeout_ms, 1000);
        QVERIFY(open(dev));
        dev._raw_write(CMD_GET_SYS_RUN_STATUS);
        dev._raw_read();
        QCOMPARE(device->exchanges().back().read_timeout_ms, 1000);
    }

    void nonPositiveConnectionTimeoutIsRejected()
    {
        // The constructor itself throws, so no device has to be attached. This keeps the fallback
        // timeout positive for reads that ask for zero or less.
        QVERIFY(error_of<std::invalid_argument>([] { VexaDevice dev(0); }) != NO_ERROR);
        QVERIFY(error_of<std::invalid_argument>([] { VexaDevice dev(-1); }) != NO_ERROR);
    }

    // The value is the reply size and matters only to the ShortReply rows. The hidLayer flag picks
    // the error type that is expected: HidError if set, otherwise VexaFlashError.
    void rawReadFailure_data()
    {
        QTest::addColumn<emu::FaultKind>("kind");
        QTest::addColumn<uint>("value");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("hidLayer");

        QTest::newRow("no reply") << emu::FaultKind::NoReply << 0u
                                  << QStringLiteral("HID read 超时") << false;
        QTest::newRow("11-byte reply")
            << emu::FaultKind::ShortReply << 11u << QStringLiteral("响应过短: 11 字节") << false;
        QTest::newRow("1-byte reply")
            << emu::FaultKind::ShortReply << 1u << QStringLiteral("响应过短: 1 字节") << false;
        QTest::newRow("read error")
            << emu::FaultKind::ReadError << 0u << QStringLiteral("emulated read error") << true;
    }

    void rawReadFailure()
    {
        QFETCH(emu::FaultKind, kind);
        QFETCH(uint, value);
        QFETCH(QString, error);
        QFETCH(bool, hidLayer);

        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(open(dev));
        // Armed after connecting and before the request, so that it meets this status query and
        // not the traffic of open().
        device->inject({ kind, CMD_GET_SYS_RUN_STATUS, 0, value });
        dev._raw_write(CMD_GET_SYS_RUN_STATUS);
        const auto read = [&] { dev._raw_read(); };
        if (hidLayer) {
            // The HID layer's own failure keeps its text and never becomes a VexaFlashError.
            QCOMPARE(error_of<HidError>([&] {
                // Swallowing a VexaFlashError here makes an error of the wrong type show up as a
                // failed comparison instead of an exception that leaves the test.
                try {
                    read();
                } catch (const VexaFlashError &) { }
            }),
                error);
        } else {
            QCOMPARE(error_of<VexaFlashError>(read), error);
        }
    }

    // The smallest valid reply is a bare header. Its length field still says 1 while the data is
    // empty, so code that uses the bytes has to go by the size of the data, not by the length
    // field.
    void twelveByteReplyHasNoData()
    {
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(open(dev));
        device->inject({ emu::FaultKind::ShortReply, CMD_GET_SYS_RUN_STATUS, 0, 12 });
        dev._raw_write(CMD_GET_SYS_RUN_STATUS);
        const Reply reply = dev._raw_read();
        QCOMPARE(reply.code, CMD_GET_SYS_RUN_STATUS);
        QCOMPARE(reply.length, 1u);
        QVERIFY(reply.data.empty());
    }

    // One flush has an upper bound, so a device that keeps sending cannot hold it forever. The 200
    // stale reports therefore need two calls: 128 in the first, the remaining 72 in the second.
    void flushDiscardsAtMost128Reports()
    {
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(open(dev));
        device->inject({ emu::FaultKind::StaleReplies, CMD_GET_SYS_RUN_STATUS, 0, 200 });
        dev._raw_write(CMD_GET_SYS_RUN_STATUS);
        // Takes one reply off before the flush; the counts below, 128 + 72, show that 200 are
        // still queued afterwards.
        dev._raw_read();

        test::LogCapture log;
        dev._flush_buffer();
        QCOMPARE(log.messages(DEVICE_LOG, QtDebugMsg),
            QStringList { QStringLiteral("_flush_buffer: 清理了 128 个残留包") });
        // Cleared between the calls because each comparison expects exactly one record.
        log.clear();
        dev._flush_buffer();
        QCOMPARE(log.messages(DEVICE_LOG, QtDebugMsg),
            QStringList { QStringLiteral("_flush_buffer: 清理了 72 个残留包") });
        log.clear();
        dev._flush_buffer(); // an empty queue: one short read and no record
        QVERIFY(log.messages(DEVICE_LOG).isEmpty());

        // The next request gets its own reply, not a stale one.
        const Bytes got = dev._read_flash(FLASH_BLOCK1_ADDR, 4);
        QCOMPARE(got, device->read(FLASH_BLOCK1_ADDR, 4));
    }

    // Flushing is a best-effort step: an error of the HID layer must neither leave the call nor
    // close the connection, and with nothing discarded there is no record.
    void flushSwallowsReadErrors()
    {
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(open(dev));
        device->inject({ emu::FaultKind::ReadError, CMD_GET_SYS_RUN_STATUS });
        dev._raw_write(CMD_GET_SYS_RUN_STATUS);

        test::LogCapture log;
        dev._flush_buffer();
        QVERIFY(log.messages(DEVICE_LOG).isEmpty());
        QVERIFY(dev.is_open());
    }

    // Without a connection, writing and reading throw the same "not connected" text, while
    // flushing returns quietly; a throw from that last call would fail the test.
    void closedConnectionMakesNoTraffic()
    {
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(!dev.is_open());
        QCOMPARE(error_of<VexaFlashError>([&] { dev._raw_write(CMD_GET_SYS_RUN_STATUS); }),
            QStringLiteral("设备未连接"));
        QCOMPARE(error_of<VexaFlashError>([&] { dev._raw_read(); }), QStringLiteral("设备未连接"));
        dev._flush_buffer();
    }
};

// Runs with a QCoreApplication, so the tests need no display. The moc output is included after it
// because the class with Q_OBJECT is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TstHidProtocol)
#include "tst_hid_protocol.moc"
