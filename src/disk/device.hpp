// The one narrow interface to the disk: a file descriptor, the device's length in whole
// blocks, and whole-block reads and writes at absolute offsets.
#pragma once

#include "disk/disk_block.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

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

// Reads ahead and gathers writes, so that a walk over many consecutive blocks costs a few
// large system calls instead of one per block. It only ever holds what the device holds or is
// about to be given, so every read sees every earlier write.
struct block_cache {
    std::vector<std::uint8_t> window; // blocks read ahead, from window_first on
    block_number window_first = 0;
    std::size_t readahead_blocks = 0;  // grows while reads run on, shrinks when they jump
    std::vector<std::uint8_t> pending; // consecutive blocks written, from pending_first on
    block_number pending_first = 0;
    std::optional<block_number> failed_write; // the first block the device did not take
};

struct device {
    unique_fd fd;
    // Blocks that lie wholly within the device; nothing at or past this is read or written.
    std::uint64_t block_count = 0;
    // Reading and writing through a device changes only this, never what the device holds
    // as the caller sees it.
    mutable block_cache cache{};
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

// Takes the buffer as block n. Consecutive blocks are gathered and handed to the device
// together, at the latest by flush_writes(). False when n is past the end, or when a write
// handed over here failed; after a failure nothing more is written.
bool write_block(const device& dev, block_number n, const disk_block& buffer);

// Hands every gathered block to the device; false when one of them was not written whole.
bool flush_writes(const device& dev);

// The first block that could not be written, once a write has failed. Blocks after it in the
// order they were written were not written either.
std::optional<block_number> failed_write(const device& dev);

// Makes every write reach the device, then closes it; false when either step fails.
bool sync_and_close(device& dev);

} // namespace kestrovane
