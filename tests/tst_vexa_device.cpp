// The device connection against the device emulator: connecting and the information read,
// closing, the flash primitives with every failure they report, and the version rules.

#include "core/device/flash_map.h"
#include "core/device/hid_protocol.h"
#include "core/device/vexa_device.h"
#include "emulator/emulator.h"
#include "support/device_fixture.h"
#include "support/test_support.h"

#include <QtTest>

using namespace vexa;
using namespace vexa::test;

namespace {

// Runs VexaDevice against emulated devices and compares what it returns, logs, throws and sends
// with what the emulator holds and recorded. A test attaches a device, may inject a fault keyed by
// request code and zero-based request number, then drives the connection and reads the exchange
// log and open-handle count back. Emulator state is shared by the whole program, so it is reset
// before each test and data row. Table-driven tests take their cases from a slot of the same name
// ending in _data. The enum selects a flash primitive in such tables and indexes the matching
// request code.
enum class Primitive { Read, Write, Erase };

} // namespace

// QTest stores table cells as QVariant, so types used in addColumn and QFETCH must be known to the
// meta-type system. The macro has to stand at global scope, which is why the unnamed namespace is
// closed above and reopened below.
Q_DECLARE_METATYPE(vexa::emu::FaultKind)
Q_DECLARE_METATYPE(Primitive)

namespace {

// Passed to the constructor by the tests that don't check the default; the chunk tests below also
// verify that this value travels with the read and write requests.
constexpr int CONNECTION_TIMEOUT_MS = 300;
// Stands in the nth column for "inject nothing". Zero can't serve, because request numbers start
// at 0.
constexpr int NO_FAULT = -1;
// Stands in the tail column for "leave the tail as attached". Being negative, it can't collide
// with a 16-bit tail value.
constexpr int KEEP_TAIL = -1;
// Exchanges of a complete connect: status, the factory record in 52 + 12 bytes, Block 1 in 316.
constexpr std::size_t CONNECT_EXCHANGES = 1 + 2 + 316;
// READ_FLASH requests of the information read: the factory record's two, then Block 1's.
constexpr int FIRST_BLOCK1_READ = 2;
// Zero-based like the constant above, so the 316 reads of Block 1 are numbers 2 to 317. Number 317
// is the 4-byte remainder at offset 315 * 52 = 16380.
constexpr int LAST_BLOCK1_READ = FIRST_BLOCK1_READ + 315;

// The request code of each primitive, in the order of Primitive.
constexpr std::uint32_t PRIMITIVE_CODES[] = { CMD_READ_FLASH, CMD_WRITE_FLASH, CMD_ERASE_FLASH };

// Runs one flash primitive on `size` bytes (a read from Block 1, a write of made-up data to
// Block 6) or, for an erase, on `sectors`.
void run_primitive(
    VexaDevice &dev, Primitive primitive, std::size_t size, const std::vector<int> &sectors)
{
    // Of `size` and `sectors` a primitive uses just one, so a caller can pass both without knowing
    // which case it runs.
    switch (primitive) {
    case Primitive::Read:
        dev._read_flash(FLASH_BLOCK1_ADDR, size);
        break;
    case Primitive::Write:
        // Callers erase sector 6 first: a bit already cleared there would make the echo differ and
        // raise an error other than the one under test.
        dev._write_flash(FLASH_BLOCK6_ADDR, pattern(size, 9));
        break;
    case Primitive::Erase:
        dev._erase_flash(sectors);
        break;
    }
}

} // namespace

// QTest calls the private slots as tests, except init(), which it calls before them, and the _data
// slots, which fill the table for the slot they are named after. One object serves the whole run,
// so tests must not pass state to each other through members.
class TstVexaDevice : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so it is in place before the first test and goes away
    // after the last.
    test::TempHome home;

    // Sets just the firmware version and the boot mode; the other fields keep the defaults of
    // DeviceSetup, which is why tests can expect DEFAULT_SERIAL.
    static emu::DeviceSetup setup_with(std::optional<std::string> version, int boot_mode)
    {
        emu::DeviceSetup setup;
        setup.firmware_version = std::move(version);
        setup.boot_mode = boot_mode;
        return setup;
    }

