// hidapi's C interface over the emulated devices: the functions the device layer calls, with
// hidapi 0.13.1's signatures and return conventions. Only adaptation lives here; the behaviour
// is in transport.cpp.

#include "emulator/transport.h"

#include <hidapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

namespace {

constexpr wchar_t NO_ERROR_TEXT[] = L"Success";
constexpr int BLOCKING = -1;

std::wstring widen(const std::string &text)
{
    return std::wstring(text.begin(), text.end()); // the emulator's texts are ASCII
}

// hid_error(NULL): the last failure of an open or an enumeration on this thread.
thread_local std::wstring g_global_error = NO_ERROR_TEXT;

void set_global_error(const std::string &text)
{
    g_global_error = text.empty() ? std::wstring(NO_ERROR_TEXT) : widen(text);
}

wchar_t *dup_wide(const wchar_t *text)
{
    const std::size_t n = std::wcslen(text) + 1;
    auto *out = static_cast<wchar_t *>(std::malloc(n * sizeof(wchar_t)));
    if (out)
        std::wmemcpy(out, text, n);
    return out;
}

} // namespace

struct hid_device_
{
    std::unique_ptr<vexa::emu::Connection> connection;
    bool nonblocking = false;
    std::wstring last_error = NO_ERROR_TEXT;

    int finish(int result, const std::string &error)
    {
        last_error = result < 0 ? widen(error) : std::wstring(NO_ERROR_TEXT);
        return result;
    }
};

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void)
{
    return 0;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void)
{
    return 0;
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_enumerate(
    unsigned short vendor_id, unsigned short product_id)
{
    std::string error;
    const auto found = vexa::emu::enumerate(vendor_id, product_id, error);
    if (found && found->empty()) {
        // hidapi leaves these notes when nothing matches; they are not failures.
        error = vendor_id == 0 && product_id == 0
            ? "No HID devices found in the system."
            : "No HID devices with requested VID/PID found in the system.";
    }
    set_global_error(error);
    if (!found)
        return nullptr;
    hid_device_info *head = nullptr;
    hid_device_info **tail = &head;
    for (const auto &d : *found) {
        auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
        if (!info)
            break;
        info->path = strdup(d.path.c_str());
        info->vendor_id = d.vendor_id;
        info->product_id = d.product_id;
        info->serial_number = dup_wide(L"");
        info->manufacturer_string = dup_wide(L"Kestrune");
        info->product_string = dup_wide(L"Vexa");
        info->interface_number = 0;
        info->bus_type = HID_API_BUS_USB;
        *tail = info;
        tail = &info->next;
    }
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info *devs)
{
    while (devs) {
        hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open_path(const char *path)
{
    if (!path) {
        set_global_error("no path given");
        return nullptr;
    }
    std::string error;
    auto connection = vexa::emu::open(path, error);
    set_global_error(error);
    if (!connection)
        return nullptr;
    auto *dev = new hid_device;
    dev->connection = std::move(connection);
    return dev;
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device *dev, int nonblock)
{
    if (!dev)
        return -1;
    dev->nonblocking = nonblock != 0;
    return dev->finish(0, {});
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    if (!dev)
        return -1;
    if (!data)
        return dev->finish(-1, "no data given");
    std::string error;
    const int n = dev->connection->write({ data, length }, error);
    return dev->finish(n, error);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(
    hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    if (!dev)
        return -1;
    if (!data)
        return dev->finish(-1, "no buffer given");
    std::string error;
    const int n = dev->connection->read({ data, length }, milliseconds, error);
    return dev->finish(n, error);
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    if (!dev)
        return -1;
    return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : BLOCKING);
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device *dev)
{
    delete dev;
}

HID_API_EXPORT const wchar_t *HID_API_CALL hid_error(hid_device *dev)
{
    return dev ? dev->last_error.c_str() : g_global_error.c_str();
}

} // extern "C"
