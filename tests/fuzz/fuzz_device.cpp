// What the device sends: a reply report as the transport parses it, and the factory record and
// Block 1 as the connection reads them (behind the device emulator, whose flash holds the
// input), with a data reset and an upgrade attempted on what was read.

#include "core/device/hid_protocol.h"
#include "core/device/vexa_device.h"
#include "emulator/emulator.h"
#include "fuzz/fuzz_common.h"

#include <QTemporaryDir>

namespace emu = vexa::emu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static QTemporaryDir home; // backups land here
    qputenv("HOME", home.path().toUtf8());
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    try {
        vexa::ReplyFrame frame;
        vexa::_unpack_resp_into(vexa::fuzz::span(data, std::min<std::size_t>(size, 64)), frame);
        (void)vexa::_unpack_resp(vexa::fuzz::span(data, std::min<std::size_t>(size, 64)));
    } catch (const std::exception &) { }

    // The input becomes the factory record (64 bytes) and Block 1, the rest erased.
    emu::reset();
    emu::DeviceSetup setup;
    setup.fill_user_data = false;
    auto device = emu::attach(setup);
    emu::Bytes factory(64, 0xFF);
    std::copy_n(data, std::min<std::size_t>(size, 64), factory.begin());
    device->load(vexa::FLASH_FACTORY_CONFIG_AREA_ADDR, factory);
    emu::Bytes block1(vexa::BLOCK1_SIZE, 0xFF);
    if (size > 64)
        std::copy_n(data + 64, std::min<std::size_t>(size - 64, block1.size()), block1.begin());
    device->load(vexa::FLASH_BLOCK1_ADDR, block1);

    vexa::VexaDevice dev;
    try {
        if (dev.try_connect()) {
            (void)dev.version();
            (void)dev.needs_repair();
            (void)dev.get_pc_enum_type();
            try {
                dev.set_pc_enum_type(3);
            } catch (const std::exception &) { }
            const std::uint8_t image[] = { 1, 2, 3 };
            try {
                dev.flash_firmware(image, { 5, 7, 0 });
            } catch (const std::exception &) { }
        }
    } catch (const std::exception &) { }
    dev.close();
    emu::reset();
    return 0;
}
