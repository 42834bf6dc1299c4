// The one narrow interface to the disk: a file descriptor, the device's length in whole
// blocks, and whole-block reads and writes at absolute offsets.
#pragma once

#include "disk/disk_block.hpp"

#include <cstdint>
#include <optional>

namespace kestrovane {

// Owns a file descriptor and closes it once.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();

    int get() const { return fd_; }
    int release();
    // Closes now and reports whether close() succeeded.
    bool close();

private:
    int fd_ = -1;
};

struct device {
    unique_fd fd;
    // Blocks that lie wholly within the device; nothing at or past this is read or written.
    std::uint64_t block_count = 0;
};

enum class device_access { read_write, read_only };

// Opens an existing device, never creating or truncating it.
std::optional<device> open_device(const char* path,
                                  device_access access = device_access::read_write);

enum class read_status {
    valid,        // read whole, and its sum is zero
    bad_checksum, // read whole, but its sum is not zero; the buffer holds what was read
    unreadable,   // past the end, or the read failed or came up short; the buffer is zeroed
};

read_status read_block(const device& dev, block_number n, disk_block& buffer);

// Writes the buffer as block n; false when it is past the end or not written whole.
bool write_block(const device& dev, block_number n, const disk_block& buffer);

// Makes every write reach the device, then closes it; false when either step fails.
bool sync_and_close(device& dev);

} // namespace kestrovane
