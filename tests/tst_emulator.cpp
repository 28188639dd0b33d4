// Self-test of the device emulator, driven only through the hidapi C functions it implements.

#include "emulator/byte_order.h"
#include "emulator/emulator.h"
#include "support/device_fixture.h"

#include <cerrno>
#include <cstring>
#include <QElapsedTimer>
#include <QString>
#include <QTest>

#include <hidapi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

using namespace vexa::emu;
using namespace vexa::test;
using namespace std::chrono_literals;

// Drives an emulated HID flash device through hidapi calls and checks replies, flash contents and
// the exchange log against what the protocol should give. A device test attaches a device, opens
// its path in a Handle, and talks to it with send, receive or exchange, while the Device object
// lets it look at the flash directly, behind the protocol. Time-outs, latency, erase time and
// logging are settings of the whole emulator, so init() resets them before each test. A fault or
// setting must be in place before the request it is meant to affect.
Q_DECLARE_METATYPE(vexa::emu::FaultKind)

namespace {

constexpr std::uint16_t VENDOR = 0x0E3A;
constexpr std::uint16_t PRODUCT = 0xB373;
// hidapi wants the report number in front of the report, so a packet written is one byte longer
// than a report read back: 1 + 64.
constexpr int PACKET = 65;
constexpr int REPORT = 64;
constexpr std::uint32_t SPARE = 0x08080000; // inside Block 6, past any test image
constexpr int SHORT_MS = 1000;

// A null message becomes an empty string, so the tests can check isEmpty() without a separate null
// check.
QString text(const wchar_t *w)
{
    return w ? QString::fromWCharArray(w) : QString();
}

// An open handle, closed when it goes out of scope.
class Handle
{
public:
    // A failed open is not reported here: the handle stays null, and a test that expects a refusal
    // checks get().
    explicit Handle(const std::string &path)
        : _dev(hid_open_path(path.c_str()))
    { }
    ~Handle()
    {
        if (_dev)
            hid_close(_dev);
    }
    // A copy would close the same hid_device a second time.
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    hid_device *get() const { return _dev; }

private:
    hid_device *_dev;
};

// The result of one read. code, addr, len and data are filled only when at least the 12 header
// bytes arrived; otherwise they keep zero or empty, so check n before trusting a code of 0, which
// a refused command also returns.
struct Reply
{
    int n = 0;
    Bytes raw;
    std::uint32_t code = 0, addr = 0, len = 0;
    Bytes data; // the 52 payload bytes when the report is complete
};

// Builds the packet by hand: byte 0 stays 0 as the report number, then code at 1, address at 5 and
// length at 9, all little-endian, with data from 13. len is sent as given and not derived from
// data, because for an erase it counts sectors. Returns hid_write's result, PACKET on success.
int send(hid_device *dev, std::uint32_t code, std::uint32_t addr, std::uint32_t len,
    const Bytes &data = {})
{
    std::array<unsigned char, PACKET> p {};
    put_le32(p, 1, code);
    put_le32(p, 5, addr);
    put_le32(p, 9, len);
    // Data beyond CHUNK is dropped without notice. After the 13 leading bytes a packet has room
    // for 65 - 13 = 52, and what data does not fill stays zero.
    std::copy_n(data.begin(), std::min(data.size(), CHUNK), p.begin() + 13);
    return hid_write(dev, p.data(), p.size());
}

Reply receive(hid_device *dev, int timeout_ms = SHORT_MS)
{
    Reply r;
    r.raw.assign(REPORT, 0);
    r.n = hid_read_timeout(dev, r.raw.data(), r.raw.size(), timeout_ms);
    // An error gives -1, which is clamped to 0 here, so raw is empty then. Otherwise raw shrinks
    // to exactly the bytes received.
    r.raw.resize(static_cast<std::size_t>(std::max(r.n, 0)));
    // A reply has no report number, so its fields sit one byte earlier than in a request: 0, 4, 8,
    // and data from 12. An 11-byte reply is left undecoded.
    if (r.n >= 12) {
        r.code = get_le32(r.raw, 0);
        r.addr = get_le32(r.raw, 4);
        r.len = get_le32(r.raw, 8);
        r.data.assign(r.raw.begin() + 12, r.raw.end());
    }
    return r;
}

// One request and its reply. A failed write returns an empty Reply with n = 0, which looks just
// like a time-out; tests that must tell the two apart call send and receive themselves.
Reply exchange(hid_device *dev, std::uint32_t code, std::uint32_t addr, std::uint32_t len,
    const Bytes &data = {}, int timeout_ms = SHORT_MS)
{
    if (send(dev, code, addr, len, data) != PACKET)
        return {};
    return receive(dev, timeout_ms);
}

Bytes first(const Bytes &b, std::size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

// Collects the paths in list order. The ids are compared again so that a wildcard query (0, 0)
// yields only emulated devices, and the paths are copied into strings before the list that owns
// them is freed.
std::vector<std::string> enumerated(unsigned short vid = VENDOR, unsigned short pid = PRODUCT)
{
    std::vector<std::string> paths;
    hid_device_info *list = hid_enumerate(vid, pid);
    for (auto *i = list; i; i = i->next) {
        if (i->vendor_id == VENDOR && i->product_id == PRODUCT)
            paths.push_back(i->path);
    }
    hid_free_enumeration(list);
    return paths;
}

} // namespace

class TstEmulator : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and also before each data row, so no attached
    // device, fault or timing carries over to the next row.
    void init() { reset(); }
    void cleanupTestCase() { reset(); }