private slots:
    // QTest runs this before each test and again before each data row. Without it an attached
    // device would still be there for connectWithoutDevice, and a failing enumeration would carry
    // over into later tests.
    void init() { emu::reset(); }

    // ---- connecting ------------------------------------------------------------------------

    void connectReadsStatusSerialVersionAndBlock1()
    {
        // The boot mode and version are chosen here so that the values read back below can be
        // traced to this device.
        const auto device = emu::attach(setup_with("5.5.24", 4));
        test::LogCapture log;
        VexaDevice dev; // the default reply time-out
        QVERIFY(dev.try_connect());

        QVERIFY(dev.is_open());
        QCOMPARE(device->open_handles(), 1);
        QCOMPARE(dev.serial(), DEFAULT_SERIAL);
        QCOMPARE(dev.version(), QStringLiteral("5.5.24"));
        QCOMPARE(dev.get_pc_enum_type(), 4);
        // Compares the cached copy with the emulator's memory byte for byte, so a chunk stored at
        // the wrong place would show even if version and boot mode came out right.
        QCOMPARE(dev._block1_data, device->read(FLASH_BLOCK1_ADDR, BLOCK1_SIZE));

        const auto exchanges = device->exchanges();
        // 319 in all. The exact count matters, since the fault tables address requests by number
        // and would hit the wrong one if connect sent an extra read.
        QCOMPARE(exchanges.size(), CONNECT_EXCHANGES);
        QCOMPARE(exchanges[0].code, CMD_GET_SYS_RUN_STATUS);
        QCOMPARE(exchanges[0].addr, 0u);
        QCOMPARE(exchanges[0].len, 0u);
        QCOMPARE(exchanges[1].code, CMD_READ_FLASH);
        QCOMPARE(exchanges[1].addr, FLASH_FACTORY_CONFIG_AREA_ADDR);
        // The factory record is 64 bytes and a request carries at most 52, so it takes two reads,
        // the second starting where the first ended.
        QCOMPARE(exchanges[1].len, 52u);
        QCOMPARE(exchanges[2].addr, FLASH_FACTORY_CONFIG_AREA_ADDR + 52);
        QCOMPARE(exchanges[2].len, 12u);
        // Entries 0 to 2 are the status request and the factory record, so Block 1 starts at entry
        // 3. For the last entry, 318, the offset is 315 * 52 = 16380 and the length min(52, 16384
        // - 16380) = 4.
        for (std::size_t i = 3; i < exchanges.size(); ++i) {
            const std::size_t offset = (i - 3) * DATA_SIZE;
            QCOMPARE(exchanges[i].code, CMD_READ_FLASH);
            QCOMPARE(exchanges[i].addr, FLASH_BLOCK1_ADDR + u32(offset));
            QCOMPARE(exchanges[i].len, u32(std::min(DATA_SIZE, BLOCK1_SIZE - offset)));
        }
        // Pins the remainder to a literal, because the loop derives its expected lengths from the
        // same constants the device code uses.
        QCOMPARE(exchanges.back().len, 4u);
        // A request without payload must still send a zeroed data area, and the time-out applies
        // to the reads after the status request as well.
        for (const emu::Exchange &e : exchanges) {
            QCOMPARE(e.read_timeout_ms, DEFAULT_TIMEOUT_MS);
            QVERIFY(std::all_of(e.data.begin(), e.data.end(), [](auto b) { return b == 0; }));
        }

        const QString path = QString::fromStdString(device->path());
        QVERIFY(log.contains(
            DEVICE_LOG, QtDebugMsg, QStringLiteral("已打开 HID VID=0e3a PID=b373 path=") + path));
        QVERIFY(log.contains(DEVICE_LOG, QtDebugMsg, QStringLiteral("DeviceStatus: 1")));
        QVERIFY(log.contains(DEVICE_LOG, QtDebugMsg, QStringLiteral("序列号: ") + DEFAULT_SERIAL));
        QVERIFY(log.contains(DEVICE_LOG, QtDebugMsg, QStringLiteral("固件版本: 5.5.24")));
        // A clean connect must stay free of warnings; on failure the whole log is printed to show
        // which one appeared.
        QVERIFY2(log.messages(DEVICE_LOG, QtWarningMsg).isEmpty(), qPrintable(log.all_text()));
        QVERIFY(log.messages(DEVICE_LOG, QtCriticalMsg).isEmpty());

        // Closed explicitly, while the object lives on, so that the cached values can be told
        // apart from the handle.
        dev.close();
        QCOMPARE(device->open_handles(), 0);
        QVERIFY(!dev.is_open());
        // The cached values survive closing.
        QCOMPARE(dev.version(), QStringLiteral("5.5.24"));
        QCOMPARE(dev.serial(), DEFAULT_SERIAL);
        QCOMPARE(dev.get_pc_enum_type(), 4);
    }

    // Leftover replies must be drained before try_connect returns, or the next request would read
    // one of them as its own answer.
    void connectFlushesStaleReplies()
    {
        const auto device = emu::attach();
        // The fault is tied to the last request of the connect and queues five extra replies. The
        // log is checked before any further request, so the flush that counts them has to run
        // inside try_connect.
        device->inject({ emu::FaultKind::StaleReplies, CMD_READ_FLASH, LAST_BLOCK1_READ, 5 });
        test::LogCapture log;
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(dev.try_connect());
        QVERIFY2(log.contains(
                     DEVICE_LOG, QtDebugMsg, QStringLiteral("_flush_buffer: 清理了 5 个残留包")),
            qPrintable(log.all_text()));
        // Nothing stale is left to be taken as the answer to the next request.
        QCOMPARE(dev._read_flash(FLASH_BLOCK2_ADDR, 8), device->read(FLASH_BLOCK2_ADDR, 8));
    }

    // Each row gives the device's state, at most one fault, and what connect must leave behind.
    // The meaning of value depends on the kind: a reply code for WrongCode, an address for
    // WrongAddr, a byte count for ShortReply and ShortData. Cells must be streamed in column order
    // and with the exact column type, hence the u suffixes and int() casts.
    void connectOutcome_data()
    {
        QTest::addColumn<bool>("blankFactory");
        QTest::addColumn<int>("tail");
        QTest::addColumn<uint>("statusCode");
        QTest::addColumn<emu::FaultKind>("kind");
        QTest::addColumn<uint>("faultCode");
        QTest::addColumn<int>("nth");
        QTest::addColumn<uint>("value");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("bootMode");
        QTest::addColumn<int>("exchanges");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("message");

        // Held as uint so that the rows can stream them straight into the uint columns.
        const uint status = CMD_GET_SYS_RUN_STATUS;
        const uint read = CMD_READ_FLASH;
        // Fills the kind column of rows whose nth is NO_FAULT; connectOutcome then never injects
        // it.
        const auto none = emu::FaultKind::NoReply;
        const QString v = QStringLiteral("5.6.0");
        const int all = int(CONNECT_EXCHANGES);

        // Nothing is injected here: the device itself answers with 0x58. The refusal is logged as
        // a warning, while the failed exchanges in the next rows are logged as critical. Connect
        // stops after this one exchange.
        QTest::newRow("status code 0x58")
            << false << KEEP_TAIL << 0x58u << none << 0u << NO_FAULT << 0u << false << QString()
            << QString() << 0 << 1 << int(QtWarningMsg)
            << QStringLiteral("GET_SYS_RUN_STATUS 响应码异常: 00000058");
        // The request did reach the device, so it counts as an exchange although no answer came
        // back.
        QTest::newRow("status time-out")
            << false << KEEP_TAIL << status << emu::FaultKind::NoReply << status << 0 << 0u << false
            << QString() << QString() << 0 << 1 << int(QtCriticalMsg)
            << QStringLiteral("GET_SYS_RUN_STATUS 失败: HID read 超时");
        QTest::newRow("status reply short")
            << false << KEEP_TAIL << status << emu::FaultKind::ShortReply << status << 0 << 8u
            << false << QString() << QString() << 0 << 1 << int(QtCriticalMsg)
            << QStringLiteral("GET_SYS_RUN_STATUS 失败: 响应过短: 8 字节");
        // The request never reaches the device, so the expected exchange count is 0 rather than 1.
        QTest::newRow("status write fails")
            << false << KEEP_TAIL << status << emu::FaultKind::WriteError << status << 0 << 0u
            << false << QString() << QString() << 0 << 0 << int(QtCriticalMsg)
            << QStringLiteral("GET_SYS_RUN_STATUS 失败: HID write 失败 code=0x5d ret=-1");
        // A status reply with the right code but zero data bytes is no failure: the status is
        // logged as -1 and the full information read follows.
        QTest::newRow("status without data")
            << false << KEEP_TAIL << status << emu::FaultKind::ShortData << status << 0 << 0u
            << true << DEFAULT_SERIAL << v << 5 << all << int(QtDebugMsg)
            << QStringLiteral("DeviceStatus: -1");
        // An unusable factory record costs the serial number only; connect still succeeds and
        // reads version and boot mode.
        QTest::newRow("factory header FF")
            << true << KEEP_TAIL << status << none << 0u << NO_FAULT << 0u << true << QString() << v
            << 5 << all << int(QtWarningMsg) << QStringLiteral("Factory Config 头部无效: 0xff");
        // The first of the two factory reads fails, so the second is never sent: 319 - 1 = 318
        // exchanges. Block 1 is still read, because the factory record isn't required for a
        // connection.
        QTest::newRow("factory read fails")
            << false << KEEP_TAIL << status << emu::FaultKind::WrongCode << read << 0 << 0x59u
            << true << QString() << v << 5 << all - 1 << int(QtWarningMsg)
            << QStringLiteral("读取工厂配置区失败（不致命）: READ_FLASH 响应码异常: 期望 "
                              "0x00000058, 实收 0x00000059");
        // The first reply brings 40 bytes instead of 52 and the second its full 12, giving 52 of
        // 64. Both requests are sent, as the length is judged on the assembled record.
        QTest::newRow("factory record short")
            << false << KEEP_TAIL << status << emu::FaultKind::ShortData << read << 0 << 40u << true
            << QString() << v << 5 << all << int(QtWarningMsg)
            << QStringLiteral(
                   "读取工厂配置区失败（不致命）: 数据不完整: 期望 64 字节, 实收 52 字节");
        // Here the second reply falls short: 52 + 11 = 63 bytes. One missing byte is enough to
        // reject the record.
        QTest::newRow("factory tail short")
            << false << KEEP_TAIL << status << emu::FaultKind::ShortData << read << 1 << 11u << true
            << QString() << v << 5 << all << int(QtWarningMsg)
            << QStringLiteral(
                   "读取工厂配置区失败（不致命）: 数据不完整: 期望 64 字节, 实收 63 字节");
        // An invalid tail only empties the version. The result stays true and the boot mode, which
        // comes from the same block, is still reported.
        QTest::newRow("Block 1 tail FF FF")
            << false << 0xFFFF << status << none << 0u << NO_FAULT << 0u << true << DEFAULT_SERIAL
            << QString() << 5 << all << int(QtWarningMsg)
            << QStringLiteral("firmware_info.tail 无效: 0xffff（设备可能无固件）");
        // Stored as the bytes AA 55, low byte first. The row makes sure that the byte order of the
        // tail is checked, not just its two byte values.
        QTest::newRow("Block 1 tail reversed")
            << false << 0x55AA << status << none << 0u << NO_FAULT << 0u << true << DEFAULT_SERIAL
            << QString() << 5 << all << int(QtWarningMsg)
            << QStringLiteral("firmware_info.tail 无效: 0x55aa（设备可能无固件）");
        // Block 1 chunk 98 starts at 98 * 52 = 5096 = 0x13E8, hence the expected address
        // 0x80053e8. Reading stops there: three exchanges before Block 1 plus chunks 0 to 98 make
        // 102. Unlike a bad factory record this fails the connect, yet the serial read earlier is
        // kept.
        QTest::newRow("Block 1 wrong address")
            << false << KEEP_TAIL << status << emu::FaultKind::WrongAddr << read
            << FIRST_BLOCK1_READ + 98 << 0x1234u << false << DEFAULT_SERIAL << QString() << 0
            << 3 + 99 << int(QtCriticalMsg)
            << QStringLiteral(
                   "读取 Block 1 失败: READ_FLASH 地址异常: 期望 0x80053e8, 实收 0x1234");
        // One reply brings 7 bytes instead of 52, so 45 are missing: 16384 - 45 = 16339. The
        // remaining chunks are still requested, and the total is checked at the end.
        QTest::newRow("Block 1 short")
            << false << KEEP_TAIL << status << emu::FaultKind::ShortData << read
            << FIRST_BLOCK1_READ + 10 << 7u << false << DEFAULT_SERIAL << QString() << 0 << all
            << int(QtCriticalMsg)
            << QStringLiteral("读取 Block 1 失败: 数据不完整: 期望 16384 字节, 实收 16339 字节");
        // Fails at the last possible moment. Version and boot mode must stay unset although all
        // but 4 bytes of Block 1 had arrived.
        QTest::newRow("Block 1 last reply missing")
            << false << KEEP_TAIL << status << emu::FaultKind::NoReply << read << LAST_BLOCK1_READ
            << 0u << false << DEFAULT_SERIAL << QString() << 0 << all << int(QtCriticalMsg)
            << QStringLiteral("读取 Block 1 失败: HID read 超时");
    }

    // Prepares the device as the row says, connects once and checks result, log, cached values,
    // exchange count and handle.
    void connectOutcome()
    {
        QFETCH(bool, blankFactory);
        QFETCH(int, tail);
        QFETCH(uint, statusCode);
        QFETCH(emu::FaultKind, kind);
        QFETCH(uint, faultCode);
        QFETCH(int, nth);
        QFETCH(uint, value);
        QFETCH(bool, result);
        QFETCH(QString, serial);
        QFETCH(QString, version);
        QFETCH(int, bootMode);
        QFETCH(int, exchanges);
        QFETCH(int, level);
        QFETCH(QString, message);

        emu::DeviceSetup setup = setup_with("5.6.0", 5);
        // An empty serial leaves the factory record blank, so its header reads as 0xff.
        if (blankFactory)
            setup.serial.clear();
        const auto device = emu::attach(setup);
        // The tail is written low byte first: 0x55AA becomes 0xAA, 0x55. This has to happen before
        // the connect, which reads Block 1 only once.
        if (tail != KEEP_TAIL)
            device->load(FLASH_BLOCK1_ADDR + B1_FW_TAIL_OFF,
                { std::uint8_t(tail & 0xFF), std::uint8_t(tail >> 8) });
        // Applied in every row; those that aren't about the status code pass the request's own
        // code, which connect accepts.
        device->set_status_code(statusCode);
        // Rows without a fault carry placeholder values in kind, faultCode and value, so nth alone
        // decides.
        if (nth != NO_FAULT)
            device->inject({ kind, faultCode, nth, value });

        test::LogCapture log;
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QCOMPARE(dev.try_connect(), result);
        // Matches the severity together with the text, since the rows differ in whether a problem
        // is a warning or critical.
        QVERIFY2(log.contains(DEVICE_LOG, QtMsgType(level), message), qPrintable(log.all_text()));
        QCOMPARE(dev.serial(), serial);
        QCOMPARE(dev.version(), version);
        QCOMPARE(dev.get_pc_enum_type(), bootMode);
        QCOMPARE(int(device->exchanges().size()), exchanges);
        // Whatever the result, the opened handle stays open until the caller closes it.
        QCOMPARE(device->open_handles(), 1);
        dev.close();
        QCOMPARE(device->open_handles(), 0);
    }

    // Finding nothing is an ordinary outcome: false, empty values, and neither an exception nor a
    // warning.
    void connectWithoutDevice()
    {
        test::LogCapture log;
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(!dev.try_connect());
        QVERIFY(!dev.is_open());
        QVERIFY(dev.serial().isEmpty());
        QVERIFY(dev.version().isEmpty());
        QCOMPARE(dev.get_pc_enum_type(), 0);
        QCOMPARE(log.messages(DEVICE_LOG, QtWarningMsg), QStringList());
    }

    // Once a device has been opened, a failure in its information read ends the attempt. The
    // second device is neither opened nor sent a request, even though it would answer.
    void onlyTheFirstOpenedDeviceIsTried()
    {
        const auto first = emu::attach();
        const auto second = emu::attach();
        first->inject({ emu::FaultKind::NoReply, CMD_GET_SYS_RUN_STATUS });
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(!dev.try_connect());
        QCOMPARE(first->open_handles(), 1);
        QCOMPARE(second->open_handles(), 0);
        QVERIFY(second->exchanges().empty());
    }

    // In contrast to the test above, a device that can't be opened at all is passed over and the
    // next one is tried.
    void unopenableDeviceIsSkipped()
    {
        const auto locked = emu::attach();
        emu::DeviceSetup setup;
        // A serial different from the default proves which device was connected; the 12 bytes
        // appear as 24 hex digits.
        setup.serial = { 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB };
        const auto usable = emu::attach(setup);
        locked->set_openable(false);

        test::LogCapture log;
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(dev.try_connect());
        QCOMPARE(dev.serial(), QStringLiteral("A0A1A2A3A4A5A6A7A8A9AAAB"));
        QCOMPARE(locked->open_handles(), 0);
        QCOMPARE(usable->open_handles(), 1);
        const QStringList warnings = log.messages(DEVICE_LOG, QtWarningMsg);
        // One warning for the skipped device and none for the usable one, so index 0 below is the
        // right entry.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].startsWith(QStringLiteral("open_path 失败: "))
                && warnings[0].contains(QString::fromStdString(locked->path())),
            qPrintable(warnings[0]));
        QVERIFY(log.contains(DEVICE_LOG, QtDebugMsg,
            QStringLiteral("已打开 HID VID=0e3a PID=b373 path=")
                + QString::fromStdString(usable->path())));

        // Now neither device can be opened. The first object keeps its handle, so a new one is
        // needed to see the search end without a connection.
        usable->set_openable(false);
        VexaDevice none(CONNECTION_TIMEOUT_MS);
        QVERIFY(!none.try_connect());
        QVERIFY(!none.is_open());
    }

    // Errors thrown by the HID layer itself must leave try_connect as HidError instead of becoming
    // a false result.
    void hidLayerErrorsLeaveTryConnect_data()
    {
        QTest::addColumn<bool>("enumerationFails");
        QTest::addColumn<uint>("code");
        QTest::addColumn<int>("nth");
        QTest::addColumn<QString>("error");

        QTest::newRow("enumeration")
            << true << 0u << NO_FAULT << QStringLiteral("emulated enumeration failure");
        QTest::newRow("status read")
            << false << uint(CMD_GET_SYS_RUN_STATUS) << 0 << QStringLiteral("emulated read error");
        // Worth its own row: a wrong reply code at this point is tolerated, but a read error from
        // the HID layer is not.
        QTest::newRow("factory record read")
            << false << uint(CMD_READ_FLASH) << 0 << QStringLiteral("emulated read error");
        QTest::newRow("Block 1 read") << false << uint(CMD_READ_FLASH) << FIRST_BLOCK1_READ + 50
                                      << QStringLiteral("emulated read error");
    }

    void hidLayerErrorsLeaveTryConnect()
    {
        QFETCH(bool, enumerationFails);
        QFETCH(uint, code);
        QFETCH(int, nth);
        QFETCH(QString, error);

        const auto device = emu::attach();
        // Stays in force until init() resets the emulator for the next row.
        emu::set_enumerate_fails(enumerationFails);
        if (nth != NO_FAULT)
            device->inject({ emu::FaultKind::ReadError, code, nth });
        {
            // The inner scope ends the object's life before the handle count is read, without any
            // call to close().
            VexaDevice dev(CONNECTION_TIMEOUT_MS);
            QCOMPARE(error_of<HidError>([&] { dev.try_connect(); }), error);
        }
        QCOMPARE(device->open_handles(), 0); // the destructor closed what was opened
    }

    // A reconnect that fails partway must not mix old and new data: the cached block is replaced
    // only by a complete read.
    void failedReconnectKeepsCachedBlock1()
    {
        const auto device = emu::attach(setup_with("5.6.0", 2));
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(dev.try_connect());
        const Bytes cached = dev._block1_data;
        dev.close();

        // Changes version and boot mode on the device so that the stale cache and the fresh data
        // can be told apart.
        device->load(FLASH_BLOCK1_ADDR + B1_FW_VER_OFF, { 6, 0, 1 });
        device->load(FLASH_BLOCK1_ADDR + B1_PC_ENUM_OFF, { 3 });
        // The first connect already made 318 flash reads, so number 317 can only be met again
        // because counting starts at the injection. It is the last read of the second connect, by
        // which time 315 chunks of changed data have arrived.
        device->inject({ emu::FaultKind::WrongCode, CMD_READ_FLASH, LAST_BLOCK1_READ, 0x5D });
        QVERIFY(!dev.try_connect());
        QCOMPARE(dev.version(), QStringLiteral("5.6.0"));
        QCOMPARE(dev.get_pc_enum_type(), 2);
        QCOMPARE(dev._block1_data, cached);

        // The failed attempt left its handle open. The fault fires once, so the next connect reads
        // the block whole and takes over the new values.
        dev.close();
        QVERIFY(dev.try_connect());
        QCOMPARE(dev.version(), QStringLiteral("6.0.1"));
        QCOMPARE(dev.get_pc_enum_type(), 3);
    }

    // Calls try_connect again without close() in between; the handle of the first connect must not
    // remain open beside the second.
    void reconnectingDoesNotLeakHandles()
    {
        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(dev.try_connect());
        QVERIFY(dev.try_connect());
        QCOMPARE(device->open_handles(), 1);
    }

    // ---- closing ---------------------------------------------------------------------------

    void closingIsBoundToScope()
    {
        // Covers both ways a handle is released without an explicit close(): the device's own
        // destructor, and ClosingScope around a device that lives on.
        const auto device = emu::attach(setup_with("5.6.0", 1));
        {
            VexaDevice dev(CONNECTION_TIMEOUT_MS);
            QVERIFY(dev.try_connect());
            QCOMPARE(device->open_handles(), 1);
        }
        QCOMPARE(device->open_handles(), 0);

        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        // The scope object sits inside the lambda, so it is unwound by the exception before
        // error_of returns the text.
        const QString thrown = error_of<VexaFlashError>([&] {
            ClosingScope scope(dev);
            QCOMPARE(&*scope, &dev);
            // Throws only when the connect worked and exactly one handle is open. If either fails,
            // no "boom" arrives and the comparison below reports it.
            if (scope->try_connect() && device->open_handles() == 1)
                throw VexaFlashError(FailureKind::unexpected, "boom");
        });
        QCOMPARE(thrown, QStringLiteral("boom")); // the error passes on unchanged
        QVERIFY(!dev.is_open());
        QCOMPARE(device->open_handles(), 0);
        QCOMPARE(dev.version(), QStringLiteral("5.6.0"));
        dev.close(); // closing again is harmless
        QCOMPARE(device->open_handles(), 0);
    }

    // ---- flash primitives ------------------------------------------------------------------

    void readFlashInChunks()
    {
        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));

        // An odd start address shows that chunks are counted from the requested address and not
        // aligned to anything. 105 bytes split into 52 + 52 + 1.
        const std::uint32_t addr = FLASH_BLOCK1_ADDR + 3;
        QCOMPARE(dev._read_flash(addr, 105), device->read(addr, 105));
        const auto exchanges = device->exchanges();
        // Just the requests made after connected() are in the log, so the index starts at the
        // first chunk of this read.
        QCOMPARE(exchanges.size(), std::size_t(3));
        const std::uint32_t lens[] = { 52, 52, 1 };
        for (std::size_t i = 0; i < 3; ++i) {
            QCOMPARE(exchanges[i].code, CMD_READ_FLASH);
            QCOMPARE(exchanges[i].addr, addr + u32(52 * i));
            QCOMPARE(exchanges[i].len, lens[i]);
            QCOMPARE(exchanges[i].read_timeout_ms, CONNECTION_TIMEOUT_MS);
        }
    }

    // _read_flash returns the bytes that came and leaves it to the caller to compare the length,
    // as connect does for the factory record and Block 1.
    void readFlashTakesOnlyWhatArrived()
    {
        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        const std::uint32_t addr = FLASH_BLOCK2_ADDR;

        // A reply with fewer bytes than asked shortens the result.
        device->inject({ emu::FaultKind::ShortData, CMD_READ_FLASH, 0, 10 });
        Bytes expected = device->read(addr, 10);
        // The second chunk is still requested at addr + 52, not right after the 10 bytes received.
        // The result is 10 + 8 = 18 bytes with the gap closed up, so positions after a short reply
        // no longer match flash offsets.
        const Bytes rest = device->read(addr + 52, 8);
        expected.insert(expected.end(), rest.begin(), rest.end());
        QCOMPARE(dev._read_flash(addr, 60), expected);

        // A reply that claims more than the chunk contributes only the chunk.
        device->inject({ emu::FaultKind::ShortData, CMD_READ_FLASH, 0, 52 });
        // The reply claims 52 bytes for a request of 8; taking them all would make the result
        // longer than asked.
        QCOMPARE(dev._read_flash(addr, 8), device->read(addr, 8));
    }

    // Zero bytes or an empty sector list return at once, before any request goes out.
    void emptyTransfersMakeNoExchange()
    {
        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        int calls = 0;
        QVERIFY(dev._read_flash(FLASH_BLOCK1_ADDR, 0).empty());
        // Progress isn't reported either, not even the end value 1.0, so a caller can't rely on a
        // final call for empty data.
        dev._write_flash(FLASH_BLOCK6_ADDR, {}, 0.0, 1.0, [&](double) { ++calls; });
        dev._erase_flash({});
        QVERIFY(device->exchanges().empty());
        QCOMPARE(calls, 0);
        QCOMPARE(device->erase_count(), 0);
    }

    void writeFlashSendsChunksAndChecksEchoes()
    {
        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        // Writing can only succeed on erased flash, because each echo is compared with the data
        // sent.
        device->erase_sector(6);

        const Bytes data = pattern(120, 3);
        // 120 bytes split into 52 + 52 + 16, from a start that isn't at the beginning of the
        // sector.
        dev._write_flash(FLASH_BLOCK6_ADDR + 8, data);
        QCOMPARE(device->read(FLASH_BLOCK6_ADDR + 8, data.size()), data);
        const auto exchanges = device->exchanges();
        QCOMPARE(exchanges.size(), std::size_t(3));
        const std::size_t lens[] = { 52, 52, 16 };
        for (std::size_t i = 0; i < 3; ++i) {
            QCOMPARE(exchanges[i].code, CMD_WRITE_FLASH);
            QCOMPARE(exchanges[i].addr, FLASH_BLOCK6_ADDR + 8 + u32(52 * i));
            QCOMPARE(exchanges[i].len, u32(lens[i]));
            QCOMPARE(exchanges[i].read_timeout_ms, CONNECTION_TIMEOUT_MS);
            // The recorded data area has its full size whatever the chunk, so only the first
            // lens[i] bytes are payload.
            const Bytes sent(exchanges[i].data.begin(), exchanges[i].data.begin() + lens[i]);
            QCOMPARE(sent, Bytes(data.begin() + 52 * i, data.begin() + 52 * i + lens[i]));
        }
    }

    // After each acknowledged chunk the report is start + sent / size * (end - start), so a caller
    // can give a write its share of a longer job.
    void writeFlashProgress_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<std::vector<double>>("reports");

        // Chunks of 52 and 14 bytes: the first report is 0.5 + 52 / 66 * 0.15, about 0.618, the
        // second 0.65.
        QTest::newRow("66 bytes from 0.5 to 0.65")
            << 66 << 0.5 << 0.65 << std::vector<double> { 0.5 + 52.0 / 66.0 * 0.15, 0.65 };
        QTest::newRow("two whole chunks") << 104 << 0.0 << 1.0 << std::vector<double> { 0.5, 1.0 };
        QTest::newRow("one chunk") << 10 << 0.2 << 0.3 << std::vector<double> { 0.3 };
        // Chunks of 52, 52 and 46 bytes. None of these limits has an exact binary form, which
        // makes rounding in the sums likely.
        QTest::newRow("three chunks, awkward range")
            << 150 << 0.1 << 0.7
            << std::vector<double> { 0.1 + 52.0 / 150.0 * 0.6, 0.1 + 104.0 / 150.0 * 0.6, 0.7 };
    }

    void writeFlashProgress()
    {
        QFETCH(int, size);
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(std::vector<double>, reports);

        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        device->erase_sector(6);
        std::vector<double> seen;
        dev._write_flash(FLASH_BLOCK6_ADDR, pattern(std::size_t(size), 1), start, end,
            [&](double p) { seen.push_back(p); });
        QCOMPARE(seen.size(), reports.size());
        // Intermediate values are compared with a tolerance, since the order of the floating-point
        // operations may change the last digits.
        for (std::size_t i = 0; i < seen.size(); ++i)
            QVERIFY2(qAbs(seen[i] - reports[i]) < 1e-12,
                qPrintable(QStringLiteral("%1 != %2").arg(seen[i]).arg(reports[i])));
        QCOMPARE(seen.back(), end); // exactly the end of the range
    }

    void writeFlashStopsAtFirstFailure()
    {
        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        device->erase_sector(6);
        // Spoils the echo of the second chunk, which starts at offset 52 = 0x34, the address in
        // the message.
        device->inject({ emu::FaultKind::BadEcho, CMD_WRITE_FLASH, 1 });
        std::vector<double> seen;
        QCOMPARE(error_of<VexaFlashError>([&] {
            dev._write_flash(
                FLASH_BLOCK6_ADDR, pattern(150, 1), 0.0, 1.0, [&](double p) { seen.push_back(p); });
        }),
            QStringLiteral("WRITE_FLASH 数据校验失败 @0x8040034"));
        // One report for the chunk that was confirmed, none for the one that failed: progress is
        // reported after the echo check. The third chunk is never sent, so two exchanges remain.
        QCOMPARE(seen.size(), std::size_t(1));
        QCOMPARE(device->exchanges().size(), std::size_t(2));
    }

    // No fault is injected here; the mismatch comes from the flash itself.
    void writeOverUnerasedFlashFailsTheEcho()
    {
        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        device->erase_sector(6);
        // Programming can clear bits but not set them, so this byte stays 0x00 where 0xA5 is
        // written. Offset 60 lies in the second chunk, bytes 52 to 103, and the error therefore
        // names 0x8040034.
        device->load(FLASH_BLOCK6_ADDR + 60, { 0x00 });
        QCOMPARE(error_of<VexaFlashError>(
                     [&] { dev._write_flash(FLASH_BLOCK6_ADDR, Bytes(104, 0xA5)); }),
            QStringLiteral("WRITE_FLASH 数据校验失败 @0x8040034"));
    }

    void eraseSendsOneCommand()
    {
        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        // Leaves something other than 0xFF in sector 6, so that the erase can be seen to have
        // happened.
        device->load(FLASH_BLOCK6_ADDR + 100, { 1, 2, 3 });
        test::LogCapture log;

        // Given out of order on purpose: the list must be sent as passed, neither sorted nor split
        // into one command per sector.
        dev._erase_flash({ 7, 6 });
        const auto exchanges = device->exchanges();
        QCOMPARE(exchanges.size(), std::size_t(1));
        QCOMPARE(exchanges[0].code, CMD_ERASE_FLASH);
        QCOMPARE(exchanges[0].addr, 0u);
        // For an erase the length field holds the number of sectors and the data area their
        // numbers, one byte each, padded with zeros. The address is unused and sent as 0.
        QCOMPARE(exchanges[0].len, 2u);
        Bytes expected(DATA_SIZE, 0);
        expected[0] = 7;
        expected[1] = 6;
        QCOMPARE(exchanges[0].data, expected);
        // Erasing has its own time-out; the one given to the constructor doesn't apply.
        QCOMPARE(exchanges[0].read_timeout_ms, ERASE_TIMEOUT_MS);
        // One count for two sectors, so it is the commands that are counted.
        QCOMPARE(device->erase_count(), 1);
        QCOMPARE(device->read(FLASH_BLOCK6_ADDR + 100, 3), Bytes(3, 0xFF));
        QVERIFY(log.contains(DEVICE_LOG, QtDebugMsg, QStringLiteral("擦除扇区完成: [7, 6]")));
    }

    // Arguments that don't fit the request format must be refused with std::invalid_argument
    // before anything is sent, rather than cut down to fit.
    void badArgumentsMakeNoExchange_data()
    {
        QTest::addColumn<Primitive>("primitive");
        QTest::addColumn<std::vector<int>>("sectors");
        QTest::addColumn<uint>("addr");
        QTest::addColumn<int>("size");

        std::vector<int> many(53, 6);
        // A request has 52 data bytes and each sector takes one, so 53 is the first count that
        // doesn't fit.
        QTest::newRow("53 sectors") << Primitive::Erase << many << 0u << 0;
        QTest::newRow("negative sector")
            << Primitive::Erase << std::vector<int> { 6, -1 } << 0u << 0;
        // 256 would become sector 0 if it were cut to one byte.
        QTest::newRow("sector beyond a byte")
            << Primitive::Erase << std::vector<int> { 256 } << 0u << 0;
        // 0xFFFFFFF0 leaves 16 bytes up to 2^32, so the 17th would wrap round to address 0.
        QTest::newRow("read past 32 bits")
            << Primitive::Read << std::vector<int> {} << 0xFFFFFFF0u << 17;
        QTest::newRow("write past 32 bits")
            << Primitive::Write << std::vector<int> {} << 0xFFFFFFFFu << 2;
    }

    void badArgumentsMakeNoExchange()
    {
        QFETCH(Primitive, primitive);
        QFETCH(std::vector<int>, sectors);
        QFETCH(uint, addr);
        QFETCH(int, size);

        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        // run_primitive can't serve here, because its addresses are fixed and these rows need
        // their own.
        const QString error = error_of<std::invalid_argument>([&] {
            switch (primitive) {
            case Primitive::Read:
                dev._read_flash(addr, std::size_t(size));
                break;
            case Primitive::Write:
                dev._write_flash(addr, Bytes(std::size_t(size), 0));
                break;
            case Primitive::Erase:
                dev._erase_flash(sectors);
                break;
            }
        });
        // error_of returns NO_ERROR when nothing was thrown. The wording of the exception is left
        // open; only its type is fixed.
        QVERIFY(error != NO_ERROR);
        QVERIFY(device->exchanges().empty());
    }

    // Reads and writes run on 150 bytes, that is chunks of 52, 52 and 46 at offsets 0, 0x34 and
    // 0x68, so nth also decides the address in the message. An erase is a single exchange and its
    // nth is always 0.
    void primitiveErrorText_data()
    {
        QTest::addColumn<Primitive>("primitive");
        QTest::addColumn<emu::FaultKind>("kind");
        QTest::addColumn<int>("nth");
        QTest::addColumn<uint>("value");
        QTest::addColumn<QString>("error");

        using K = emu::FaultKind;
        QTest::newRow("read: write fails") << Primitive::Read << K::WriteError << 1 << 0u
                                           << QStringLiteral("HID write 失败 code=0x56 ret=-1");
        QTest::newRow("write: write fails") << Primitive::Write << K::WriteError << 1 << 0u
                                            << QStringLiteral("HID write 失败 code=0x57 ret=-1");
        QTest::newRow("erase: write fails") << Primitive::Erase << K::WriteError << 0 << 0u
                                            << QStringLiteral("HID write 失败 code=0x55 ret=-1");
        QTest::newRow("read: no reply")
            << Primitive::Read << K::NoReply << 1 << 0u << QStringLiteral("HID read 超时");
        QTest::newRow("write: no reply")
            << Primitive::Write << K::NoReply << 2 << 0u << QStringLiteral("HID read 超时");
        QTest::newRow("erase: no reply")
            << Primitive::Erase << K::NoReply << 0 << 0u << QStringLiteral("HID read 超时");
        // 11 bytes is still too short to be taken as a reply, while the 20-byte one further down
        // gets as far as the echo check.
        QTest::newRow("read: 11-byte reply")
            << Primitive::Read << K::ShortReply << 0 << 11u << QStringLiteral("响应过短: 11 字节");
        QTest::newRow("write: 3-byte reply")
            << Primitive::Write << K::ShortReply << 1 << 3u << QStringLiteral("响应过短: 3 字节");
        QTest::newRow("erase: 11-byte reply")
            << Primitive::Erase << K::ShortReply << 0 << 11u << QStringLiteral("响应过短: 11 字节");
        QTest::newRow("read: wrong code")
            << Primitive::Read << K::WrongCode << 1 << 0x59u
            << QStringLiteral("READ_FLASH 响应码异常: 期望 0x00000058, 实收 0x00000059");
        QTest::newRow("read: wrong address")
            << Primitive::Read << K::WrongAddr << 1 << 0x08004000u
            << QStringLiteral("READ_FLASH 地址异常: 期望 0x8004034, 实收 0x8004000");
        QTest::newRow("write: wrong code")
            << Primitive::Write << K::WrongCode << 0 << 0xABCDEFu
            << QStringLiteral("WRITE_FLASH ACK 码异常: 期望 0x00000058, 实收 0x00abcdef");
        QTest::newRow("write: wrong address")
            << Primitive::Write << K::WrongAddr << 2 << 0u
            << QStringLiteral("WRITE_FLASH ACK 地址异常: 期望 0x8040068, 实收 0x0");
        QTest::newRow("write: bad echo") << Primitive::Write << K::BadEcho << 1 << 0u
                                         << QStringLiteral("WRITE_FLASH 数据校验失败 @0x8040034");
        // The report is long enough to carry code and address, but not the 52 bytes written. A
        // truncated echo counts as a mismatch and not as a short reply.
        QTest::newRow("write: echo cut by a short report")
            << Primitive::Write << K::ShortReply << 0 << 20u
            << QStringLiteral("WRITE_FLASH 数据校验失败 @0x8040000");
        // The last chunk has 46 bytes and 10 come back. Even if those match, an incomplete echo
        // must fail.
        QTest::newRow("write: echo shorter than the chunk")
            << Primitive::Write << K::ShortData << 2 << 10u
            << QStringLiteral("WRITE_FLASH 数据校验失败 @0x8040068");
        // Erase is acknowledged with 0x59, reads and writes with 0x58. Each code is wrong for the
        // other group, as the "read: wrong code" row shows from the other side.
        QTest::newRow("erase: data code")
            << Primitive::Erase << K::WrongCode << 0 << 0x58u
            << QStringLiteral("ERASE_FLASH 响应码异常: 期望 0x00000059, 实收 0x00000058");
        QTest::newRow("erase: zero code")
            << Primitive::Erase << K::WrongCode << 0 << 0u
            << QStringLiteral("ERASE_FLASH 响应码异常: 期望 0x00000059, 实收 0x00000000");
    }

    void primitiveErrorText()
    {
        QFETCH(Primitive, primitive);
        QFETCH(emu::FaultKind, kind);
        QFETCH(int, nth);
        QFETCH(uint, value);
        QFETCH(QString, error);

        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        // Gives the writes clean flash, so the chunks before the injected fault pass their echo
        // check.
        device->erase_sector(6);
        // PRIMITIVE_CODES is indexed by the enum value, so the two lists must keep the same order.
        device->inject({ kind, PRIMITIVE_CODES[int(primitive)], nth, value });
        QCOMPARE(error_of<VexaFlashError>([&] {
            run_primitive(dev, primitive, 150, { 6, 7 });
        }),
            error);
    }

    void hidLayerErrorInPrimitives_data()
    {
        QTest::addColumn<Primitive>("primitive");
        QTest::newRow("read") << Primitive::Read;
        QTest::newRow("write") << Primitive::Write;
        QTest::newRow("erase") << Primitive::Erase;
    }

    // A failure in the HID layer has to reach callers as HidError, distinct from the protocol
    // errors raised as VexaFlashError.
    void hidLayerErrorInPrimitives()
    {
        QFETCH(Primitive, primitive);

        const auto device = emu::attach();
        VexaDevice dev(CONNECTION_TIMEOUT_MS);
        QVERIFY(connected(dev, device));
        device->erase_sector(6);
        device->inject({ emu::FaultKind::ReadError, PRIMITIVE_CODES[int(primitive)], 0 });
        // Set if the error arrives as VexaFlashError, either because a primitive converted it or
        // because HidError could be caught as one. Callers that handle the two separately depend
        // on this.
        bool flash_error = false;
        const QString error = error_of<HidError>([&] {
            try {
                // Ten bytes fit in one chunk, so request 0 exists for all three primitives.
                run_primitive(dev, primitive, 10, { 6 });
            } catch (const VexaFlashError &) {
                flash_error = true;
            }
        });
        QVERIFY(!flash_error);
        QCOMPARE(error, QStringLiteral("emulated read error"));
    }

    // ---- versions --------------------------------------------------------------------------

    void verTuple_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::vector<long long>>("tuple");

        using V = std::vector<long long>;
        // The result for any text that can't be parsed: one bad field among the first three
        // discards the others too.
        const V zero { 0, 0, 0 };
        QTest::newRow("leading v") << QStringLiteral("v5.6.0") << V { 5, 6, 0 };
        QTest::newRow("blank on each side") << QStringLiteral(" 5.6.0 ") << V { 5, 6, 0 };
        QTest::newRow("tab and newline") << QStringLiteral("\t5.6.0\n") << V { 5, 6, 0 };
        QTest::newRow("every leading v") << QStringLiteral("vv5.6.0") << V { 5, 6, 0 };
        QTest::newRow("two fields") << QStringLiteral("5.6") << V { 5, 6 };
        QTest::newRow("one field") << QStringLiteral("7") << V { 7 };
        // Parsing stops after three fields, so neither the value nor the form of a fourth matters,
        // as the next row confirms.
        QTest::newRow("fourth field ignored") << QStringLiteral("5.6.0.9") << V { 5, 6, 0 };
        QTest::newRow("fourth field not examined") << QStringLiteral("5.6.0.x") << V { 5, 6, 0 };
        // Blanks around a field and a single sign are accepted, so a negative field is possible.
        QTest::newRow("blanks and signs in fields")
            << QStringLiteral("5. +6 .-1 ") << V { 5, 6, -1 };
        // Fields are decimal despite the leading zero: 010 gives 10, not the octal 8.
        QTest::newRow("leading zeros") << QStringLiteral("05.06.010") << V { 5, 6, 10 };
        QTest::newRow("letter field") << QStringLiteral("5.x.0") << zero;
        QTest::newRow("empty field") << QStringLiteral("5..0") << zero;
        // An empty and a null QString are different values in Qt, so both are tried; they must
        // give the same result.
        QTest::newRow("empty text") << QString(QLatin1String("")) << zero;
        QTest::newRow("no text") << QString() << zero;
        QTest::newRow("only v") << QStringLiteral("v") << zero;
        QTest::newRow("capital V") << QStringLiteral("V5.6.0") << zero;
        // Only the v is stripped from the front; the blank then belongs to the first field, where
        // it is allowed.
        QTest::newRow("v after blank") << QStringLiteral("v 5.6.0") << V { 5, 6, 0 };
        QTest::newRow("suffix on third field") << QStringLiteral("5.6.0-beta") << zero;
        QTest::newRow("blank inside a field") << QStringLiteral("5 1.6.0") << zero;
        QTest::newRow("sign alone") << QStringLiteral("5.+.0") << zero;
        QTest::newRow("two signs") << QStringLiteral("+-5.0.0") << zero;
        QTest::newRow("too large") << QStringLiteral("99999999999999999999.1.1") << zero;
        // 2^64 + 1: a parser that multiplies before it checks wraps this round to 1.
        QTest::newRow("wraps 64 bits") << QStringLiteral("18446744073709551617.0.0") << zero;
        // 2^63 - 1, the top of a signed 64-bit field. The next row adds one and must be rejected
        // instead of turning negative.
        QTest::newRow("largest") << QStringLiteral("9223372036854775807.0.0")
                                 << V { 9223372036854775807LL, 0, 0 };
        QTest::newRow("one past the largest") << QStringLiteral("9223372036854775808.0.0") << zero;
    }

    void verTuple()
    {
        QFETCH(QString, text);
        QFETCH(std::vector<long long>, tuple);
        QCOMPARE(VexaDevice::_ver_tuple(text), tuple);
    }

    // Versions are compared field by field as numbers, using the tuples tested above. Plain string
    // literals work in these QString columns because QTest converts them while streaming.
    void verGe_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("threshold");
        QTest::addColumn<bool>("ge");

        // 24 is greater than 3 as a number, whereas a text comparison would stop at '2' < '3' and
        // give the opposite answer.
        QTest::newRow("numeric, not textual") << "5.5.24"
                                              << "5.5.3" << true;
        // Missing fields aren't filled with zeros: {5, 5} is a prefix of {5, 5, 0} and so counts
        // as smaller.
        QTest::newRow("shorter prefix is smaller") << "5.5"
                                                   << "5.5.0" << false;
        QTest::newRow("longer is larger") << "5.5.0"
                                          << "5.5" << true;
        QTest::newRow("empty text") << ""
                                    << "5.5.24" << false;
        QTest::newRow("equal") << "5.5.24"
                               << "5.5.24" << true;
        QTest::newRow("leading v") << "v5.6.0" << QString(BOOT_MODE_MIN_VER) << true;
        QTest::newRow("below the threshold") << "5.5.23" << QString(BOOT_MODE_MIN_VER) << false;
        QTest::newRow("minor decides") << "5.10.0"
                                       << "5.9.99" << true;
        QTest::newRow("major decides") << "4.99.99" << QString(V2_FIRMWARE_VER) << false;
        // Unparsable text becomes {0, 0, 0}: below any real version, but still equal to a
        // threshold of 0.0.0.
        QTest::newRow("unparsable equals 0.0.0") << "junk"
                                                 << "0.0.0" << true;
        QTest::newRow("no text") << QString() << "0.0.1" << false;
    }

    void verGe()
    {
        QFETCH(QString, version);
        QFETCH(QString, threshold);
        QFETCH(bool, ge);
        QCOMPARE(VexaDevice::_ver_ge(version, threshold), ge);
    }
};

// Supplies main() with a QCoreApplication, so the tests run without a display. The moc output is
// included after it because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstVexaDevice)
#include "tst_vexa_device.moc"
