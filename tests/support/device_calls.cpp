// SPDX-License-Identifier: GPL-2.0-or-later
// pwrite64 in front of the C library's, noting the writes to the watched file and failing
// those a bad page stops (failing_reads.cpp); the library writes the device only this way.
// Built without fortification, as failing_reads.cpp is.
#undef _FORTIFY_SOURCE

#include "support/device_calls.hpp"

#include "support/failing_reads.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovane::test {

namespace {

// The file is identified by device and inode, so a descriptor opened under any path to it counts.
struct watched_file {
    dev_t device;
    ino_t inode;
    std::vector<device_call> reads;
    std::vector<device_call> writes;
};

// Set only while a device_calls object lives. It is global because the interposed pwrite64 and
// note_read reach it with no other state.
std::optional<watched_file> watched;

// False when nothing is watched or when fstat fails on fd.
bool on_watched_file(int fd) {
    struct stat status {};
    return watched && ::fstat(fd, &status) == 0 && status.st_dev == watched->device &&
           status.st_ino == watched->inode;
}

ssize_t real_pwrite64(int fd, const void* bytes, std::size_t length, off64_t offset) {
    using pwrite64_call = ssize_t (*)(int, const void*, std::size_t, off64_t);
    // Looked up once, past this definition, through RTLD_NEXT; the process aborts when none is
    // found.
    static const auto real = reinterpret_cast<pwrite64_call>(::dlsym(RTLD_NEXT, "pwrite64"));
    if (real == nullptr) {
        std::abort();
    }
    return real(fd, bytes, length, offset);
}

} // namespace

device_calls::device_calls(const std::filesystem::path& file) {
    struct stat status {};
    // Throws while another watcher lives, keeping to one at a time, or when file cannot be
    // stat'ed.
    if (watched || ::stat(file.c_str(), &status) != 0) {
        throw std::runtime_error("cannot watch the calls on " + file.string());
    }
    watched = watched_file{status.st_dev, status.st_ino, {}, {}};
}

device_calls::~device_calls() {
    watched.reset();
}

// Dereferences watched, so it is valid only while this object lives.
const std::vector<device_call>& device_calls::reads() const {
    return watched->reads;
}

const std::vector<device_call>& device_calls::writes() const {
    return watched->writes;
}

void note_read(int fd, std::size_t bytes, off64_t offset) {
    if (on_watched_file(fd)) {
        watched->reads.push_back({static_cast<std::uint64_t>(offset), bytes});
    }
}

} // namespace kestrovane::test

extern "C" {

ssize_t pwrite64(int fd, const void* bytes, std::size_t length, off64_t offset) {
    using namespace kestrovane::test;
    if (on_watched_file(fd)) {
        // Noted as asked, before writable_bytes may shorten it.
        watched->writes.push_back({static_cast<std::uint64_t>(offset), length});
    }
    // A negative result fails the call with -1 and never reaches the real pwrite64. Otherwise only
    // the bytes it allows are passed on, so a write over a bad page returns short.
    const ssize_t passed = writable_bytes(fd, bytes, length, offset);
    if (passed < 0) {
        return -1;
    }
    return real_pwrite64(fd, bytes, static_cast<std::size_t>(passed), offset);
}

} // extern "C"