    void sectorMap_data();
    void sectorMap();
    void initialContents();
    void programOnlyClearsBits();
    void eraseRejectsInvalidSector();
    void readReplies();
    void statusAndUnknownCodes();
    void enumerationAndOpening();
    void detachFailsOpenHandles();
    void everyHandleGetsTheReply();
    void faults_data();
    void faults();
    void faultWithoutCodeCountsEveryRequest();
    void readbackDiffPersists();
    void fastTimeoutsRecordTheWait();
    void exchangeLogCanBeOff();
    void linkStatistics();
    void realTimeoutsAndEraseTime();
    void concurrentDevices();
};

void TstEmulator::sectorMap_data()
{
    QTest::addColumn<std::uint32_t>("addr");
    QTest::addColumn<int>("sector");
    QTest::addColumn<std::uint32_t>("start");
    QTest::addColumn<int>("size");
    QTest::newRow("base") << 0x08000000u << 0 << 0x08000000u << 16384;
    QTest::newRow("factory record") << 0x08003FC0u << 0 << 0x08000000u << 16384;
    QTest::newRow("block 1") << 0x08004000u << 1 << 0x08004000u << 16384;
    // Sector 3 starts at 0x0800C000 and is 0x4000 bytes long, so 0x0800FFFF is its last byte and
    // the next address already belongs to the larger sector 4.
    QTest::newRow("sector 3 end") << 0x0800FFFFu << 3 << 0x0800C000u << 16384;
    QTest::newRow("block 4") << 0x08010000u << 4 << 0x08010000u << 65536;
    QTest::newRow("block 5") << 0x08020000u << 5 << 0x08020000u << 131072;
    QTest::newRow("block 6") << 0x08040000u << 6 << 0x08040000u << 131072;
    QTest::newRow("last byte") << 0x080FFFFFu << 11 << 0x080E0000u << 131072;
    QTest::newRow("past the end") << 0x08100000u << -1 << 0u << 0;
    QTest::newRow("below the base") << 0x07FFFFFFu << -1 << 0u << 0;
}

void TstEmulator::sectorMap()
{
    QFETCH(std::uint32_t, addr);
    QFETCH(int, sector);
    QCOMPARE(sector_of(addr), sector);
    // Rows with sector -1 carry zeros for start and size only to fill the columns; they are not
    // compared.
    if (sector >= 0) {
        QFETCH(std::uint32_t, start);
        QFETCH(int, size);
        QCOMPARE(sector_start(sector), start);
        QCOMPARE(sector_size(sector), static_cast<std::size_t>(size));
    }
}

