// Every phase of every device operation under every fault the emulator can inject. For each
// case the operation must end with the error that the failing reply calls for (or succeed when
// the fault touches nothing the host examines), never wait longer than the time-out of the
// exchange, send nothing after the failing exchange, leave the cached Block 1 and version as
// they were and leave the areas it never writes alone. Once the fault is gone, a new
// connection and a repeated operation succeed and the flash is exactly what they should leave.
// Where the fault left Block 1 incomplete, the data reset and the boot-mode write refuse the
// device, and an upgrade repairs it from the backup the failed operation made first.

#include "core/device/block1_backup.h"
#include "core/device/hid_protocol.h"
#include "core/device/vexa_device.h"
#include "emulator/emulator.h"
#include "support/device_fixture.h"
#include "support/test_support.h"

#include <QtTest>

#include <malloc.h>

#include <algorithm>

using namespace vexa::test;
using vexa::Bytes;
using vexa::VexaDevice;
namespace emu = vexa::emu;
using emu::FaultKind;

namespace {

// A small image (three chunks with its tail) keeps the whole matrix to a few seconds.
constexpr std::size_t IMAGE_BYTES = 150;
constexpr int NEW_BOOT_MODE = 4;
constexpr int OLD_BOOT_MODE = 1;
constexpr int TIMEOUT_MS = 250; // the connection's own, distinct from the default
// Values the faults put into replies.
constexpr std::uint32_t WRONG_CODE = 0x5A;
constexpr std::uint32_t WRONG_ADDR = 0x0800ABCD;
constexpr std::uint32_t TOO_SHORT = 5; // below the 12 header bytes
constexpr std::uint32_t HEADER_ONLY = 12; // the header and no data
constexpr std::uint32_t FEW_DATA = 10; // data bytes in a cut read reply
constexpr std::uint32_t STALE_COPIES = 1;

enum Operation { Upgrade, Reset, BootMode };

const char *operation_name(int op)
{
    switch (op) {
    case Upgrade:
        return "upgrade";
    case Reset:
        return "reset";
    default:
        return "boot mode";
    }
}

// ---------------------------------------------------------------------------------------------
// What each operation sends, exchange by exchange, and where it reads back.

struct Planned
{
    std::uint32_t code;
    std::uint32_t addr;
    std::uint32_t len;
    int group = -1; // read-back this read belongs to
};

struct ReadBack
{
    std::uint32_t addr;
    std::size_t size;
    QString mismatch;
    std::size_t last; // index of its last read
};

struct Step
{
    QString name;
    std::size_t first;
    std::size_t last;
};

struct Plan
{
    std::vector<Planned> exchanges;
    std::vector<ReadBack> read_backs;
    std::vector<Step> steps;

