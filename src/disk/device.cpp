// SPDX-License-Identifier: GPL-2.0-or-later
// Block access on the device with pread/pwritev at 64-bit offsets, every call checked.
#include "disk/device.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>

static_assert(sizeof(off_t) == 8, "block offsets need a 64-bit off_t (_FILE_OFFSET_BITS=64)");

namespace kestrovane {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

unique_fd::~unique_fd() {
    close();
}

int unique_fd::release() {
    return std::exchange(fd_, -1);
}

bool unique_fd::close() {
    if (fd_ < 0) {
        return true;
    }
    // Linux frees the descriptor even when close() reports an error, so never retry it.
    return ::close(release()) == 0;
}

unique_fd open_file(const char* path, int flags, mode_t mode) {
    unique_fd fd{::open(path, flags | O_CLOEXEC, mode)};
    if (fd.get() >= 0 && fd.get() <= STDERR_FILENO) {
        unique_fd moved{::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1)};
        return moved; // closes the low descriptor again, or gives -1 when none is free
    }
    return fd;
}

namespace {

off_t block_offset(block_number n) {
    return static_cast<off_t>(n) * off_t{BLOCK_SIZE};
}

// A block device set read-only (a write-protected disk, `losetup --read-only`) still opens
// for writing, and only its first write fails; asking first refuses it before anything
// starts.
bool is_read_only_block_device(int fd, const struct stat& status) {
    // BLKROGET, spelled out: the headers that name it also define a BLOCK_SIZE of 1024.
    constexpr unsigned long get_read_only = _IO(0x12, 94);
    int read_only = 0;
    return S_ISBLK(status.st_mode) && ::ioctl(fd, get_read_only, &read_only) == 0 && read_only != 0;
}

// RLIMIT_FSIZE cuts a write to a plain file at the limit and writes what lies below it, so a
// disk image longer than the limit could get half a block. Block devices are not limited.
bool file_size_limit_cuts(const struct stat& status, off_t length) {
    struct rlimit limit {};
    return S_ISREG(status.st_mode) && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
           limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < static_cast<rlim_t>(length);
}

// What refuses a device for writing even once it is open for writing; a handle opened
// read-only can ask the same.
bool refuses_writing(int fd, const struct stat& status, off_t length) {
    return is_read_only_block_device(fd, status) || file_size_limit_cuts(status, length);
}

} // namespace

std::optional<device> open_device(const char* path, device_access access) {
    const int mode = access == device_access::read_only ? O_RDONLY : O_RDWR;
    unique_fd fd = open_file(path, mode);
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        return std::nullopt;
    }
    // Seeking to the end gives the length of block devices as well as of plain files.
    const off_t length = ::lseek(fd.get(), 0, SEEK_END);
    if (length < 0) {
        return std::nullopt;
    }
    if (access == device_access::read_write && refuses_writing(fd.get(), status, length)) {
        errno = EROFS;
        return std::nullopt;
    }
    // Linux's RDB partition scan, when an RDSK block's sum fails, zeroes the longword at 0xdc in
    // its cached copy of the block and tries again; while anything holds the disk open (a
    // mounted partition does), reads would be served from that copy. Dropping what the kernel
    // caches of the whole disk (clean pages only, so nothing written is lost) makes every read
    // through this handle come from the disk, as boot firmware reads it. Advice, not a command:
    // a kernel that keeps the pages still serves reads from them, so its answer changes nothing.
    if (S_ISBLK(status.st_mode)) {
        static_cast<void>(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED));
    }
    return device{std::move(fd), static_cast<std::uint64_t>(length) / BLOCK_SIZE};
}

bool opens_for_writing(const device& dev, const char* path) {
    // access() decides as open() would, for the effective user: permissions, and a read-only
    // mount for anything but a device node (whose writes no mount flag stops).
    if (::faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) != 0) {
        return false;
    }
    struct stat status {};
    if (::fstat(dev.fd.get(), &status) != 0) {
        return false;
    }
    const off_t length = ::lseek(dev.fd.get(), 0, SEEK_END);
    return length >= 0 && !refuses_writing(dev.fd.get(), status, length);
}