// Checks what attach() puts into the flash for a given setup, then for a setup with the optional
// parts left out, and last the exceptions for bad input.
void TstEmulator::initialContents()
{
    DeviceSetup setup;
    setup.firmware_version = "5.5.24";
    setup.boot_mode = 3;
    setup.image = Bytes(100000, 0x3C);
    const auto dev = attach(setup);

    const Bytes b1 = dev->read(BLOCK1_ADDR, BLOCK1_BYTES);
    QCOMPARE(b1, make_block1(setup));
    QCOMPARE(b1[0], std::uint8_t { 0x55 });
    // The version text "5.5.24" is stored as the three numbers 5, 5 and 24, right after the 0x55
    // marker byte.
    QCOMPARE(first(Bytes(b1.begin() + 1, b1.end()), 3), (Bytes { 5, 5, 24 }));
    // Little-endian words: the address of the image at offset 4 and its length, here 100000, at
    // offset 8.
    QCOMPARE(get_le32(b1, 4), 0x08040000u);
    QCOMPARE(get_le32(b1, 8), 100000u);
    QCOMPARE(b1[64], std::uint8_t { 0x55 });
    QCOMPARE(b1[65], std::uint8_t { 0xAA });
    QCOMPARE(b1[130], std::uint8_t { 3 });
    QCOMPARE(b1[16157], std::uint8_t { 0x55 });
    QCOMPARE(b1[16382], std::uint8_t { 0xAA });
    QCOMPARE(b1[16383], std::uint8_t { 0xAA });

    const Bytes fc = dev->read(FACTORY_ADDR, 13);
    QCOMPARE(fc, (Bytes { 0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }));
    // The image fills offsets 0 to 99999, so a read from 99998 shows its last two bytes, the
    // trailer 0x55 0xAA, and then erased flash.
    QCOMPARE(dev->read(BLOCK6_ADDR + 99998, 5), (Bytes { 0x3C, 0x3C, 0x55, 0xAA, 0xFF }));
    // User data is filled, and the same on every device built from the same setup.
    QVERIFY(dev->read(0x08008000, 64) != Bytes(64, 0xFF));
    QCOMPARE(attach(setup)->read(0x08000000, 1024 * 1024), dev->read(0x08000000, 1024 * 1024));

    // Without a version, a serial and user data the matching areas must stay erased, which reads
    // as 0xFF.
    DeviceSetup bare;
    bare.firmware_version.reset();
    bare.serial.clear();
    bare.fill_user_data = false;
    const auto blank = attach(bare);
    QCOMPARE(blank->read(BLOCK1_ADDR + 64, 2), (Bytes { 0xFF, 0xFF }));
    QCOMPARE(blank->read(FACTORY_ADDR, 1), (Bytes { 0xFF }));
    QCOMPARE(blank->read(0x08008000, 64), Bytes(64, 0xFF));

    DeviceSetup bad;
    bad.firmware_version = "5.x.0";
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, make_block1(bad));
    // Two bytes starting at the last flash address would end one past it, and load refuses that
    // instead of cutting the data.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, dev->load(0x080FFFFF, Bytes(2, 0)));
}

void TstEmulator::programOnlyClearsBits()
{
    const auto dev = attach();
    Handle h(dev->path());
    QVERIFY(h.get());
    QCOMPARE(hid_set_nonblocking(h.get(), 0), 0);
    // Taken before the write, because the expected result below depends on what the flash held.
    const Bytes old = dev->read(BLOCK1_ADDR, 4);
    const Bytes pattern { 0xF0, 0x0F, 0xAA, 0x55 };

    // Over old data the chip stores old AND new, and the echo shows what was stored.
    Reply r = exchange(h.get(), CODE_WRITE, BLOCK1_ADDR, 4, pattern);
    QCOMPARE(r.n, REPORT);
    QCOMPARE(r.code, CODE_DATA);
    QCOMPARE(r.addr, BLOCK1_ADDR);
    // Bits can go from 1 to 0 but not back: 0xF0 written over 0x55 leaves 0x50.
    Bytes anded(4);
    for (std::size_t i = 0; i < 4; ++i)
        anded[i] = old[i] & pattern[i];
    QCOMPARE(first(r.data, 4), anded);
    QCOMPARE(dev->read(BLOCK1_ADDR, 4), anded);

    // The bytes on either side of sector 1 are kept to show that the erase stops at the sector's
    // borders.
    const Bytes last_of_0 = dev->read(BLOCK1_ADDR - 1, 1);
    const Bytes first_of_2 = dev->read(0x08008000, 1);
    // For an erase the length is the number of sectors and the data lists them, one byte each; the
    // address is sent as 0. Here one sector is named, sector 1, which holds block 1.
    r = exchange(h.get(), CODE_ERASE, 0, 1, { 1 }, ERASE_WAIT_MS);
    QCOMPARE(r.code, CODE_FINISH);
    QCOMPARE(dev->erase_count(), 1);
    QCOMPARE(dev->read(BLOCK1_ADDR, BLOCK1_BYTES), Bytes(BLOCK1_BYTES, 0xFF));
    QCOMPARE(dev->read(BLOCK1_ADDR - 1, 1), last_of_0);
    QCOMPARE(dev->read(0x08008000, 1), first_of_2);

    // After the erase every bit is 1, so the same pattern that was mangled before is now stored
    // unchanged.
    r = exchange(h.get(), CODE_WRITE, BLOCK1_ADDR, 4, pattern);
    QCOMPARE(first(r.data, 4), pattern);

    // The log keeps requests in order, with the data padded to CHUNK bytes and the time-out of the
    // read that followed each one.
    const auto log = dev->exchanges();
    QCOMPARE(log.size(), std::size_t { 3 });
    QCOMPARE(log[1].code, CODE_ERASE);
    QCOMPARE(log[1].len, 1u);
    QCOMPARE(log[1].data.size(), CHUNK);
    QCOMPARE(log[1].data[0], std::uint8_t { 1 });
    QCOMPARE(log[1].read_timeout_ms, ERASE_WAIT_MS);
    QCOMPARE(log[2].addr, BLOCK1_ADDR);
    QCOMPARE(first(log[2].data, 4), pattern);
    QCOMPARE(log[2].read_timeout_ms, SHORT_MS);
}