    void erase(const QString &name, std::uint32_t sectors)
    {
        steps.push_back({ name, exchanges.size(), exchanges.size() });
        exchanges.push_back({ CODE_ERASE, 0, sectors });
    }
    void transfer(
        const QString &name, std::uint32_t code, std::uint32_t addr, std::size_t n, int group = -1)
    {
        const std::size_t first = exchanges.size();
        for (std::size_t off = 0; off < n; off += CHUNK)
            exchanges.push_back({ code, addr + static_cast<std::uint32_t>(off),
                static_cast<std::uint32_t>(std::min(CHUNK, n - off)), group });
        steps.push_back({ name, first, exchanges.size() - 1 });
    }
    void write(const QString &name, std::uint32_t addr, std::size_t n)
    {
        transfer(name, CODE_WRITE, addr, n);
    }
    void read_back(const QString &name, std::uint32_t addr, std::size_t n, const QString &mismatch)
    {
        const int group = static_cast<int>(read_backs.size());
        transfer(name, CODE_READ, addr, n, group);
        read_backs.push_back({ addr, n, mismatch, exchanges.size() - 1 });
    }
    // The read-back that would see a change of the byte at addr.
    const ReadBack *read_back_covering(std::uint32_t addr) const
    {
        for (const ReadBack &r : read_backs)
            if (addr >= r.addr && addr < r.addr + r.size)
                return &r;
        return nullptr;
    }
};

Plan plan_of(int op)
{
    Plan plan;
    switch (op) {
    case Upgrade:
        plan.erase(QStringLiteral("erase of sector 6"), 1);
        plan.write(QStringLiteral("Block 6 write"), BLOCK6_ADDR, IMAGE_BYTES + 2);
        plan.read_back(QStringLiteral("Block 6 read-back"), BLOCK6_ADDR, IMAGE_BYTES + 2,
            QStringLiteral("Block 6 校验失败：读回数据与写入数据不一致"));
        plan.erase(QStringLiteral("erase of sector 1"), 1);
        plan.write(QStringLiteral("Block 1 write"), BLOCK1_ADDR, BLOCK1_BYTES);
        plan.read_back(QStringLiteral("Block 1 read-back"), BLOCK1_ADDR, BLOCK1_BYTES,
            QStringLiteral("Block 1 校验失败：读回数据与写入数据不一致"));
        break;
    case Reset:
        plan.erase(QStringLiteral("erase of sectors 1, 2, 4, 5"), 4);
        plan.write(QStringLiteral("Block 1 write"), BLOCK1_ADDR, BLOCK1_BYTES);
        plan.write(QStringLiteral("Block 2 blank"), BLOCK2_ADDR, BLANK_BYTES);
        plan.write(QStringLiteral("Block 4 blank"), BLOCK4_ADDR, BLANK_BYTES);
        plan.write(QStringLiteral("Block 5 blank"), BLOCK5_ADDR, BLANK_BYTES);
        plan.read_back(QStringLiteral("Block 1 read-back"), BLOCK1_ADDR, BLOCK1_BYTES,
            QStringLiteral("delete_data: Block 1 校验失败"));
        break;
    default:
        plan.erase(QStringLiteral("erase of sector 1"), 1);
        plan.write(QStringLiteral("Block 1 write"), BLOCK1_ADDR, BLOCK1_BYTES);
        break;
    }
    return plan;
}

// Sectors an operation never erases or writes (with the image above).
QList<int> untouched_sectors(int op)
{
    switch (op) {
    case Upgrade:
        return { 0, 2, 3, 4, 5, 7, 8, 9, 10, 11 };
    case Reset:
        return { 0, 3, 6, 7, 8, 9, 10, 11 };
    default:
        return { 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
    }
}

// ---------------------------------------------------------------------------------------------
// The host's checks, written out from the protocol: what a reply to `req` fails with.

QString code_error(const Planned &req, std::uint32_t got)
{
    switch (req.code) {
    case CODE_ERASE:
        return QString::asprintf(
            "ERASE_FLASH 响应码异常: 期望 0x%08x, 实收 0x%08x", CODE_FINISH, got);
    case CODE_READ:
        return QString::asprintf("READ_FLASH 响应码异常: 期望 0x%08x, 实收 0x%08x", CODE_DATA, got);
    default:
        return QString::asprintf(
            "WRITE_FLASH ACK 码异常: 期望 0x%08x, 实收 0x%08x", CODE_DATA, got);
    }
}

QString addr_error(const Planned &req, std::uint32_t got)
{
    if (req.code == CODE_READ)
        return QString::asprintf("READ_FLASH 地址异常: 期望 0x%x, 实收 0x%x", req.addr, got);
    return QString::asprintf("WRITE_FLASH ACK 地址异常: 期望 0x%x, 实收 0x%x", req.addr, got);
}

QString echo_error(const Planned &req)
{
    return QString::asprintf("WRITE_FLASH 数据校验失败 @0x%x", req.addr);
}

struct Expectation
{
    int kind = NoFailure;
    QString text;
    int failing = -1; // plan index of the failing exchange
    bool logged = true; // whether the device received the failing request
};

Expectation fails_at(std::size_t index, const QString &text, int kind = FlashFailure)
{
    return { kind, text, static_cast<int>(index), true };
}

// The reply's data is wrong or missing: a write's echo check fails at once, a read-back as soon
// as the piece that differs has been read (nothing more is read), an erase never looks at it.
Expectation bad_data(const Plan &plan, std::size_t index)
{
    const Planned &req = plan.exchanges[index];
    if (req.code == CODE_WRITE)
        return fails_at(index, echo_error(req));
    if (req.code == CODE_READ) {
        const ReadBack &group = plan.read_backs[static_cast<std::size_t>(req.group)];
        return fails_at(index, group.mismatch);
    }
    return {};
}

Expectation expect(const Plan &plan, std::size_t index, FaultKind kind, std::uint32_t value,
    std::uint32_t fault_addr)
{
    const Planned &req = plan.exchanges[index];
    switch (kind) {
    case FaultKind::NoReply:
        return fails_at(index, QStringLiteral("HID read 超时"));
    case FaultKind::WrongCode:
        return fails_at(index, code_error(req, value));
    case FaultKind::WrongAddr:
        if (req.code == CODE_ERASE)
            return {}; // only the code of an erase reply is examined
        return fails_at(index, addr_error(req, value));
    case FaultKind::BadEcho:
        return bad_data(plan, index);
    case FaultKind::ShortReply:
        if (value < 12)
            return fails_at(index, QStringLiteral("响应过短: %1 字节").arg(value));
        return bad_data(plan, index);
    case FaultKind::ShortData:
        if (req.code == CODE_ERASE || value >= req.len)
            return {};
        return bad_data(plan, index);
    case FaultKind::StaleReplies: {
        // The copy answers the next request.
        if (index + 1 == plan.exchanges.size())
            return {};
        const Planned &next = plan.exchanges[index + 1];
        const std::uint32_t stale_code = req.code == CODE_ERASE ? CODE_FINISH : CODE_DATA;
        const std::uint32_t stale_addr = req.code == CODE_ERASE ? 0 : req.addr;
        const std::uint32_t wanted = next.code == CODE_ERASE ? CODE_FINISH : CODE_DATA;
        if (stale_code != wanted)
            return fails_at(index + 1, code_error(next, stale_code));
        Q_ASSERT(next.code != CODE_ERASE && stale_addr != next.addr);
        return fails_at(index + 1, addr_error(next, stale_addr));
    }
    case FaultKind::ReadError:
        return fails_at(index, QStringLiteral("emulated read error"), HidFailure);
    case FaultKind::WriteError:
    case FaultKind::Vanish:
        return { FlashFailure, QString::asprintf("HID write 失败 code=0x%x ret=-1", req.code),
            static_cast<int>(index), false };
    case FaultKind::ReadbackDiff: {
        const ReadBack *group = plan.read_back_covering(fault_addr);
        if (group == nullptr)
            return {}; // nothing reads that byte back
        // The read of the piece that holds the changed byte is the last one made.
        for (std::size_t i = 0; i <= group->last; ++i) {
            const Planned &read = plan.exchanges[i];
            if (read.code == CODE_READ
                && &plan.read_backs[static_cast<std::size_t>(read.group)] == group
                && fault_addr >= read.addr && fault_addr < read.addr + read.len)
                return fails_at(i, group->mismatch);
        }
        return fails_at(group->last, group->mismatch);
    }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// What a successful operation leaves in flash, from the flash it found.

Bytes expected_flash(int op, const Bytes &before, const Bytes &image)
{
    switch (op) {
    case Upgrade:
        return flash_after_upgrade(before, image, { 6 }, { 5, 7, 1 });
    case Reset:
        return flash_after_reset(before);
    default:
        return flash_after_boot_mode(before, NEW_BOOT_MODE);
    }
}

Bytes block1_of(const Bytes &flash)
{
    return slice(flash, BLOCK1_ADDR, BLOCK1_BYTES);
}

void run(int op, VexaDevice &dev, const Bytes &image)
{
    switch (op) {
    case Upgrade:
        dev.flash_firmware(image, { 5, 7, 1 }, [](double) {});
        break;
    case Reset:
        dev.delete_data([](double) {});
        break;
    default:
        dev.set_pc_enum_type(NEW_BOOT_MODE);
        break;
    }
}

struct KindCase
{
    FaultKind kind;
    const char *name;
    std::uint32_t value;
};

const KindCase KINDS[] = {
    { FaultKind::NoReply, "no reply", 0 },
    { FaultKind::WrongCode, "wrong code", WRONG_CODE },
    { FaultKind::WrongAddr, "wrong address", WRONG_ADDR },
    { FaultKind::BadEcho, "bad echo", 0 },
    { FaultKind::ShortReply, "reply of 5 bytes", TOO_SHORT },
    { FaultKind::ShortReply, "header-only reply", HEADER_ONLY },
    { FaultKind::StaleReplies, "stale reply", STALE_COPIES },
    { FaultKind::ReadError, "read error", 0 },
    { FaultKind::WriteError, "write error", 0 },
    { FaultKind::Vanish, "device vanishes", 0 },
    { FaultKind::ReadbackDiff, "read-back differs", 0 },
    { FaultKind::ShortData, "cut read data", FEW_DATA },
};

int g_cases = 0;

} // namespace

Q_DECLARE_METATYPE(vexa::emu::FaultKind)

class TestFaultMatrix : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void operation_under_fault_data();
    void operation_under_fault();
};

void TestFaultMatrix::initTestCase()
{
    // Every case copies the 1 MiB flash several times: keep freed buffers in the heap instead
    // of returning them to the system and faulting them in again.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    emu::reset();
    g_cases = 0;
}

void TestFaultMatrix::cleanupTestCase()
{
    qInfo("fault matrix: %d cases run", g_cases);
    emu::reset();
}

void TestFaultMatrix::operation_under_fault_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<FaultKind>("kind");
    QTest::addColumn<std::uint32_t>("code");
    QTest::addColumn<int>("nth");
    QTest::addColumn<std::uint32_t>("value");
    QTest::addColumn<std::uint32_t>("fault_addr");
    QTest::addColumn<int>("expected_kind");
    QTest::addColumn<QString>("expected_text");
    QTest::addColumn<int>("failing");
    QTest::addColumn<bool>("failing_logged");

    for (int op : { Upgrade, Reset, BootMode }) {
        const Plan plan = plan_of(op);
        for (const Step &step : plan.steps) {
            std::vector<std::pair<QString, std::size_t>> phases;
            if (step.last == step.first) {
                phases.push_back({ step.name, step.first });
            } else {
                phases.push_back({ step.name + QStringLiteral(", first chunk"), step.first });
                phases.push_back({ step.name + QStringLiteral(", last chunk"), step.last });
            }
            for (const auto &[where, index] : phases) {
                const Planned &req = plan.exchanges[index];
                // The fault fires on the nth request of this code after it was armed.
                const auto nth = std::count_if(plan.exchanges.begin(),
                    plan.exchanges.begin() + static_cast<long>(index),
                    [&](const Planned &p) { return p.code == req.code; });
                for (const KindCase &k : KINDS) {
                    if (k.kind == FaultKind::ReadbackDiff && req.code == CODE_ERASE)
                        continue; // an erase has no address to change
                    const std::uint32_t fault_addr = req.addr + 1;
                    const Expectation e = expect(plan, index, k.kind, k.value, fault_addr);
                    const QString name
                        = QStringLiteral("%1, %2: %3")
                              .arg(QLatin1String(operation_name(op)), where, QLatin1String(k.name));
                    QTest::newRow(qPrintable(name))
                        << op << k.kind << req.code << static_cast<int>(nth) << k.value
                        << fault_addr << e.kind << e.text << e.failing << e.logged;
                }
            }
        }
    }
}

void TestFaultMatrix::operation_under_fault()
{
    QFETCH(int, op);
    QFETCH(FaultKind, kind);
    QFETCH(std::uint32_t, code);
    QFETCH(int, nth);
    QFETCH(std::uint32_t, value);
    QFETCH(std::uint32_t, fault_addr);
    QFETCH(int, expected_kind);
    QFETCH(QString, expected_text);
    QFETCH(int, failing);
    QFETCH(bool, failing_logged);
    ++g_cases;

    emu::reset();
    const TempHome home; // the operations write backups under HOME
    emu::DeviceSetup setup;
    setup.boot_mode = OLD_BOOT_MODE;
    setup.image = pattern(200000, 4); // an older image over sectors 6 and 7
    std::shared_ptr<emu::Device> device = emu::attach(setup);
    const Bytes image = pattern(IMAGE_BYTES, 9);
    const Plan plan = plan_of(op);

    auto dev = std::make_unique<VexaDevice>(TIMEOUT_MS);
    QVERIFY(dev->try_connect());
    const Bytes before = snapshot(*device);
    const Bytes cached_block1 = dev->_block1_data;
    const QString cached_version = dev->version();
    const int cached_mode = dev->get_pc_enum_type();
    device->clear_exchanges();
    device->inject({ kind, code, nth, value, fault_addr });

    const Outcome outcome = outcome_of([&] { run(op, *dev, image); });
    QCOMPARE(outcome.kind, expected_kind);
    QCOMPARE(outcome.text, expected_text);

    // The traffic follows the plan up to the failing exchange and stops there.
    const auto sent = device->exchanges();
    const std::size_t expected_count = expected_kind == NoFailure
        ? plan.exchanges.size()
        : static_cast<std::size_t>(failing) + (failing_logged ? 1 : 0);
    QCOMPARE(sent.size(), expected_count);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Planned &p = plan.exchanges[i];
        QVERIFY2(sent[i].code == p.code && sent[i].addr == p.addr && sent[i].len == p.len,
            qPrintable(QString::asprintf("exchange %zu: code %x addr %x len %u", i, sent[i].code,
                sent[i].addr, sent[i].len)));
        // Each reply is awaited with the exchange's own time-out, never longer. The failing
        // exchange may have been answered by a stale reply, leaving its own unread.
        const int limit = p.code == CODE_ERASE ? ERASE_WAIT_MS : TIMEOUT_MS;
        const int waited = sent[i].read_timeout_ms;
        if (static_cast<int>(i) == failing)
            QVERIFY2(waited == -2 || (waited > 0 && waited <= limit),
                qPrintable(QStringLiteral("failing exchange waited %1 ms").arg(waited)));
        else
            QCOMPARE(waited, limit);
    }

