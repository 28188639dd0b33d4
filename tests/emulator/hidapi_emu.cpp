// hidapi's C interface over the emulated devices: every function of hidapi 0.13.1, with its
// signatures and return conventions, so that a preloaded application never hands an emulated
// handle to the real library. Only adaptation lives here; the behaviour is in transport.cpp.

#include "emulator/front_end.h"
#include "emulator/transport.h"

#include <cerrno>
#include <hidapi.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

namespace {

constexpr wchar_t NO_ERROR_TEXT[] = L"Success";
constexpr wchar_t MANUFACTURER[] = L"Kestrune";
constexpr wchar_t PRODUCT[] = L"Vexa";
constexpr wchar_t NO_SERIAL[] = L"";
constexpr char UNSUPPORTED[] = "not supported by the emulated device";
// As a time-out, a negative number makes hidapi's read wait until a report comes.
constexpr int BLOCKING = -1;

std::wstring widen(const std::string &text)
{
    return std::wstring(text.begin(), text.end()); // the emulator's texts are ASCII
}

// hid_error(NULL): the last failure of an open or an enumeration on this thread.
thread_local std::wstring g_global_error = NO_ERROR_TEXT;

// Empty text means success and puts the neutral text back, so callers can pass on their error
// string whatever the outcome.
void set_global_error(const std::string &text)
{
    g_global_error = text.empty() ? std::wstring(NO_ERROR_TEXT) : widen(text);
}

// Uses malloc because hid_free_enumeration releases the strings with free. Returns null when there
// is no memory.
wchar_t *dup_wide(const wchar_t *text)
{
    const std::size_t n = std::wcslen(text) + 1;
    auto *out = static_cast<wchar_t *>(std::malloc(n * sizeof(wchar_t)));
    if (out)
        std::wmemcpy(out, text, n);
    return out;
}

// A heap record as hid_enumerate hands it out (freed by hid_free_enumeration).
hid_device_info *new_info(const std::string &path, std::uint16_t vendor, std::uint16_t product)
{
    // calloc leaves `next` null, which ends the list, and zeroes the fields not set below.
    auto *info = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
    if (!info)
        return nullptr;
    info->path = strdup(path.c_str());
    info->vendor_id = vendor;
    info->product_id = product;
    info->serial_number = dup_wide(NO_SERIAL);
    info->manufacturer_string = dup_wide(MANUFACTURER);
    info->product_string = dup_wide(PRODUCT);
    info->interface_number = 0;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

// Copies a string into a caller's buffer of maxlen characters, always terminated.
int copy_string(const wchar_t *text, wchar_t *string, size_t maxlen)
{
    if (!string || maxlen == 0)
        return -1;
    // wcsncpy writes no terminator when the text fills the buffer, so the last character is
    // overwritten. With maxlen 3, "Vexa" first gives "Vex" and then "Ve".
    std::wcsncpy(string, text, maxlen);
    string[maxlen - 1] = L'\0';
    return 0;
}

} // namespace

// What an application's hid_device pointer refers to: the open connection plus the state hidapi
// keeps per handle. hid_open_path creates it and hid_close deletes it, which also ends the life of
// the strings and the info record handed out from it.
struct hid_device_
{
    std::unique_ptr<vexa::emu::Connection> connection;
    std::string path;
    bool nonblocking = false;
    std::wstring last_error = NO_ERROR_TEXT;
    hid_device_info *info = nullptr; // made by hid_get_device_info, freed with the handle

    ~hid_device_() { hid_free_enumeration(info); }

    // Records the outcome of a call and passes its result through, so that a function can end with
    // `return dev->finish(...)`. Only a negative result keeps the error text; zero or more resets
    // last_error, so callers may pass a text that applies only to failure.
    int finish(int result, const std::string &error)
    {
        last_error = result < 0 ? widen(error) : std::wstring(NO_ERROR_TEXT);
        return result;
    }
};

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void)
{
    vexa::emu::front_end_init();
    return 0;
}