void TstEmulator::eraseRejectsInvalidSector()
{
    const auto dev = attach();
    Handle h(dev->path());
    const Bytes b1 = dev->read(BLOCK1_ADDR, BLOCK1_BYTES);
    // Sector 12 does not exist: the whole command is refused and nothing is erased.
    const Reply r = exchange(h.get(), CODE_ERASE, 0, 2, { 1, 12 }, ERASE_WAIT_MS);
    // A refusal is still a full report, only with code 0, so the host does not run into its
    // time-out. The request is logged too.
    QCOMPARE(r.n, REPORT);
    QCOMPARE(r.code, 0u);
    QCOMPARE(dev->read(BLOCK1_ADDR, BLOCK1_BYTES), b1);
    QCOMPARE(dev->erase_count(), 0);
    QCOMPARE(dev->exchanges().size(), std::size_t { 1 });
}

void TstEmulator::readReplies()
{
    const auto dev = attach();
    Handle h(dev->path());
    Reply r = exchange(h.get(), CODE_READ, BLOCK1_ADDR, 52);
    QCOMPARE(r.code, CODE_DATA);
    QCOMPARE(r.addr, BLOCK1_ADDR);
    QCOMPARE(r.len, 52u);
    QCOMPARE(r.data, dev->read(BLOCK1_ADDR, 52));

    // Bytes outside the flash read as erased.
    dev->load(0x080FFFFC, { 1, 2, 3, 4 });
    // Four of these eight bytes lie past the last flash address; the reply still reports the full
    // length of 8.
    r = exchange(h.get(), CODE_READ, 0x080FFFFC, 8);
    QCOMPARE(r.len, 8u);
    QCOMPARE(first(r.data, 8), (Bytes { 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF }));
    dev->load(0x08000000, { 5, 6 });
    r = exchange(h.get(), CODE_READ, 0x07FFFFFE, 4);
    QCOMPARE(first(r.data, 4), (Bytes { 0xFF, 0xFF, 5, 6 }));

    // A report holds at most 52 data bytes; a short buffer gets the start of the report.
    r = exchange(h.get(), CODE_READ, BLOCK1_ADDR, 60);
    QCOMPARE(r.len, 52u);
    // Sent on its own because receive() offers a full 64-byte buffer, and the point here is a
    // buffer of 8.
    QCOMPARE(send(h.get(), CODE_READ, BLOCK1_ADDR, 4), PACKET);
    unsigned char small[8] {};
    QCOMPARE(hid_read_timeout(h.get(), small, sizeof small, SHORT_MS), 8);
    // The code is little-endian, so the first byte of the report is its low byte.
    QCOMPARE(small[0], static_cast<unsigned char>(CODE_DATA));
}

void TstEmulator::statusAndUnknownCodes()
{
    const auto dev = attach();
    Handle h(dev->path());
    Reply r = exchange(h.get(), CODE_STATUS, 0, 0);
    QCOMPARE(r.code, CODE_STATUS);
    QCOMPARE(r.data[0], std::uint8_t { 1 });

    // Changes only the code that status queries are answered with, which lets a test play a device
    // that answers them differently.
    dev->set_status_code(CODE_DATA);
    QCOMPARE(exchange(h.get(), CODE_STATUS, 0, 0).code, CODE_DATA);

    r = exchange(h.get(), 0x60, 0, 0);
    QCOMPARE(r.n, REPORT);
    QCOMPARE(r.code, 0u);

    // A numbered report is not what this device takes.
    unsigned char numbered[PACKET] { 1 };
    QCOMPARE(hid_write(h.get(), numbered, sizeof numbered), -1);
    QVERIFY(!text(hid_error(h.get())).isEmpty());
}

