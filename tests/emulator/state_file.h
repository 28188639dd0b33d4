#pragma once
// A device's flash kept in a file: a raw image of the 1 MiB flash, file offset 0 being address
// FLASH_BASE, so outside tools read Block 1 at offset 0x4000. The flash writes every change
// through with pwrite, only the changed bytes. A missing file is created in one step (written
// beside it, then linked into place) so that an interrupted creation never leaves half a
// device behind. While open, the file is locked (flock) against other processes: two
// processes writing one image from their own copies would lose each other's changes. Within
// one process an open file is shared by everyone who opens it again.
//
// Shared, the file is one device that several processes reach at once, as two programs reach
// one hidraw node: each reads the flash from a shared mapping of the file and writes through
// to it, and a process that wants the file for itself alone is refused meanwhile.

#include "emulator/flash.h"

#include <memory>
#include <string>
#include <utility>

namespace vexa::emu {

class StateFile final : public FlashStore
{
public:
    // The open state file at `path`, created from `setup` when missing. Throws
    // std::runtime_error naming the path and the reason; a file of the wrong kind or size is
    // left untouched.
    static std::shared_ptr<StateFile> open(
        const std::string &path, const DeviceSetup &setup, bool shared = false);

    ~StateFile() override;
    StateFile(const StateFile &) = delete;
    StateFile &operator=(const StateFile &) = delete;

    void store(std::size_t offset, std::span<const std::uint8_t> bytes) override;
    const std::uint8_t *shared_cells() const override { return _mapped; }
    // The whole image as the file holds it now; throws std::runtime_error.
    Bytes contents() const;
    const std::string &path() const { return _path; }
    // The file's identity on this machine (device and inode, or volume and file index).
    std::pair<std::uint64_t, std::uint64_t> key() const { return _key; }

private:
    StateFile(int fd, std::string path, const std::uint8_t *mapped,
        std::pair<std::uint64_t, std::uint64_t> key);

    int _fd;
    std::string _path;
    const std::uint8_t *_mapped; // the whole file, when shared
    std::pair<std::uint64_t, std::uint64_t> _key;
};

} // namespace vexa::emu
