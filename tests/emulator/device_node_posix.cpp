#include "emulator/device_node.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::emu {

namespace {

struct NodeFolder
{
    std::mutex mutex;
    std::string path; // made at the first device
    std::vector<std::string> nodes;
};

NodeFolder &folder()
{
    static NodeFolder *const f = new NodeFolder; // lives as long as the process
    return *f;
}

void remove_nodes()
{
    NodeFolder &f = folder();
    const std::lock_guard lock(f.mutex);
    for (const std::string &node : f.nodes)
        ::unlink(node.c_str());
    if (!f.path.empty())
        ::rmdir(f.path.c_str());
}

// Creates the node at `path` (an empty file that everyone may open, as the udev rule lets the
// user at the desk open the adapter); true when it is there. A node that exists is taken as it
// is, whoever owns it and whatever its mode: like a hidraw node, its mode decides who may open
// the device (a test takes the udev rule away by changing it).
bool make_node(const std::string &path)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISREG(st.st_mode);
    const int fd
        = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) // made by another process in the meantime
        return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    (void)::fchmod(fd, 0666);
    ::close(fd);
    return true;
}

} // namespace

std::string device_node(const std::string &instance)
{
    NodeFolder &f = folder();
    const std::lock_guard lock(f.mutex);
    if (f.path.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexa-emu-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            return "emu-vexa-" + instance; // no node: nothing to lock, as with a vanished one
        ::chmod(pattern.c_str(), 0755);
        f.path = pattern;
        std::atexit(remove_nodes);
    }
    const std::string node = f.path + "/emu-vexa-" + instance;
    if (!make_node(node))
        return "emu-vexa-" + instance;
    f.nodes.push_back(node);
    return node;
}

std::string state_file_node(const std::string &state_file, const std::string &instance)
{
    const std::string node = state_file + ".node";
    return make_node(node) ? node : device_node(instance);
}

} // namespace vexa::emu
