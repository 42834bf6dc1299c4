// SPDX-License-Identifier: GPL-2.0-or-later
// Block access on the device with pread/pwritev at 64-bit offsets, every call checked.
#include "disk/device.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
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

unique_fd open_file(const char* path, int flags) {
    unique_fd fd{::open(path, flags | O_CLOEXEC)};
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

// A jump in the reads starts with one page. Reads that run on take a quarter of what they
// have read so far, up to 1 MiB: a walk that stops reads at most a quarter past its end.
constexpr std::uint64_t MIN_READAHEAD_BLOCKS = 8;
constexpr std::uint64_t MAX_READAHEAD_BLOCKS = 2048;
// At most this many blocks go to the device in one call.
constexpr std::size_t MAX_BLOCKS_PER_WRITE = 1024;

std::uint64_t window_end(const read_window& window) {
    return window.first + window.bytes.size() / BLOCK_SIZE;
}

read_status status_of(const disk_block& buffer) {
    return block_sum(buffer) == 0 ? read_status::valid : read_status::bad_checksum;
}

ssize_t pread_retrying(int fd, std::uint8_t* into, std::size_t bytes, off_t offset) {
    ssize_t got = -1;
    do {
        got = ::pread(fd, into, bytes, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Reads ahead from block n into the window, which keeps the whole blocks that came back;
// false when not even block n did. The window's memory is reused from read to read.
bool fill_window(const device& dev, block_number n) {
    read_window& window = dev.window;
    const bool runs_on = !window.bytes.empty() && n == window_end(window);
    window.run_blocks = runs_on ? window.run_blocks : 0;
    const std::uint64_t wanted =
        std::clamp(window.run_blocks / 4, MIN_READAHEAD_BLOCKS, MAX_READAHEAD_BLOCKS);
    const std::uint64_t blocks = std::min<std::uint64_t>(wanted, dev.block_count - n);
    window.bytes.resize(static_cast<std::size_t>(blocks) * BLOCK_SIZE);
    window.first = n;
    const ssize_t got =
        pread_retrying(dev.fd.get(), window.bytes.data(), window.bytes.size(), block_offset(n));
    const std::size_t whole = got < 0 ? 0 : static_cast<std::size_t>(got) / BLOCK_SIZE;
    window.bytes.resize(whole * BLOCK_SIZE);
    window.run_blocks += whole;
    return whole > 0;
}

} // namespace

read_status read_block(const device& dev, block_number n, disk_block& buffer) {
    if (n >= dev.block_count) {
        buffer.fill(0);
        return read_status::unreadable;
    }
    if (const auto held = dev.staged.find(n); held != dev.staged.end()) {
        buffer = held->second;
        return status_of(buffer);
    }
    const read_window& window = dev.window;
    if ((n >= window.first && n < window_end(window)) || fill_window(dev, n)) {
        std::copy_n(window.bytes.data() + static_cast<std::size_t>(n - window.first) * BLOCK_SIZE,
                    BLOCK_SIZE, buffer.data());
        return status_of(buffer);
    }
    // The read ahead stopped short of block n: read it alone, so that only a block that
    // really cannot be read counts as unreadable.
    if (pread_retrying(dev.fd.get(), buffer.data(), buffer.size(), block_offset(n)) !=
        static_cast<ssize_t>(buffer.size())) {
        buffer.fill(0);
        return read_status::unreadable;
    }
    return status_of(buffer);
}

bool write_block(const device& dev, block_number n, const disk_block& buffer) {
    if (n >= dev.block_count) {
        return false;
    }
    if (dev.pieces.empty()) {
        dev.pieces.resize(MAX_BLOCKS_PER_WRITE);
    }
    dev.staged.insert_or_assign(n, buffer);
    return true;
}

void drop_held_writes(const device& dev) {
    dev.staged.clear();
}

namespace {

// Writes a run of consecutive held blocks from `first` on; gives the first block that did not
// reach the device whole.
std::optional<block_number> put_run(const device& dev, block_number first,
                                    std::span<const block_number> run) {
    // Every block named is held, so write_block() has made room for the pieces.
    iovec* const pieces = dev.pieces.data();
    std::size_t count = 0;
    for (const block_number n : run) {
        pieces[count++] = {dev.staged.at(n).data(), BLOCK_SIZE};
    }
    std::size_t next = 0; // the first piece not yet written whole
    off_t offset = block_offset(first);
    while (next < count) {
        const ssize_t put =
            ::pwritev(dev.fd.get(), pieces + next, static_cast<int>(count - next), offset);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return first + static_cast<block_number>(next);
        }
        offset += put;
        auto left = static_cast<std::size_t>(put);
        while (next < count && left >= pieces[next].iov_len) {
            left -= pieces[next].iov_len;
            if (dev.record != nullptr) {
                const block_number n = first + static_cast<block_number>(next);
                dev.record->push_back({device_event::kind::write, n, dev.staged.at(n)});
            }
            ++next;
        }
        if (left > 0) { // a block written in part: the rest of it goes next
            pieces[next].iov_base = static_cast<std::uint8_t*>(pieces[next].iov_base) + left;
            pieces[next].iov_len -= left;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<block_number> put_blocks(const device& dev, std::span<const block_number> blocks) {
    std::size_t start = 0;
    while (start < blocks.size()) {
        std::size_t end = start + 1;
        while (end < blocks.size() && end - start < MAX_BLOCKS_PER_WRITE &&
               blocks[end] == blocks[end - 1] + 1) {
            ++end;
        }
        if (const auto failed = put_run(dev, blocks[start], blocks.subspan(start, end - start))) {
            return failed;
        }
        start = end;
    }
    return std::nullopt;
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