void TstEmulator::enumerationAndOpening()
{
    // Nothing attached: no list, and hidapi's note rather than the failure text.
    QCOMPARE(hid_enumerate(VENDOR, PRODUCT), nullptr);
    QVERIFY(text(hid_error(nullptr)).startsWith("No HID devices"));
    const auto a = attach();
    const auto b = attach();
    const auto c = attach();
    const std::vector<std::string> order { a->path(), b->path(), c->path() };
    // Devices are listed in the order they were attached.
    QCOMPARE(enumerated(), order);
    QCOMPARE(enumerated(0, 0), order);
    // The device ids would pass the filter in enumerated(), so an empty result means that
    // hid_enumerate itself applied the vendor id.
    QVERIFY(enumerated(0x1234, 0).empty());

    // The shared pointer keeps the Device object alive after the detach, so b->path() can still be
    // asked for and tried below.
    detach(b);
    QCOMPARE(enumerated(), (std::vector<std::string> { a->path(), c->path() }));
    QCOMPARE(devices().size(), std::size_t { 2 });
    {
        Handle gone(b->path());
        QVERIFY(!gone.get());
        QVERIFY(!text(hid_error(nullptr)).isEmpty());
        Handle unknown("no-such-path");
        QVERIFY(!unknown.get());
    }

    // Refused as hidraw refuses a node this user may not open: hidapi's text and errno.
    c->set_openable(false);
    // Cleared first, so that an EACCES left over from an earlier call cannot satisfy the check.
    errno = 0;
    // The temporary Handle is null, so its destructor makes no hidapi call that could change errno
    // or the error text before both are compared.
    QVERIFY(!Handle(c->path()).get());
    QCOMPARE(errno, EACCES);
    QCOMPARE(text(hid_error(nullptr)),
        QStringLiteral("Failed to open a device with path '%1': %2")
            .arg(QString::fromStdString(c->path()), QString::fromLocal8Bit(std::strerror(EACCES))));
    c->set_openable(true);
    QVERIFY(Handle(c->path()).get());

    set_enumerate_fails(true);
    QCOMPARE(hid_enumerate(VENDOR, PRODUCT), nullptr);
    QCOMPARE(text(hid_error(nullptr)), QString("emulated enumeration failure"));
    // Also detaches everything: the list is empty afterwards although a and c are still held here.
    reset();
    QVERIFY(enumerated().empty());
    // The returned pointer is dropped, yet the device stays listed, so the emulator keeps its own
    // reference while it is attached.
    attach();
    QCOMPARE(enumerated().size(), std::size_t { 1 }); // reset also cleared the failure
}

void TstEmulator::detachFailsOpenHandles()
{
    // With fast time-outs the read below would return at once and never be waiting when the device
    // goes away.
    set_fast_timeouts(false);
    const auto dev = attach();
    Handle h(dev->path());
    QCOMPARE(dev->open_handles(), 1);

    // A reader waiting for a reply is woken by the detach, not by its time-out.
    QElapsedTimer timer;
    timer.start();
    std::thread unplug([&] {
        std::this_thread::sleep_for(50ms);
        detach(dev);
    });
    unsigned char buf[REPORT];
    const int n = hid_read_timeout(h.get(), buf, sizeof buf, 10000);
    // Joined before any check, because a failing QCOMPARE returns from the function and destroying
    // a running std::thread ends the program.
    unplug.join();
    QCOMPARE(n, -1);
    // The detach comes after about 50 ms and the read would wait 10 s, so anything below 5 s means
    // it was woken.
    QVERIFY(timer.elapsed() < 5000);
    QVERIFY(!text(hid_error(h.get())).isEmpty());
    QCOMPARE(send(h.get(), CODE_STATUS, 0, 0), -1);
    // Detaching does not close handles; the count falls only with hid_close.
    QCOMPARE(dev->open_handles(), 1);
}

// Each open handle has its own queue of replies. A request sent through one handle puts one copy
// into both, so the second read on the other handle finds nothing.
void TstEmulator::everyHandleGetsTheReply()
{
    const auto dev = attach();
    {
        Handle one(dev->path());
        Handle two(dev->path());
        QCOMPARE(dev->open_handles(), 2);
        QCOMPARE(send(one.get(), CODE_STATUS, 0, 0), PACKET);
        QCOMPARE(receive(one.get()).code, CODE_STATUS);
        QCOMPARE(receive(two.get()).code, CODE_STATUS);
        QCOMPARE(receive(two.get()).n, 0);
    }
    QCOMPARE(dev->open_handles(), 0);
}

