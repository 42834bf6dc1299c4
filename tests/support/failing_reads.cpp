// SPDX-License-Identifier: GPL-2.0-or-later
// pread64, and its fortified form, in front of the C library's: a read of the failing block
// fails, every other read goes through unchanged, and each is noted for device_calls. The
// library reads the device only this way.
// Built without fortification, so that the calls' names are free to define.
#undef _FORTIFY_SOURCE

#include "support/failing_reads.hpp"

#include "support/device_calls.hpp"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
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

ssize_t gated_pread(int fd, void* into, std::size_t bytes, off64_t offset) {
    note_read(fd, bytes, offset);
    if (failing && bytes > 0 && offset < failing->start + 512 &&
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