bool lock_device(const device& dev, device_lock kind, std::chrono::milliseconds patience) {
    const int operation = (kind == device_lock::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    // Polling keeps the run free of timers and signal handlers; a holder is usually gone
    // within a second.
    constexpr auto pause = std::chrono::milliseconds(50);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(dev.fd.get(), operation) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
}

namespace {

// A jump in the reads starts with one page. Reads that run on take a thirty-second of what
// they have read so far, up to 1 MiB: a walk that stops reads at most about 3 % past its end,
// and a long one still reads 1 MiB at a time. Blocks known to be read (expect_reads()) go 1 MiB
// at a time from the first.
constexpr std::uint64_t MIN_READAHEAD_BLOCKS = 8;
constexpr std::uint64_t MAX_READAHEAD_BLOCKS = 2048;
constexpr std::uint64_t READAHEAD_SHARE = 32;
// At most this much goes to the device in one call: few calls, and a signal or a failure is
// never far behind the write it follows. Whole installs writing 256 KiB to 4 MiB at a time
// measured within 2 % of each other on a loop device over memory and over a disk file; the
// benchmark builds the installer with each size to measure them again (bench/run --write-sizes).
#ifndef KESTROVANE_WRITE_KIB
#define KESTROVANE_WRITE_KIB 1024
#endif
constexpr std::size_t MAX_BYTES_PER_WRITE = std::size_t{KESTROVANE_WRITE_KIB} << 10;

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

// The kernel reads and writes a block device through its page cache in pages (or in its
// larger blocks), and one bad sector fails every read of the sectors that share its page, and
// every write to them, which must read the page first. Past the cache (O_DIRECT), a readable
// neighbour reads and writes alone. The transfer covers the device's logical block, 512 bytes
// on most disks (a write only where it is 512), through a buffer aligned as O_DIRECT needs;
// false where that fails, or where the device or file system takes no O_DIRECT.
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
    const ssize_t got =
        pread_retrying(dev.fd.get(), buffer.data(), BLOCK_SIZE, static_cast<off_t>(n * BLOCK_SIZE));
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

std::optional<block_number> write_blocks(const device& dev, block_number first,
                                         std::span<const std::uint8_t> bytes) {
    const std::uint64_t blocks = bytes.size() / BLOCK_SIZE;
    if (first >= dev.block_count || blocks > dev.block_count - first) {
        return first;
    }
    std::size_t done = 0; // bytes that reached the device
    while (done < bytes.size()) {
        const std::size_t length = std::min(bytes.size() - done, MAX_BYTES_PER_WRITE);
        ssize_t put = ::pwrite(dev.fd.get(), bytes.data() + done, length,
                               block_offset(first) + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A block that shares its page with a bad sector is written alone, past the cache.
        if (put < 0 && errno == EIO && done % BLOCK_SIZE == 0) {
            disk_block alone;
            std::copy_n(bytes.data() + done, BLOCK_SIZE, alone.begin());
            const auto n = first + static_cast<block_number>(done / BLOCK_SIZE);
            put = transfer_directly(dev, n, alone.data(), true) ? ssize_t{BLOCK_SIZE} : -1;
        }
        if (put <= 0) {
            break;
        }
        // Only whole blocks count as written; the rest of one written in part goes next.
        const std::size_t whole = (done + static_cast<std::size_t>(put)) / BLOCK_SIZE * BLOCK_SIZE;
        if (dev.record != nullptr) {
            for (std::size_t at = done / BLOCK_SIZE * BLOCK_SIZE; at < whole; at += BLOCK_SIZE) {
                device_event event{device_event::kind::write,
                                   first + static_cast<block_number>(at / BLOCK_SIZE),
                                   {}};
                std::copy_n(bytes.data() + at, BLOCK_SIZE, event.bytes.begin());
                dev.record->push_back(event);
            }
        }
        done += static_cast<std::size_t>(put);
    }
    // Reads see every write made through the handle: a window that overlaps what was written
    // is dropped (its memory is kept for the next read).
    read_window& window = dev.window;
    if (done > 0 && first < window_end(window) && first + blocks > window.first) {
        window.blocks.clear();
    }
    if (done < bytes.size()) {
        return first + static_cast<block_number>(done / BLOCK_SIZE);
    }
    return std::nullopt;
}

bool write_block(const device& dev, block_number n, const disk_block& buffer) {
    return !write_blocks(dev, n, buffer).has_value();
}

bool flush_device(const device& dev) {
    if (::fsync(dev.fd.get()) != 0) {
        return false;
    }
    if (dev.record != nullptr) {
        dev.record->push_back({device_event::kind::flush, 0, {}});
    }
    return true;
}

bool close_device(device& dev) {
    return dev.fd.close();
}

} // namespace kestrovane