void TstEmulator::faults_data()
{
    // QTest can hold a FaultKind in a column only because the type is declared as a metatype at
    // the top. Where no full header is received, the reply columns are fillers that faults() does
    // not compare.
    QTest::addColumn<FaultKind>("kind");
    QTest::addColumn<std::uint32_t>("code");
    QTest::addColumn<std::uint32_t>("value");
    QTest::addColumn<int>("written"); // hid_write's result
    QTest::addColumn<int>("received"); // hid_read_timeout's result
    QTest::addColumn<std::uint32_t>("replyCode");
    QTest::addColumn<std::uint32_t>("replyAddr");
    QTest::addColumn<std::uint32_t>("replyLen");
    QTest::addColumn<bool>("inverted"); // first data byte differs from the flash
    QTest::addColumn<int>("stale"); // reports queued after the reply
    QTest::addColumn<bool>("attached");

    const std::uint32_t r = CODE_READ, w = CODE_WRITE, d = CODE_DATA, a = SPARE;
    QTest::newRow("NoReply") << FaultKind::NoReply << r << 0u << PACKET << 0 << d << a << 4u
                             << false << 0 << true;
    QTest::newRow("WrongCode") << FaultKind::WrongCode << r << 0x59u << PACKET << REPORT << 0x59u
                               << a << 4u << false << 0 << true;
    QTest::newRow("WrongAddr") << FaultKind::WrongAddr << r << 0x1234u << PACKET << REPORT << d
                               << 0x1234u << 4u << false << 0 << true;
    // Only the echo is wrong: the flash is expected to hold the bytes as they were sent.
    QTest::newRow("BadEcho") << FaultKind::BadEcho << w << 0u << PACKET << REPORT << d << a << 4u
                             << true << 0 << true;
    // The value is the number of bytes delivered; 11 is one short of the 12-byte header.
    QTest::newRow("ShortReply") << FaultKind::ShortReply << r << 11u << PACKET << 11 << d << a << 4u
                                << false << 0 << true;
    // The value counts the extra copies: the reply itself arrives first, then three identical
    // reports.
    QTest::newRow("StaleReplies") << FaultKind::StaleReplies << r << 3u << PACKET << REPORT << d
                                  << a << 4u << false << 3 << true;
    QTest::newRow("ReadError") << FaultKind::ReadError << r << 0u << PACKET << -1 << d << a << 4u
                               << false << 0 << true;
    // The write fails but the device stays, so the read that follows finds nothing and times out
    // with 0. With Vanish that read fails as well.
    QTest::newRow("WriteError") << FaultKind::WriteError << w << 0u << -1 << 0 << d << a << 4u
                                << false << 0 << true;
    QTest::newRow("Vanish") << FaultKind::Vanish << r << 0u << -1 << -1 << d << a << 4u << false
                            << 0 << false;
    // The value is the length claimed in the reply, 2 instead of the 4 bytes asked for.
    QTest::newRow("ShortData") << FaultKind::ShortData << r << 2u << PACKET << REPORT << d << a
                               << 2u << false << 0 << true;
}

// The fault is armed for the second request of its code; a status query in between does not
// count, the first request is answered normally and the third is normal again (a fault fires
// once).
void TstEmulator::faults()
{
    QFETCH(FaultKind, kind);
    QFETCH(std::uint32_t, code);
    QFETCH(std::uint32_t, value);
    QFETCH(int, written);
    QFETCH(int, received);
    QFETCH(std::uint32_t, replyCode);
    QFETCH(std::uint32_t, replyAddr);
    QFETCH(std::uint32_t, replyLen);
    QFETCH(bool, inverted);
    QFETCH(int, stale);
    QFETCH(bool, attached);

    const auto dev = attach();
    const Bytes bytes { 0x12, 0x34, 0x56, 0x78 };
    // Read rows need the bytes in place beforehand. Write rows program them in normal(), and
    // repeating the same write changes nothing, since x AND x is x.
    if (code == CODE_READ)
        dev->load(SPARE, bytes);
    // The fields are the kind, the request code to match, how many matching requests pass first,
    // the value, and an address used by ReadbackDiff. A count of 1 therefore hits the second
    // request.
    dev->inject({ kind, code, 1, value, 0 });
    Handle h(dev->path());
    // A failing QCOMPARE in here leaves only the lambda, which is why the caller looks at
    // currentTestFailed() before it goes on.
    const auto normal = [&] {
        const Reply rep = exchange(h.get(), code, SPARE, 4, bytes);
        QCOMPARE(rep.n, REPORT);
        QCOMPARE(rep.code, CODE_DATA);
        QCOMPARE(rep.addr, SPARE);
        QCOMPARE(first(rep.data, 4), bytes);
    };
    normal();
    QCOMPARE(exchange(h.get(), CODE_STATUS, 0, 0).code, CODE_STATUS);
    if (QTest::currentTestFailed())
        return;

    // Not exchange(), which would hide the write's result and skip the read after a failed write.
    QCOMPARE(send(h.get(), code, SPARE, 4, bytes), written);
    const Reply rep = receive(h.get());
    QCOMPARE(rep.n, received);
    if (received >= 12) {
        QCOMPARE(rep.code, replyCode);
        QCOMPARE(rep.addr, replyAddr);
        QCOMPARE(rep.len, replyLen);
        QCOMPARE(rep.data[0] != bytes[0], inverted);
        // Only ShortData gets here: after 2 valid bytes the third must be 0, not the 0x56 that is
        // in the flash.
        if (replyLen < 4)
            QCOMPARE(rep.data[replyLen], std::uint8_t { 0 });
    }
    if (received == -1)
        QVERIFY(!text(hid_error(h.get())).isEmpty());
    for (int i = 0; i < stale; ++i)
        QCOMPARE(receive(h.get()).raw, rep.raw);
    // The queue must be empty now: a time-out if the device is still there, an error if it has
    // gone.
    QCOMPARE(receive(h.get()).n, attached ? 0 : -1);
    QCOMPARE(dev->read(SPARE, 4), bytes);

    QCOMPARE(enumerated().size(), std::size_t { attached ? 1u : 0u });
    if (attached)
        normal();
}