    const Bytes after = snapshot(*device);
    for (int s : untouched_sectors(op)) {
        const auto first = offset_of(emu::sector_start(s));
        QVERIFY2(std::equal(after.begin() + first, after.begin() + first + emu::sector_size(s),
                     before.begin() + first),
            qPrintable(QStringLiteral("sector %1 changed").arg(s)));
    }

    if (expected_kind == NoFailure) {
        const QString diff = flash_diff(after, expected_flash(op, before, image));
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QVERIFY(dev->_block1_data == block1_of(after));
        return;
    }
    QVERIFY(dev->_block1_data == cached_block1);
    QCOMPARE(dev->version(), cached_version);
    QCOMPARE(dev->get_pc_enum_type(), cached_mode);

    // The fault is gone (a vanished device is plugged in again): a new connection and the
    // same operation succeed.
    device->clear_faults();
    dev.reset();
    if (kind == FaultKind::Vanish) {
        QVERIFY(emu::devices().empty());
        auto replugged = emu::attach(setup);
        replugged->load(emu::FLASH_BASE, after);
        device = replugged;
    }
    VexaDevice again(TIMEOUT_MS);
    QVERIFY(again.try_connect());
    const Bytes found = snapshot(*device);
    QVERIFY(again._block1_data == block1_of(found));

