#include "emulator/state_file.h"

#include "emulator/device_image.h"
#include "emulator/device_node.h"
#include "emulator/emu_device.h"
#include "emulator/registry.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#include <sys/mman.h>
#endif

namespace vexa::emu {

namespace {

#ifdef _WIN32
// The Windows form of the file calls below: C runtime descriptors over handles that share
// reading, writing and deleting; reads and writes at an offset through the handle; the lock on
// one byte far beyond the image (Windows' byte locks are mandatory, so locking the image would
// keep the other sharers from writing it); the shared mapping as a read-only view.
using FileKey = std::pair<DWORD, std::uint64_t>; // volume serial, file index
constexpr int O_CLOEXEC = 0;

HANDLE handle_of(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    default:
        return EIO;
    }
}

int open_handle(const std::string &path, DWORD disposition)
{
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0)
        CloseHandle(file);
    return fd;
}

int open_rw(const std::string &path)
{
    return open_handle(path, OPEN_EXISTING);
}

ssize_t pread(int fd, void *data, std::size_t size, off_t offset)
{
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    DWORD n = 0;
    if (ReadFile(handle_of(fd), data, static_cast<DWORD>(size), &n, &at))
        return n;
    if (GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    errno = errno_of(GetLastError());
    return -1;
}

ssize_t pwrite(int fd, const void *data, std::size_t size, off_t offset)
{
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    DWORD n = 0;
    if (WriteFile(handle_of(fd), data, static_cast<DWORD>(size), &n, &at))
        return n;
    errno = errno_of(GetLastError());
    return -1;
}

int fsync(int fd)
{
    return FlushFileBuffers(handle_of(fd)) ? 0 : -1;
}

// A new file of the pattern's name with its trailing XXXXXX made unique, as mkostemp.
int make_temp(std::string &pattern)
{
    static std::atomic<unsigned> counter { 0 };
    const std::string stem = pattern.substr(0, pattern.size() - 6);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char unique[16];
        std::snprintf(unique, sizeof unique, "%06x",
            static_cast<unsigned>((GetCurrentProcessId() * 131u + counter++) & 0xffffffu));
        pattern = stem + unique;
        const int fd = open_handle(pattern, CREATE_NEW);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Gives the file its name unless that name is taken, as link(2) does.
int link(const char *from, const char *to)
{
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH))
        return 0;
    errno = errno_of(GetLastError());
    return -1;
}

// 0, or EWOULDBLOCK while another process holds it in a way that excludes this one.
int lock_file(int fd, bool shared)
{
    OVERLAPPED at = {};
    at.OffsetHigh = 1; // byte 4 GiB: never part of the image
    const DWORD how = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
    if (LockFileEx(handle_of(fd), how, 0, 1, 0, &at))
        return 0;
    return GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : errno_of(GetLastError());
}