void TstEmulator::faultWithoutCodeCountsEveryRequest()
{
    const auto dev = attach();
    // Code 0 matches any request, so the status query uses up the one that may pass and the first
    // read gets code 0x77.
    dev->inject({ FaultKind::WrongCode, 0, 1, 0x77, 0 });
    Handle h(dev->path());
    QCOMPARE(exchange(h.get(), CODE_STATUS, 0, 0).code, CODE_STATUS);
    QCOMPARE(exchange(h.get(), CODE_READ, BLOCK1_ADDR, 4).code, 0x77u);
    QCOMPARE(exchange(h.get(), CODE_READ, BLOCK1_ADDR, 4).code, CODE_DATA);
}

// This fault belongs to an address instead of a request count. Offset 55 is byte 3 of a read that
// starts at 52, and it comes back inverted in both rounds, until clear_faults().
void TstEmulator::readbackDiffPersists()
{
    const auto dev = attach();
    const Bytes stored = dev->read(BLOCK1_ADDR, 60);
    dev->inject({ FaultKind::ReadbackDiff, 0, 0, 0, BLOCK1_ADDR + 55 });
    Handle h(dev->path());
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(first(exchange(h.get(), CODE_READ, BLOCK1_ADDR, 52).data, 52), first(stored, 52));
        const Reply r = exchange(h.get(), CODE_READ, BLOCK1_ADDR + 52, 8);
        QCOMPARE(r.data[3], static_cast<std::uint8_t>(stored[55] ^ 0xFF));
        QCOMPARE(r.data[2], stored[54]);
    }
    // The flash itself is untouched; only what is read through the protocol differs.
    QCOMPARE(dev->read(BLOCK1_ADDR, 60), stored);
    dev->clear_faults();
    QCOMPARE(exchange(h.get(), CODE_READ, BLOCK1_ADDR + 52, 8).data[3], stored[55]);
}

// By default a read with nothing queued returns 0 without waiting, but the time-out asked for is
// logged, so tests can check a long wait without sitting through it.
void TstEmulator::fastTimeoutsRecordTheWait()
{
    const auto dev = attach();
    dev->inject({ FaultKind::NoReply, CODE_ERASE, 0, 0, 0 });
    Handle h(dev->path());
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(exchange(h.get(), CODE_ERASE, 0, 1, { 6 }, ERASE_WAIT_MS).n, 0);
    QCOMPARE(exchange(h.get(), CODE_STATUS, 0, 0).code, CODE_STATUS);
    QVERIFY(timer.elapsed() < 2000);
    const auto log = dev->exchanges();
    QCOMPARE(log.size(), std::size_t { 2 });
    QCOMPARE(log[0].read_timeout_ms, ERASE_WAIT_MS);
    QCOMPARE(log[1].read_timeout_ms, SHORT_MS);

    QCOMPARE(send(h.get(), CODE_STATUS, 0, 0), PACKET);
    // -2 marks a request that no read has followed yet. It cannot be mistaken for -1, hidapi's
    // value for waiting without limit.
    QCOMPARE(dev->exchanges().back().read_timeout_ms, -2);
    dev->clear_exchanges();
    QVERIFY(dev->exchanges().empty());
}

void TstEmulator::exchangeLogCanBeOff()
{
    const auto dev = attach();
    Handle h(dev->path());
    set_exchange_log(false);
    const Bytes data { 0x12, 0x34 };
    // Erased first, so the two bytes are stored exactly as written rather than ANDed with old
    // contents.
    dev->erase_sector(sector_of(SPARE));
    QCOMPARE(first(exchange(h.get(), CODE_WRITE, SPARE, 2, data).data, 2), data);
    QCOMPARE(first(exchange(h.get(), CODE_READ, SPARE, 2).data, 2), data);
    QCOMPARE(dev->read(SPARE, 2), data);
    QVERIFY(dev->exchanges().empty());

    reset(); // back to the default: every exchange is recorded
    const auto again = attach();
    Handle h2(again->path());
    QCOMPARE(exchange(h2.get(), CODE_STATUS, 0, 0).code, CODE_STATUS);
    QCOMPARE(again->exchanges().size(), std::size_t { 1 });
}

// Host time is what passes between the end of one exchange and the start of the next, so the 30 ms
// sleep must show up in it.
void TstEmulator::linkStatistics()
{
    const auto dev = attach();
    Handle h(dev->path());
    QCOMPARE(link_stats().exchanges, std::uint64_t { 0 });
    QCOMPARE(exchange(h.get(), CODE_STATUS, 0, 0).code, CODE_STATUS);
    std::this_thread::sleep_for(30ms); // the host at work between two exchanges
    QCOMPARE(exchange(h.get(), CODE_STATUS, 0, 0).code, CODE_STATUS);
    const LinkStats stats = link_stats();
    QCOMPARE(stats.exchanges, std::uint64_t { 2 });
    QVERIFY(stats.host >= 30ms);
    QCOMPARE(stats.late.count(), 0); // no latency: nothing was waited for

    reset();
    QCOMPARE(link_stats().exchanges, std::uint64_t { 0 });
    QCOMPARE(link_stats().host.count(), 0);
}