    // The failed operation kept the Block 1 it read before it sent anything.
    const auto backup = vexa::block1_backup::newest(DEFAULT_SERIAL);
    QVERIFY(backup);
    QVERIFY(backup->data == block1_of(before));

    if (!again.block1_complete()) {
        // Cut off while Block 1 was being rewritten: only an upgrade may write it now, and it
        // brings the settings back from the backup.
        QVERIFY(again.needs_repair());
        QCOMPARE(again.version(), QString());
        device->clear_exchanges();
        if (op != Upgrade) {
            const Outcome refused = outcome_of([&] { run(op, again, image); });
            QCOMPARE(refused.kind, int(FlashFailure));
            QCOMPARE(refused.text,
                QStringLiteral("Block 1 不完整（上次写入被中断），请先升级固件以修复设备"));
            QCOMPARE(device->exchanges().size(), std::size_t(0));
        }
        vexa::Block1Source source = vexa::Block1Source::device;
        const Outcome repair = outcome_of([&] {
            source = again.flash_firmware(image, { 5, 7, 1 });
        });
        QCOMPARE(repair.text, QString());
        QVERIFY(source == vexa::Block1Source::backup);
        const Bytes expected
            = flash_after_upgrade(found, image, { 6 }, { 5, 7, 1 }, block1_of(before));
        const QString diff = flash_diff(snapshot(*device), expected);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        QCOMPARE(again.version(), QStringLiteral("5.7.1"));
        QVERIFY(again.block1_complete());
        return;
    }
    const Outcome retry = outcome_of([&] { run(op, again, image); });
    QCOMPARE(retry.text, QString());
    QCOMPARE(retry.kind, int(NoFailure));
    const QString diff = flash_diff(snapshot(*device), expected_flash(op, found, image));
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    if (op == Upgrade)
        QCOMPARE(again.version(), QStringLiteral("5.7.1"));
    if (op == BootMode)
        QCOMPARE(again.get_pc_enum_type(), NEW_BOOT_MODE);
}

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "tst_fault_matrix.moc"
