// A small program built as the application is (the device layer over the real libhidapi), for
// running under the preload library:
//   preload_probe info                  enumerate, connect, print what the device reports
//   preload_probe set-boot-mode <mode>  connect and write the boot mode
//   preload_probe upgrade <a.b.c> <n>   connect and install a made-up image of n bytes as
//                                       firmware a.b.c (byte i of the image is i mod 251)
//   preload_probe watch <changes> <ms>  poll the enumeration every 20 ms and print "attached"
//                                       or "detached" at start and on every change; ends after
//                                       <changes> changes, or fails after <ms>
// Exit status: 0 done, 1 error (text on stderr), 2 no device attached, 3 connecting failed,
// 4 watch timed out, 64 usage.

#include "core/device/hid_protocol.h"
#include "core/local/logging.h"
#include "core/device/vexa_device.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int EXIT_ERROR = 1;
constexpr int EXIT_NO_DEVICE = 2;
constexpr int EXIT_NOT_CONNECTED = 3;
constexpr int EXIT_TIMED_OUT = 4;
constexpr int EXIT_USAGE = 64;
constexpr auto POLL = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

long long elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Connects and prints the device's information; returns the exit status.
int connect_and_report(vexa::VexaDevice &dev)
{
    const auto devices = vexa::enumerate_vexa();
    say("devices=" + std::to_string(devices.size()));
    if (devices.empty())
        return EXIT_NO_DEVICE;
    const auto start = Clock::now();
    if (!dev.try_connect())
        return EXIT_NOT_CONNECTED;
    say("connect_ms=" + std::to_string(elapsed_ms(start)));
    say("version=" + dev.version().toStdString());
    say("serial=" + dev.serial().toStdString());
    say("boot_mode=" + std::to_string(dev.get_pc_enum_type()));
    return 0;
}

std::vector<long long> version_parts(const std::string &text)
{
    std::vector<long long> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = text.find('.', from);
        parts.push_back(std::stoll(text.substr(from, dot - from)));
        if (dot == std::string::npos)
            return parts;
        from = dot + 1;
    }
}

vexa::Bytes made_up_image(std::size_t n)
{
    constexpr std::size_t PERIOD = 251; // prime, so no chunk of 52 bytes repeats another
    vexa::Bytes image(n);
    for (std::size_t i = 0; i < n; ++i)
        image[i] = static_cast<std::uint8_t>(i % PERIOD);
    return image;
}

int watch(int changes, int timeout_ms)
{
    const auto start = Clock::now();
    int seen = -1; // the first report is the starting state
    bool attached = false;
    while (elapsed_ms(start) < timeout_ms) {
        const bool now = !vexa::enumerate_vexa().empty();
        if (seen < 0 || now != attached) {
            attached = now;
            say(attached ? "attached" : "detached");
            if (++seen == changes)
                return 0;
        }
        std::this_thread::sleep_for(POLL);
    }
    return EXIT_TIMED_OUT;
}

int run(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "info" && argc == 2) {
        vexa::VexaDevice dev;
        vexa::ClosingScope scope(dev);
        return connect_and_report(dev);
    }
    if (command == "set-boot-mode" && argc == 3) {
        vexa::VexaDevice dev;
        vexa::ClosingScope scope(dev);
        if (const int status = connect_and_report(dev); status != 0)
            return status;
        dev.set_pc_enum_type(std::stoi(argv[2]));
        say("boot_mode=" + std::to_string(dev.get_pc_enum_type()));
        return 0;
    }
    if (command == "upgrade" && argc == 4) {
        vexa::VexaDevice dev;
        vexa::ClosingScope scope(dev);
        if (const int status = connect_and_report(dev); status != 0)
            return status;
        dev.flash_firmware(made_up_image(std::stoul(argv[3])), version_parts(argv[2]));
        say("version=" + dev.version().toStdString());
        return 0;
    }
    if (command == "watch" && argc == 4)
        return watch(std::stoi(argv[2]), std::stoi(argv[3]));
    std::fprintf(stderr,
        "usage: preload_probe info | set-boot-mode <mode> | "
        "watch <changes> <timeout-ms>\n");
    return EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
    vexa::logging::install();
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return EXIT_ERROR;
    }
}