// Releases nothing: open handles keep their connections until hid_close.
int HID_API_EXPORT HID_API_CALL hid_exit(void)
{
    return 0;
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_enumerate(
    unsigned short vendor_id, unsigned short product_id)
{
    std::string error;
    // Must run before the enumeration, which would otherwise list devices from before the front
    // end's update.
    if (!vexa::emu::front_end_refresh(error)) {
        set_global_error(error);
        return nullptr;
    }
    // A null result is a failure, while an empty list only means that nothing matched; the two
    // must stay apart for the error text.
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
    // `tail` points at the link to fill next, so records are appended in the order of `found`.
    // hid_open relies on this order when it takes the first match.
    hid_device_info **tail = &head;
    for (const auto &d : *found) {
        auto *info = new_info(d.path, d.vendor_id, d.product_id);
        if (!info)
            break;
        *tail = info;
        tail = &info->next;
    }
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info *devs)
{
    while (devs) {
        // The link is read before its record is freed. A null list does nothing, so the handle's
        // destructor can pass an `info` that was never made.
        hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

// Failures go to the thread's global error, because there is no handle yet to hold them.
HID_API_EXPORT hid_device *HID_API_CALL hid_open_path(const char *path)
{
    if (!path) {
        set_global_error("no path given");
        return nullptr;
    }
    std::string error;
    int error_number = 0;
    auto connection = vexa::emu::open(path, error, &error_number);
    set_global_error(error);
    if (!connection) {
        // Set after set_global_error, whose allocation could change errno.
        errno = error_number; // as the failed open() left it in hidapi
        return nullptr;
    }
    auto *dev = new hid_device;
    dev->connection = std::move(connection);
    dev->path = path;
    return dev;
}

HID_API_EXPORT hid_device *HID_API_CALL hid_open(
    unsigned short vendor_id, unsigned short product_id, const wchar_t *serial_number)
{
    // As hidapi does: the first matching device, by serial number when one is given.
    hid_device_info *devs = hid_enumerate(vendor_id, product_id);
    // Borrowed from the list, which therefore may be freed only after hid_open_path has used it.
    const char *path = nullptr;
    for (const hid_device_info *d = devs; d && !path; d = d->next) {
        if (!serial_number || std::wcscmp(serial_number, d->serial_number) == 0)
            path = d->path;
    }
    hid_device *dev = nullptr;
    if (path)
        dev = hid_open_path(path);
    else
        set_global_error("Device with requested VID/PID/(SerialNumber) not found");
    hid_free_enumeration(devs);
    return dev;
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device *dev, int nonblock)
{
    if (!dev)
        return -1;
    // Only hid_read looks at this flag; hid_read_timeout goes by its own argument.
    dev->nonblocking = nonblock != 0;
    return dev->finish(0, {});
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    if (!dev)
        return -1;
    if (!data)
        return dev->finish(-1, "no data given");
    // Comes before the write so that a front end which ends the process or pulls the cable acts
    // while the request has not yet reached the device.
    vexa::emu::front_end_request(data, length);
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
    // The time-out goes to the connection unchanged. A result of 0 counts as success in finish(),
    // so a read that brings nothing leaves no error behind.
    const int n = dev->connection->read({ data, length }, milliseconds, error);
    return dev->finish(n, error);
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    if (!dev)
        return -1;
    // A non-blocking handle reads with time-out 0, otherwise with BLOCKING; the outcome is
    // recorded by hid_read_timeout.
    return hid_read_timeout(dev, data, length, dev->nonblocking ? 0 : BLOCKING);
}

// Fails without looking at the report. A null handle also gives -1, but has nowhere to keep the
// error text.
int HID_API_EXPORT HID_API_CALL hid_send_feature_report(
    hid_device *dev, const unsigned char *, size_t)
{
    return dev ? dev->finish(-1, UNSUPPORTED) : -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device *dev, unsigned char *, size_t)
{
    return dev ? dev->finish(-1, UNSUPPORTED) : -1;
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device *dev, unsigned char *, size_t)
{
    return dev ? dev->finish(-1, UNSUPPORTED) : -1;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device *dev)
{
    // Closes the connection and frees the info record through the members' and the handle's
    // destructors; a null handle is accepted.
    delete dev;
}

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    // Answers from a constant without asking the device, so it does not depend on the connection.
    // The error text is used only when copy_string returns -1 for a null or zero-length buffer.
    return dev ? dev->finish(copy_string(MANUFACTURER, string, maxlen), "no buffer given") : -1;
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device *dev, wchar_t *string, size_t maxlen)
{
    return dev ? dev->finish(copy_string(PRODUCT, string, maxlen), "no buffer given") : -1;
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(
    hid_device *dev, wchar_t *string, size_t maxlen)
{
    return dev ? dev->finish(copy_string(NO_SERIAL, string, maxlen), "no buffer given") : -1;
}

struct hid_device_info HID_API_EXPORT *HID_API_CALL hid_get_device_info(hid_device *dev)
{
    if (!dev)
        return nullptr;
    // Made on the first call and kept, so later calls return the same record. The handle owns it:
    // a caller that frees it would cause a second free in hid_close.
    if (!dev->info)
        dev->info = new_info(dev->path, vexa::emu::VENDOR_ID, vexa::emu::PRODUCT_ID);
    dev->finish(dev->info ? 0 : -1, "out of memory");
    return dev->info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device *dev, int, wchar_t *, size_t)
{
    return dev ? dev->finish(-1, UNSUPPORTED) : -1;
}

// Returns a pointer into the stored string, so it holds only until the next call that records an
// outcome on this handle, or until hid_close. For a null handle the same goes for the calling
// thread's next open or enumeration. Asking does not reset the error.
HID_API_EXPORT const wchar_t *HID_API_CALL hid_error(hid_device *dev)
{
    return dev ? dev->last_error.c_str() : g_global_error.c_str();
}

#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 15, 0)
// hidapi 0.15 keeps the last read failure apart; here it is the device's last failure.
HID_API_EXPORT const wchar_t *HID_API_CALL hid_read_error(hid_device *dev)
{
    return hid_error(dev);
}
#endif

HID_API_EXPORT const struct hid_api_version *HID_API_CALL hid_version(void)
{
    // Static because the caller gets a pointer to it. The numbers are those of the hidapi header
    // this was compiled with.
    static const hid_api_version version { HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR,
        HID_API_VERSION_PATCH };
    return &version;
}

HID_API_EXPORT const char *HID_API_CALL hid_version_str(void)
{
    return HID_API_VERSION_STR;
}

} // extern "C"
