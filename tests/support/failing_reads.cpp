// SPDX-License-Identifier: GPL-2.0-or-later
// pread64, and its fortified form, in front of the C library's: a read of the failing block
// (or of the bad page) fails, every other read goes through unchanged, and each is noted for
// device_calls. The library reads the device only this way.
// Built without fortification, so that the calls' names are free to define.
#undef _FORTIFY_SOURCE

#include "support/failing_reads.hpp"

#include "support/device_calls.hpp"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovane::test {

namespace {

struct failing_block {
    dev_t device;
    ino_t inode;
    off64_t start;
    unsigned from;
    unsigned reads = 0;
    bool page = false; // bad through the page cache (bad_page)
    unsigned direct = 0;
};

std::optional<failing_block> failing;

bool on_failing_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_dev == failing->device &&
           status.st_ino == failing->inode;
}

ssize_t real_pread64(int fd, void* into, std::size_t bytes, off64_t offset) {
    using pread64_call = ssize_t (*)(int, void*, std::size_t, off64_t);
    static const auto real = reinterpret_cast<pread64_call>(::dlsym(RTLD_NEXT, "pread64"));
    if (real == nullptr) {
        std::abort();
    }
    return real(fd, into, bytes, offset);
}

// How many of `length` bytes at `offset` a transfer through fd passes on to the bad page's
// file: the bytes before the page (or, direct, the sector) where it covers it; -1, with
// errno set, where it fails at once.
ssize_t through_bad_page(int fd, const void* buffer, std::size_t length, off64_t offset) {
    constexpr off64_t SECTOR = 512;
    constexpr off64_t PAGE = 4096;
    const int flags = ::fcntl(fd, F_GETFL);
    const bool direct = flags >= 0 && (flags & O_DIRECT) != 0;
    if (direct) {
        ++failing->direct;
        if (reinterpret_cast<std::uintptr_t>(buffer) % PAGE != 0 || offset % SECTOR != 0 ||
            static_cast<off64_t>(length) % SECTOR != 0) {
            errno = EINVAL;
            return -1;
        }
    }
    const off64_t start = direct ? failing->start : failing->start / PAGE * PAGE;
    const off64_t span = direct ? SECTOR : PAGE;
    if (length == 0 || offset >= start + span || offset + static_cast<off64_t>(length) <= start) {
        return static_cast<ssize_t>(length);
    }
    ++failing->reads;
    if (offset >= start) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(start - offset);
}

ssize_t gated_pread(int fd, void* into, std::size_t bytes, off64_t offset) {
    note_read(fd, bytes, offset);
    if (failing && failing->page && on_failing_file(fd)) {
        const ssize_t passed = through_bad_page(fd, into, bytes, offset);
        if (passed < 0) {
            return -1;
        }
        bytes = static_cast<std::size_t>(passed);
    } else if (failing && !failing->page && bytes > 0 && offset < failing->start + 512 &&
               offset + static_cast<off64_t>(bytes) > failing->start && on_failing_file(fd) &&
               ++failing->reads >= failing->from) {
        if (offset >= failing->start) {
            errno = EIO;
            return -1;
        }
        bytes = static_cast<std::size_t>(failing->start - offset);
    }
    return real_pread64(fd, into, bytes, offset);
}

} // namespace

failing_reads::failing_reads(const std::filesystem::path& file, std::uint64_t block,
                             unsigned from) {
    struct stat status {};
    if (failing || ::stat(file.c_str(), &status) != 0) {
        throw std::runtime_error("cannot make reads of " + file.string() + " fail");
    }
    failing = failing_block{status.st_dev, status.st_ino, static_cast<off64_t>(block * 512), from};
}

failing_reads::~failing_reads() {
    failing.reset();
}

unsigned failing_reads::reads() const {
    return failing->reads;
}

bad_page::bad_page(const std::filesystem::path& file, std::uint64_t sector) {
    struct stat status {};
    if (failing || ::stat(file.c_str(), &status) != 0) {
        throw std::runtime_error("cannot make a page of " + file.string() + " bad");
    }
    failing = failing_block{status.st_dev, status.st_ino, static_cast<off64_t>(sector * 512), 1};
    failing->page = true;
}

bad_page::~bad_page() {
    failing.reset();
}

unsigned bad_page::direct_transfers() const {
    return failing->direct;
}

ssize_t writable_bytes(int fd, const void* bytes, std::size_t length, off64_t offset) {
    if (failing && failing->page && on_failing_file(fd)) {
        return through_bad_page(fd, bytes, length, offset);
    }
    return static_cast<ssize_t>(length);
}

} // namespace kestrovane::test

extern "C" {

ssize_t pread64(int fd, void* into, std::size_t bytes, off64_t offset) {
    return kestrovane::test::gated_pread(fd, into, bytes, offset);
}

ssize_t __pread64_chk(int fd, void* into, std::size_t bytes, off64_t offset, std::size_t room) {
    if (bytes > room) {
        std::abort(); // what the C library's own check does, less its message
    }
    return kestrovane::test::gated_pread(fd, into, bytes, offset);
}

} // extern "C"
