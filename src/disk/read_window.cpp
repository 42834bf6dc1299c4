// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the device: whole blocks through the read-ahead window, and a block beside a bad
// sector moved alone past the page cache (for reads, and for the writes that need it).
#include "disk/read_window.hpp"

#include "disk/device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "block offsets need a 64-bit off_t (_FILE_OFFSET_BITS=64)");

namespace kestrovane {

off_t block_offset(std::uint64_t n) {
    return static_cast<off_t>(n) * off_t{BLOCK_SIZE};
}

namespace {

// A jump in the reads starts with one page. Reads that run on take a thirty-second of what
// they have read so far, up to 1 MiB: a walk that stops reads at most about 3 % past its end,
// and a long one still reads 1 MiB at a time. Blocks known to be read (expect_reads()) go 1 MiB
// at a time from the first.
constexpr std::uint64_t MIN_READAHEAD_BLOCKS = 8;
constexpr std::uint64_t MAX_READAHEAD_BLOCKS = 2048;
constexpr std::uint64_t READAHEAD_SHARE = 32;

std::uint64_t window_end(const read_window& window) {
    return window.first + window.blocks.size();
}

ssize_t pread_retrying(int fd, std::uint8_t* into, std::size_t bytes, off_t offset) {
    ssize_t got = -1;
    do {
        got = ::pread(fd, into, bytes, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Notes blocks first to end - 1 as read, where they are expected.
void mark_read(read_window& window, std::uint64_t first, std::uint64_t end) {
    const std::uint64_t expected_end = window.expected_first + window.expected_unread.size();
    const std::uint64_t from = std::max<std::uint64_t>(first, window.expected_first);
    const std::uint64_t to = std::min(end, expected_end);
    if (from < to) {
        const auto at = window.expected_unread.begin();
        std::fill(at + static_cast<std::ptrdiff_t>(from - window.expected_first),
                  at + static_cast<std::ptrdiff_t>(to - window.expected_first), std::uint8_t{0});
    }
}

// How many expected blocks from n on are still unread, up to `most`: none when n is not one.
std::uint64_t unread_expected(const read_window& window, block_number n, std::uint64_t most) {
    if (n < window.expected_first || n - window.expected_first >= window.expected_unread.size()) {
        return 0;
    }
    const std::size_t at = n - window.expected_first;
    const std::size_t span =
        static_cast<std::size_t>(std::min<std::uint64_t>(most, window.expected_unread.size() - at));
    const std::uint8_t* from = window.expected_unread.data() + at;
    const void* read = std::memchr(from, 0, span);
    return read == nullptr
               ? span
               : static_cast<std::size_t>(static_cast<const std::uint8_t*>(read) - from);
}

// Reads `count` blocks from block n into the window, which keeps the whole blocks that came
// back; false when not even block n did. The window's memory is reused from read to read.
bool read_into_window(const device& dev, block_number n, std::uint64_t count) {
    read_window& window = dev.window;
    window.blocks.resize(static_cast<std::size_t>(count));
    window.first = n;
    const ssize_t got = pread_retrying(dev.fd.get(), window.blocks.front().data(),
                                       window.blocks.size() * BLOCK_SIZE, block_offset(n));
    const std::size_t whole = got < 0 ? 0 : static_cast<std::size_t>(got) / BLOCK_SIZE;
    window.blocks.resize(whole);
    mark_read(window, n, window_end(window));
    return whole > 0;
}

// Reads block n alone past the page cache, into the window as its only block.
bool read_alone_into_window(const device& dev, block_number n) {
    disk_block block;
    if (!transfer_directly(dev, n, block.data(), false)) {
        return false;
    }
    read_window& window = dev.window;
    window.blocks.assign(1, block);
    window.first = n;
    mark_read(window, n, n + 1);
    return true;
}

// Block n in the window, read ahead into it when it is not there yet; nothing when it cannot
// be read.
const disk_block* windowed(const device& dev, block_number n) {
    read_window& window = dev.window;
    if (n >= window.first && n < window_end(window)) {
        return &window.blocks[n - window.first];
    }
    const bool runs_on = !window.blocks.empty() && n == window_end(window);
    window.run_blocks = runs_on ? window.run_blocks : 0;
    std::uint64_t wanted = unread_expected(window, n, MAX_READAHEAD_BLOCKS);
    if (wanted == 0) {
        wanted = std::clamp(window.run_blocks / READAHEAD_SHARE, MIN_READAHEAD_BLOCKS,
                            MAX_READAHEAD_BLOCKS);
    }
    // When the read ahead stops short of block n (a bad block further on fails the whole
    // read), block n is read alone, so that only a block that really cannot be read counts
    // as unreadable.
    if (read_into_window(dev, n, std::min<std::uint64_t>(wanted, dev.block_count - n)) ||
        read_into_window(dev, n, 1) || read_alone_into_window(dev, n)) {
        window.run_blocks += window.blocks.size();
        return &window.blocks.front();
    }
    window.run_blocks = 0;
    return nullptr;
}

read_status status_of(const disk_block& block) {
    return block_sum(block) == 0 ? read_status::valid : read_status::bad_checksum;
}

} // namespace

bool transfer_directly(const device& dev, block_number n, std::uint8_t* data, bool write) {
    const int fd = dev.fd.get();
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat status {};
    if (flags < 0 || ::fstat(fd, &status) != 0) {
        return false;
    }
    // BLKSSZGET, spelled out: the headers that name it also define a BLOCK_SIZE of 1024.
    constexpr unsigned long get_sector_size = _IO(0x12, 104);
    int sector = static_cast<int>(BLOCK_SIZE);
    if (S_ISBLK(status.st_mode) &&
        (::ioctl(fd, get_sector_size, &sector) != 0 || sector < static_cast<int>(BLOCK_SIZE) ||
         sector > 65536 || (sector & (sector - 1)) != 0)) {
        return false;
    }
    const auto span = static_cast<std::size_t>(sector);
    if (write && span != BLOCK_SIZE) {
        return false;
    }
    const off_t offset = block_offset(n);
    const off_t start = offset / static_cast<off_t>(span) * static_cast<off_t>(span);
    const auto within = static_cast<std::size_t>(offset - start);
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, span) != 0) {
        return false;
    }
    const std::unique_ptr<void, decltype(&std::free)> owned(memory, &std::free);
    auto* buffer = static_cast<std::uint8_t*>(memory);
    if (write) {
        std::copy_n(data, BLOCK_SIZE, buffer);
    }
    bool whole = false;
    if (::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0) {
        ssize_t done = -1;
        do {
            done = write ? ::pwrite(fd, buffer, span, start) : ::pread(fd, buffer, span, start);
        } while (done < 0 && errno == EINTR);
        whole = done >= static_cast<ssize_t>(within + BLOCK_SIZE);
        // Back through the cache for everything else: a handle left direct would fail the
        // window's unaligned reads.
        whole = ::fcntl(fd, F_SETFL, flags) == 0 && whole;
    }
    if (whole && !write) {
        std::copy_n(buffer + within, BLOCK_SIZE, data);
    }
    return whole;
}

void drop_written(read_window& window, block_number first, std::uint64_t count) {
    if (first < window_end(window) && first + count > window.first) {
        window.blocks.clear();
    }
}

void expect_reads(const device& dev, block_number first, std::uint64_t count) {
    read_window& window = dev.window;
    window.expected_first = first;
    window.expected_unread.assign(
        static_cast<std::size_t>(first < dev.block_count ? std::min(count, dev.block_count - first)
                                                         : 0),
        std::uint8_t{1});
    // What the window holds now has been read already.
    mark_read(window, window.first, window_end(window));
}

read_status read_block_in_place(const device& dev, block_number n, const disk_block*& block) {
    block = n < dev.block_count ? windowed(dev, n) : nullptr;
    return block == nullptr ? read_status::unreadable : status_of(*block);
}

read_status read_block(const device& dev, block_number n, disk_block& buffer) {
    const disk_block* block = nullptr;
    const read_status status = read_block_in_place(dev, n, block);
    if (block == nullptr) {
        buffer.fill(0);
    } else {
        buffer = *block;
    }
    return status;
}

read_status read_far_block(const device& dev, std::uint64_t n, disk_block& buffer) {
    if (n <= std::numeric_limits<block_number>::max()) {
        return read_block(dev, static_cast<block_number>(n), buffer);
    }
    buffer.fill(0);
    // Whole blocks only, and off_t must hold the offset.
    if (n >= dev.block_count || n > std::numeric_limits<std::uint64_t>::max() / BLOCK_SIZE / 2) {
        return read_status::unreadable;
    }
    const ssize_t got = pread_retrying(dev.fd.get(), buffer.data(), BLOCK_SIZE, block_offset(n));
    if (got != static_cast<ssize_t>(BLOCK_SIZE)) {
        buffer.fill(0);
        return read_status::unreadable;
    }
    return status_of(buffer);
}

std::optional<longword> read_block_id(const device& dev, block_number n) {
    const disk_block* block = n < dev.block_count ? windowed(dev, n) : nullptr;
    if (block == nullptr) {
        return std::nullopt;
    }
    return block_id(*block);
}

std::span<const disk_block> read_blocks_in_place(const device& dev, block_number n,
                                                 std::uint64_t most) {
    const disk_block* block = n < dev.block_count && most > 0 ? windowed(dev, n) : nullptr;
    if (block == nullptr) {
        return {};
    }
    return {block, static_cast<std::size_t>(std::min(window_end(dev.window) - n, most))};
}

} // namespace kestrovane
