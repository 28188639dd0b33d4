#include "emulator/state_file.h"

#include "emulator/device_image.h"
#include "emulator/emu_device.h"
#include "emulator/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::emu {

namespace {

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
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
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
    const Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0)
        fail(path, "cannot create: " + reason(errno));
    const TempName cleanup(temp);
    try {
        write_all(fd.get(), image, 0, temp);
    } catch (const StoreError &e) {
        fail(path, std::string("cannot create: ") + e.what());
    }
    if (::fsync(fd.get()) != 0)
        fail(path, "cannot create: " + reason(errno));
    if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        fail(path, "cannot create: " + reason(errno));
}

// Open state files of this process by (device, inode), so a file opened again is the same
// object and the same lock.
struct OpenFiles
{
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<StateFile>> files;
};

OpenFiles &open_files()
{
    static OpenFiles *const f = new OpenFiles; // outlives every device, see registry.cpp
    return *f;
}

} // namespace

StateFile::StateFile(int fd, std::string path, const std::uint8_t *mapped)
    : _fd(fd)
    , _path(std::move(path))
    , _mapped(mapped)
{ }

StateFile::~StateFile()
{
    if (_mapped)
        ::munmap(const_cast<std::uint8_t *>(_mapped), FLASH_SIZE);
    ::close(_fd); // also releases the lock
}

std::shared_ptr<StateFile> StateFile::open(
    const std::string &path, const DeviceSetup &setup, bool shared)
{
    if (path.empty())
        throw std::runtime_error("emulator state file: no path given");
    const auto open_rw = [&] { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); };
    int raw = open_rw();
    if (raw < 0 && errno == ENOENT) {
        create(path, setup);
        raw = open_rw();
    }
    Fd fd(raw);
    if (fd.get() < 0)
        fail(path, "cannot open: " + reason(errno));

    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        fail(path, "cannot examine: " + reason(errno));
    if (!S_ISREG(st.st_mode))
        fail(path, "not a regular file");

    auto &registry = open_files();
    std::lock_guard lock(registry.mutex);
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (const auto it = registry.files.find(key); it != registry.files.end()) {
        if (auto known = it->second.lock())
            return known;
    }

    if (::flock(fd.get(), (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            fail(path, "in use by another process");
        fail(path, "cannot lock: " + reason(errno));
    }
    // Checked under the lock: nobody else is changing it now.
    if (::fstat(fd.get(), &st) != 0)
        fail(path, "cannot examine: " + reason(errno));
    if (st.st_size != static_cast<off_t>(FLASH_SIZE))
        fail(path,
            "holds " + std::to_string(st.st_size) + " bytes, expected " + std::to_string(FLASH_SIZE)
                + " (a raw image of the 1 MiB flash); left as it is");

    const std::uint8_t *mapped = nullptr;
    if (shared) {
        void *map = ::mmap(nullptr, FLASH_SIZE, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (map == MAP_FAILED)
            fail(path, "cannot map: " + reason(errno));
        mapped = static_cast<const std::uint8_t *>(map);
    }
    std::shared_ptr<StateFile> file(new StateFile(fd.get(), path, mapped));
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
            = ::pread(_fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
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

std::shared_ptr<Device> attach_file(
    const std::string &file, const DeviceSetup &setup, bool shared)
{
    const auto state = StateFile::open(file, setup, shared);
    Flash flash(state->contents(), state); // read without the emulator lock: 1 MiB of I/O

    std::lock_guard lock(registry_mutex());
    for (const auto &d : attached_locked()) {
        if (d->store_locked() == state.get())
            fail(file, "already backs the attached device " + d->path());
    }
    // A shared file is one device for every process, as a hidraw node is: its path names the
    // file, the same in each of them.
    struct stat st = {};
    const bool named = shared && ::stat(file.c_str(), &st) == 0;
    auto device = std::make_shared<EmuDevice>(
        named ? "emu-vexa-shared-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino)
              : next_path_locked(),
        std::move(flash));
    add_locked(device);
    return device;
}

} // namespace vexa::emu