void TstEmulator::realTimeoutsAndEraseTime()
{
    const auto dev = attach();
    Handle h(dev->path());
    QElapsedTimer timer;

    set_fast_timeouts(false);
    timer.start();
    QCOMPARE(receive(h.get(), 60).n, 0);
    // The lower bounds in this test sit a few milliseconds below the nominal time to leave room
    // for timer rounding.
    QVERIFY(timer.elapsed() >= 55);

    // An erase keeps the device busy: its reply comes late, also with fast time-outs, and a
    // host that stops waiting too early finds it queued afterwards.
    set_fast_timeouts(true);
    // This is the time for a 128 KiB sector; smaller ones take their share. Sector 0 has 16 KiB,
    // an eighth, hence 200 / 8 = 25 ms, longer than the 10 ms wait used for it below.
    set_erase_time(200ms);
    timer.restart();
    QCOMPARE(exchange(h.get(), CODE_ERASE, 0, 1, { 7 }, ERASE_WAIT_MS).code, CODE_FINISH);
    QVERIFY(timer.elapsed() >= 190);
    QCOMPARE(exchange(h.get(), CODE_ERASE, 0, 1, { 0 }, 10).n, 0); // 16 KiB: 25 ms
    QCOMPARE(receive(h.get(), SHORT_MS).code, CODE_FINISH);

    set_erase_time(0us);
    // The latency applies to each direction, so a status exchange takes about 30 + 30 = 60 ms.
    set_latency(30ms);
    timer.restart();
    QCOMPARE(exchange(h.get(), CODE_STATUS, 0, 0).code, CODE_STATUS);
    QVERIFY(timer.elapsed() >= 55);

    // A host that reads late finds the reply waiting: the way back does not start at the read.
    set_latency(200ms);
    timer.restart();
    QCOMPARE(send(h.get(), CODE_STATUS, 0, 0), PACKET);
    QVERIFY(timer.elapsed() >= 195); // the report's way to the device
    // Longer than the 200 ms way back, so the reply has arrived before the read. If the way back
    // began at the read, it would take 200 ms and miss the 150 ms limit.
    std::this_thread::sleep_for(250ms);
    timer.restart();
    QCOMPARE(receive(h.get()).code, CODE_STATUS);
    QVERIFY2(timer.elapsed() < 150, qPrintable(QString::number(timer.elapsed())));
    set_latency(30ms);

    // The device starts erasing when the command has crossed the link, not when it was sent.
    set_erase_time(100ms);
    timer.restart();
    QCOMPARE(exchange(h.get(), CODE_ERASE, 0, 1, { 7 }, ERASE_WAIT_MS).code, CODE_FINISH);
    // The way out and the erase follow each other: 30 + 100 = 130 ms before the reply even starts
    // back.
    QVERIFY(timer.elapsed() >= 125);
}

// Two threads write to a device each while the main thread attaches and detaches others, to show
// that devices do not disturb one another.
void TstEmulator::concurrentDevices()
{
    constexpr int ROUNDS = 300;
    std::atomic<int> mismatches { 0 };
    const auto worker = [&](std::shared_ptr<Device> dev, std::uint8_t seed) {
        Handle h(dev->path());
        for (int i = 0; i < ROUNDS; ++i) {
            // Each round gets its own four bytes, so no write lands on old data and gets ANDed
            // with it. 300 rounds use 1200 bytes, well inside the sector.
            const std::uint32_t addr = SPARE + static_cast<std::uint32_t>(4 * i);
            // The sum wraps at 256: seed 101 in round 299 gives 400, stored as 144.
            const Bytes b(4, static_cast<std::uint8_t>(seed + i));
            const Reply r = exchange(h.get(), CODE_WRITE, addr, 4, b);
            if (r.code != CODE_DATA || r.addr != addr || first(r.data, 4) != b)
                ++mismatches;
        }
    };
    const auto one = attach();
    const auto two = attach();
    std::thread t1(worker, one, 1);
    std::thread t2(worker, two, 101);
    for (int i = 0; i < 20; ++i)
        detach(attach()); // attach and detach others meanwhile
    t1.join();
    t2.join();
    QCOMPARE(mismatches.load(), 0);
    QCOMPARE(one->exchanges().size(), std::size_t { ROUNDS });
    // Round 0 writes the bare seed. The seeds 1 and 101 differ, so a write that reached the wrong
    // device would show here.
    QCOMPARE(two->read(SPARE, 4), Bytes(4, 101));
}

// Supplies main() with a core application and no GUI, so the test runs without a display. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstEmulator)
#include "tst_emulator.moc"