// The file's identity, whether it is a disk file, and its size.
bool examine(int fd, FileKey &key, bool &regular, long long &size)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle_of(fd), &info)) {
        errno = errno_of(GetLastError());
        return false;
    }
    key = { info.dwVolumeSerialNumber,
        (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow };
    regular = GetFileType(handle_of(fd)) == FILE_TYPE_DISK
        && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    size = (static_cast<long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

const std::uint8_t *map_shared(int fd)
{
    const HANDLE mapping = CreateFileMappingW(handle_of(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping); // the view keeps it
    if (!view)
        errno = errno_of(GetLastError());
    return static_cast<const std::uint8_t *>(view);
}

void unmap(const std::uint8_t *cells)
{
    UnmapViewOfFile(cells);
}
#else
using FileKey = std::pair<dev_t, ino_t>;

int open_rw(const std::string &path)
{
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

int make_temp(std::string &pattern)
{
    return ::mkostemp(pattern.data(), O_CLOEXEC);
}

// 0, or EWOULDBLOCK while another process holds it in a way that excludes this one.
int lock_file(int fd, bool shared)
{
    return ::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0 ? 0 : errno;
}

bool examine(int fd, FileKey &key, bool &regular, long long &size)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        return false;
    key = { st.st_dev, st.st_ino };
    regular = S_ISREG(st.st_mode);
    size = st.st_size;
    return true;
}

const std::uint8_t *map_shared(int fd)
{
    void *map = ::mmap(nullptr, FLASH_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    return map == MAP_FAILED ? nullptr : static_cast<const std::uint8_t *>(map);
}

void unmap(const std::uint8_t *cells)
{
    ::munmap(const_cast<std::uint8_t *>(cells), FLASH_SIZE);
}
#endif

constexpr char TEMP_SUFFIX[] = ".XXXXXX";

std::string reason(int error)
{
    return std::strerror(error);
}

[[noreturn]] void fail(const std::string &path, const std::string &what)
{
    throw std::runtime_error("emulator state file " + path + ": " + what);
}

std::string hex(std::size_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%zx", v);
    return buf;
}

// A file descriptor, closed when it goes out of scope unless released.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : _fd(fd)
    { }
    ~Fd()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }

private:
    int _fd;
};

// A temporary file that is removed when it goes out of scope.
class TempName
{
public:
    explicit TempName(std::string name)
        : _name(std::move(name))
    { }
    ~TempName() { ::unlink(_name.c_str()); }
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;

private:
    std::string _name;
};

void write_all(int fd, std::span<const std::uint8_t> bytes, off_t offset, const std::string &path)
{
    while (!bytes.empty()) {
        const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw StoreError("emulator state file " + path + ": cannot write "
                + std::to_string(bytes.size()) + " bytes at offset " + hex(offset) + ": "
                + reason(n < 0 ? errno : ENOSPC));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += n;
    }
}

// Writes a new device image beside `path` and links it into place; a file that appeared there
// meanwhile (another process was quicker) is kept.
void create(const std::string &path, const DeviceSetup &setup)
{
    Flash flash;
    write_setup(flash, setup);
    const Bytes image = flash.read(FLASH_BASE, FLASH_SIZE);

    std::string temp = path + TEMP_SUFFIX;
    const Fd fd(make_temp(temp));
    if (fd.get() < 0)
        fail(path, "cannot create: " + reason(errno));
    const TempName cleanup(temp);
    try {
        write_all(fd.get(), image, 0, temp);
    } catch (const StoreError &e) {
        fail(path, std::string("cannot create: ") + e.what());
    }
    if (fsync(fd.get()) != 0)
        fail(path, "cannot create: " + reason(errno));
    if (link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        fail(path, "cannot create: " + reason(errno));
}

// Open state files of this process by (device, inode), so a file opened again is the same
// object and the same lock.
struct OpenFiles
{
    std::mutex mutex;
    std::map<FileKey, std::weak_ptr<StateFile>> files;
};

OpenFiles &open_files()
{
    static OpenFiles *const f = new OpenFiles; // outlives every device, see registry.cpp
    return *f;
}

} // namespace

StateFile::StateFile(int fd, std::string path, const std::uint8_t *mapped,
    std::pair<std::uint64_t, std::uint64_t> key)
    : _fd(fd)
    , _path(std::move(path))
    , _mapped(mapped)
    , _key(key)
{ }

StateFile::~StateFile()
{
    if (_mapped)
        unmap(_mapped);
    ::close(_fd); // also releases the lock
}

std::shared_ptr<StateFile> StateFile::open(
    const std::string &path, const DeviceSetup &setup, bool shared)
{
    if (path.empty())
        throw std::runtime_error("emulator state file: no path given");
    int raw = open_rw(path);
    if (raw < 0 && errno == ENOENT) {
        create(path, setup);
        raw = open_rw(path);
    }
    Fd fd(raw);
    if (fd.get() < 0)
        fail(path, "cannot open: " + reason(errno));

    FileKey key;
    bool regular = false;
    long long size = 0;
    if (!examine(fd.get(), key, regular, size))
        fail(path, "cannot examine: " + reason(errno));
    if (!regular)
        fail(path, "not a regular file");

    auto &registry = open_files();
    std::lock_guard lock(registry.mutex);
    if (const auto it = registry.files.find(key); it != registry.files.end()) {
        if (auto known = it->second.lock())
            return known;
    }

    if (const int error = lock_file(fd.get(), shared); error != 0) {
        if (error == EWOULDBLOCK)
            fail(path, "in use by another process");
        fail(path, "cannot lock: " + reason(error));
    }
    // Checked under the lock: nobody else is changing it now.
    if (!examine(fd.get(), key, regular, size))
        fail(path, "cannot examine: " + reason(errno));
    if (size != static_cast<long long>(FLASH_SIZE))
        fail(path,
            "holds " + std::to_string(size) + " bytes, expected " + std::to_string(FLASH_SIZE)
                + " (a raw image of the 1 MiB flash); left as it is");

    const std::uint8_t *mapped = nullptr;
    if (shared) {
        mapped = map_shared(fd.get());
        if (!mapped)
            fail(path, "cannot map: " + reason(errno));
    }
    std::shared_ptr<StateFile> file(new StateFile(fd.get(), path, mapped, key));
    fd.release();
    registry.files[key] = file;
    return file;
}

void StateFile::store(std::size_t offset, std::span<const std::uint8_t> bytes)
{
    write_all(_fd, bytes, static_cast<off_t>(offset), _path);
}

Bytes StateFile::contents() const
{
    Bytes image(FLASH_SIZE);
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n
            = pread(_fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(_path, "cannot read: " + reason(errno));
        if (n == 0)
            fail(_path,
                "ends after " + std::to_string(done) + " bytes, expected "
                    + std::to_string(FLASH_SIZE));
        done += static_cast<std::size_t>(n);
    }
    return image;
}

std::shared_ptr<Device> attach_file(const std::string &file, const DeviceSetup &setup, bool shared)
{
    const auto state = StateFile::open(file, setup, shared);
    Flash flash(state->contents(), state); // read without the emulator lock: 1 MiB of I/O

    std::lock_guard lock(registry_mutex());
    for (const auto &d : attached_locked()) {
        if (d->store_locked() == state.get())
            fail(file, "already backs the attached device " + d->path());
    }
    // The file is one device, and has one node, for every process that attaches it (shared
    // or one after the other), as a hidraw node is the device's.
    const auto [volume, index] = state->key();
    auto device = std::make_shared<EmuDevice>(
        state_file_node(file, "file-" + std::to_string(volume) + "-" + std::to_string(index)),
        std::move(flash));
    add_locked(device);
    return device;
}

} // namespace vexa::emu
