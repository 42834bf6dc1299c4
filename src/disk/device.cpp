// SPDX-License-Identifier: GPL-2.0-or-later
// The device opened, locked, written and flushed, every call checked; its reads, through the
// read-ahead window, are in read_window.cpp.
#include "disk/device.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>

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

// At most this much goes to the device in one call: few calls, and a signal or a failure is
// never far behind the write it follows. Whole installs writing 256 KiB to 4 MiB at a time
// measured within 2 % of each other on a loop device over memory and over a disk file; the
// benchmark builds the installer with each size to measure them again (bench/run --write-sizes).
#ifndef KESTROVANE_WRITE_KIB
#define KESTROVANE_WRITE_KIB 1024
#endif
constexpr std::size_t MAX_BYTES_PER_WRITE = std::size_t{KESTROVANE_WRITE_KIB} << 10;

} // namespace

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
    if (done > 0) {
        drop_written(dev.window, first, blocks);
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
