// SPDX-License-Identifier: GPL-2.0-or-later
// The one narrow interface to the disk: a file descriptor, the device's length in whole
// blocks, whole-block reads through a read-ahead window, whole-block writes and flushes.
#pragma once

#include "disk/disk_block.hpp"
#include "disk/read_window.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>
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

// Opens a file (close-on-exec) on a descriptor above 2: with standard output closed, the
// next open would otherwise take descriptor 1, and the progress text would land in the file.
// `mode` is that of a file O_CREAT makes.
unique_fd open_file(const char* path, int flags, mode_t mode = 0);

// What reached the device, in order; kept only when a caller asks for it (tests and the
// fuzzer rebuild from it every state a crash could leave).
struct device_event {
    enum class kind { write, flush };
    kind what = kind::write;
    block_number block = 0; // for a write
    disk_block bytes{};     // for a write
};
using device_record = std::vector<device_event>;

struct device {
    unique_fd fd;
    // Blocks that lie wholly within the device; nothing at or past this is read or written.
    std::uint64_t block_count = 0;
    // Reading changes only what is cached, never what the device holds.
    mutable read_window window{};
    device_record* record = nullptr;
};

enum class device_access { read_write, read_only };

// Opens an existing device, never creating or truncating it. A block device set read-only is
// refused for writing, and so is a plain file that the process's file-size limit would cut
// short: a write stopped at the limit would leave half a block.
std::optional<device> open_device(const char* path,
                                  device_access access = device_access::read_write);

// Whether open_device(path) would open the device for writing, asked of a handle on it that
// is open read-only, without opening it for writing: the same checks, and the permission and
// read-only mount that open() itself would refuse.
bool opens_for_writing(const device& dev, const char* path);

enum class device_lock { shared, exclusive };

// Takes a BSD lock on the whole device, as disk tools and udev agree: exclusive while its
// tables change, shared while they are read. Waits for another holder up to `patience`.
bool lock_device(const device& dev, device_lock kind, std::chrono::milliseconds patience);

enum class read_status {
    valid,        // read whole, and its sum is zero
    bad_checksum, // read whole, but its sum is not zero; the buffer holds what was read
    unreadable,   // past the end, or the read failed or came up short; the buffer is zeroed
};

// Tells the handle that each of `count` blocks from `first` on will be read, in whatever
// order: those not read yet then go in runs as long as the window takes, each read once and
// none past the last. Reads of other blocks, and of these once read, read ahead as before.
void expect_reads(const device& dev, block_number first, std::uint64_t count);

// Block n as the device holds it.
read_status read_block(const device& dev, block_number n, disk_block& buffer);

// Block n of a device whose blocks are counted in 64 bits: a link of the PART list times the
// RDB's block size may name a block past 2^32 - 1, which Linux reads. Such a block is read on
// its own, past the read window.
read_status read_far_block(const device& dev, std::uint64_t n, disk_block& buffer);

// Block n where it lies in the read window, without a copy: `block` points at it until the
// next read or write through the handle; nothing is pointed at when it is unreadable.
read_status read_block_in_place(const device& dev, block_number n, const disk_block*& block);

// The id of block n, taken from the read window without copying or summing the block: all
// that the free-block search decides on. Nothing when the block cannot be read.
std::optional<longword> read_block_id(const device& dev, block_number n);

// Blocks n, n + 1, ... up to `most` of them, where they lie in the read window, without a copy
// and unsummed: block n read as read_block_in_place() reads it, and those after it that the
// window already holds. A walk over consecutive blocks steps through them at the cost of an
// index; empty when block n cannot be read. Valid until the next read or write through the
// handle.
std::span<const disk_block> read_blocks_in_place(const device& dev, block_number n,
                                                 std::uint64_t most);

// Writes `bytes`, whole blocks, to the device as blocks `first` on, in calls of up to 1 MiB.
// Gives the first block that did not reach the device whole, or nothing when all did; after
// a failure nothing more is written. Allocates nothing unless the device keeps a record.
std::optional<block_number> write_blocks(const device& dev, block_number first,
                                         std::span<const std::uint8_t> bytes);

// Writes the buffer to the device as block n; false when it did not reach the device whole.
bool write_block(const device& dev, block_number n, const disk_block& buffer);

// Makes everything written so far reach the device (fsync); false when that fails.
bool flush_device(const device& dev);

// Closes the device; false when close() reports an error.
bool close_device(device& dev);

} // namespace kestrovane
