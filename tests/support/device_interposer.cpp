// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into the real binary by the end-to-end tests: records every write and flush that
// reaches /dev/sda, can raise a signal or stop the process just before a chosen device
// write, make the writes to one block fail, or hold up the open of a chosen file. Settings
// come from the environment:
//   KESTROVANE_RECORD=FILE            append each device write ('W', offset, length, bytes)
//                                     and flush ('F') to FILE
//   KESTROVANE_SIGNAL_AT=SIGNAL:N     send SIGNAL to the process before its Nth device write
//   KESTROVANE_DELAY_AT=N:MS          sleep MS milliseconds before the Nth device write
//   KESTROVANE_FAIL_BLOCK=N           a device write that covers 512-byte block N writes only
//                                     what lies before it; one that starts at it fails with
//                                     EIO, as a bad sector does
//   KESTROVANE_BAD_PAGE=N             block N is bad as a block device's page cache shows
//                                     it: a device write that covers any block of N's 4 KiB
//                                     page stops where the page starts (EIO when it starts
//                                     within it), a direct one (O_DIRECT) only at block N;
//                                     a direct write whose buffer is not on a page or whose
//                                     offset or length is no whole blocks fails with EINVAL
//   KESTROVANE_DELAY_OPEN=PATH:MS     sleep MS milliseconds before opening PATH
//   KESTROVANE_DELAY_AFTER_OPEN=PATH:MS
//                                     sleep MS milliseconds once PATH is open, before the
//                                     open returns
//   KESTROVANE_FAIL_FILE_FSYNC=1      an fsync or fdatasync of a regular file other than the
//                                     device fails with EIO
//   KESTROVANE_FAIL_DIRECTORY_FSYNC=1 an fsync or fdatasync of a directory fails with EIO
//   KESTROVANE_NO_TMPFILE=1           an open with O_TMPFILE fails with EOPNOTSUPP, as on a
//                                     file system that makes no unnamed files
//   KESTROVANE_FAIL_LINK=ERROR        link() fails with ERROR (EPERM, EINVAL, EIO, ENOSYS or
//                                     EOPNOTSUPP), as on FAT with EPERM
//   KESTROVANE_FAIL_RENAMEAT2=ERROR   renameat2() with flags fails with ERROR, as on a FUSE
//                                     file system that takes none with EINVAL
//   KESTROVANE_FAIL_RENAME=ERROR      rename() fails with ERROR
//   KESTROVANE_CREATE_AT_RENAME=TEXT  just before a rename (by either call) to a name that
//                                     does not exist, a file of that name holding TEXT
//                                     appears, as if another process made it that instant
//   KESTROVANE_SYMLINK_AT_CREATE=TARGET
//                                     the first open that may create a file (O_CREAT) finds
//                                     a symbolic link to TARGET planted under its name, where
//                                     the name was free, as one who foresaw the name plants it
// Built without the 64-bit offset renaming, so that both names of each call can be defined.
#undef _FILE_OFFSET_BITS

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

template <typename F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool is_device(int fd) {
    struct stat device {};
    struct stat file {};
    if (::stat("/dev/sda", &device) != 0 || ::fstat(fd, &file) != 0) {
        return false;
    }
    if (S_ISBLK(device.st_mode)) {
        return S_ISBLK(file.st_mode) && file.st_rdev == device.st_rdev;
    }
    return file.st_dev == device.st_dev && file.st_ino == device.st_ino;
}

void put_all(int fd, const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    while (length > 0) {
        const ssize_t put = ::write(fd, p, length);
        if (put <= 0) {
            std::abort(); // a record with a hole would judge states that never existed
        }
        p += put;
        length -= static_cast<std::size_t>(put);
    }
}

void put_u64(int fd, std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    put_all(fd, bytes, sizeof bytes);
}

int record_fd() {
    static int fd = [] {
        const char* path = std::getenv("KESTROVANE_RECORD");
        return path == nullptr ? -1 : ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }();
    return fd;
}

void sleep_ms(long ms) {
    struct timespec pause {
        ms / 1000, (ms % 1000) * 1000000
    };
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Reads "A:B" from the environment.
bool setting_pair(const char* name, long& a, long& b) {
    const char* setting = std::getenv(name);
    char* rest = nullptr;
    if (setting == nullptr || (a = std::strtol(setting, &rest, 10), *rest != ':')) {
        return false;
    }
    b = std::strtol(rest + 1, nullptr, 10);
    return true;
}

void before_device_write() {
    static long writes = 0;
    ++writes;
    long signal = 0;
    long at = 0;
    if (setting_pair("KESTROVANE_SIGNAL_AT", signal, at) && at == writes) {
        ::kill(::getpid(), static_cast<int>(signal));
    }
    long ms = 0;
    if (setting_pair("KESTROVANE_DELAY_AT", at, ms) && at == writes) {
        sleep_ms(ms);
    }
}

void record_write(const struct iovec* pieces, int count, off_t offset, ssize_t written) {
    const int fd = record_fd();
    if (fd < 0 || written <= 0) {
        return;
    }
    put_all(fd, "W", 1);
    put_u64(fd, static_cast<std::uint64_t>(offset));
    put_u64(fd, static_cast<std::uint64_t>(written));
    auto left = static_cast<std::size_t>(written);
    for (int i = 0; i < count && left > 0; ++i) {
        const std::size_t take = pieces[i].iov_len < left ? pieces[i].iov_len : left;
        put_all(fd, pieces[i].iov_base, take);
        left -= take;
    }
}

void record_flush() {
    if (const int fd = record_fd(); fd >= 0) {
        put_all(fd, "F", 1);
    }
}

// Sleeps as the setting `name` ("PATH:MS") asks when `path` is its PATH.
void maybe_delay_open(const char* path, const char* name) {
    const char* setting = std::getenv(name);
    const char* colon = setting == nullptr ? nullptr : std::strrchr(setting, ':');
    if (colon == nullptr || path == nullptr ||
        std::string(setting, static_cast<std::size_t>(colon - setting)) != path) {
        return;
    }
    sleep_ms(std::strtol(colon + 1, nullptr, 10));
}

// A direct write (O_DIRECT) on a bad page's device that the kernel would refuse: a buffer
// not on a page (the strictest alignment a device asks), or an offset or length of no whole
// blocks. A handle left direct fails the unaligned writes that follow it.
bool refused_direct_write(int fd, const struct iovec* pieces, int count, off_t offset) {
    if (std::getenv("KESTROVANE_BAD_PAGE") == nullptr) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_DIRECT) == 0) {
        return false;
    }
    bool refused = offset % 512 != 0;
    for (int i = 0; i < count; ++i) {
        refused = refused || reinterpret_cast<std::uintptr_t>(pieces[i].iov_base) % 4096 != 0 ||
                  pieces[i].iov_len % 512 != 0;
    }
    return refused;
}

// How many of `length` bytes written at `offset` through fd reach the device: all of them,
// unless the write covers the failing block (KESTROVANE_FAIL_BLOCK), or the bad page
// (KESTROVANE_BAD_PAGE: its 4 KiB page through the page cache, the block alone for a direct
// write), where it stops.
std::size_t bytes_before_failing_block(int fd, off_t offset, std::size_t length) {
    const char* block = std::getenv("KESTROVANE_FAIL_BLOCK");
    const char* page = std::getenv("KESTROVANE_BAD_PAGE");
    if (block == nullptr && page == nullptr) {
        return length;
    }
    off_t failing =
        static_cast<off_t>(std::strtoll(block != nullptr ? block : page, nullptr, 10)) * 512;
    off_t span = 512;
    if (block == nullptr) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_DIRECT) == 0) {
            failing = failing / 4096 * 4096;
            span = 4096;
        }
    }
    if (offset + static_cast<off_t>(length) <= failing || offset >= failing + span) {
        return length;
    }
    return offset >= failing ? 0 : static_cast<std::size_t>(failing - offset);
}

// The real calls, under whichever of the two names the program was linked against.
ssize_t gathered_write(const char* name, int fd, const struct iovec* given, int count,
                       off_t offset) {
    const auto real = next_symbol<ssize_t (*)(int, const struct iovec*, int, off_t)>(name);
    const bool device = is_device(fd);
    std::vector<struct iovec> pieces(given, given + count);
    if (device) {
        before_device_write();
        std::size_t length = 0;
        for (const auto& piece : pieces) {
            length += piece.iov_len;
        }
        if (refused_direct_write(fd, given, count, offset)) {
            errno = EINVAL;
            return -1;
        }
        // The pieces cut where the failing block starts.
        std::size_t room = bytes_before_failing_block(fd, offset, length);
        if (room == 0 && length > 0) {
            errno = EIO;
            return -1;
        }
        std::size_t kept = 0;
        for (; kept < pieces.size() && room > 0; ++kept) {
            pieces[kept].iov_len = std::min(pieces[kept].iov_len, room);
            room -= pieces[kept].iov_len;
        }
        pieces.resize(kept);
    }
    const int kept_count = static_cast<int>(pieces.size());
    const ssize_t written = real(fd, pieces.data(), kept_count, offset);
    if (device) {
        const int saved = errno;
        record_write(pieces.data(), kept_count, offset, written);
        errno = saved;
    }
    return written;
}

ssize_t single_write(const char* name, int fd, const void* bytes, std::size_t length,
                     off_t offset) {
    const auto real = next_symbol<ssize_t (*)(int, const void*, std::size_t, off_t)>(name);
    const bool device = is_device(fd);
    if (device) {
        before_device_write();
        const struct iovec whole { const_cast<void*>(bytes), length };
        if (refused_direct_write(fd, &whole, 1, offset)) {
            errno = EINVAL;
            return -1;
        }
        const std::size_t room = bytes_before_failing_block(fd, offset, length);
        if (room == 0 && length > 0) {
            errno = EIO;
            return -1;
        }
        length = room;
    }
    const ssize_t written = real(fd, bytes, length, offset);
    if (device) {
        const int saved = errno;
        const struct iovec piece { const_cast<void*>(bytes), length };
        record_write(&piece, 1, offset, written);
        errno = saved;
    }
    return written;
}

bool is_other_regular_file(int fd) {
    struct stat file {};
    return ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && !is_device(fd);
}

bool is_directory(int fd) {
    struct stat file {};
    return ::fstat(fd, &file) == 0 && S_ISDIR(file.st_mode);
}

int flush(const char* name, int fd) {
    const auto real = next_symbol<int (*)(int)>(name);
    if ((std::getenv("KESTROVANE_FAIL_FILE_FSYNC") != nullptr && is_other_regular_file(fd)) ||
        (std::getenv("KESTROVANE_FAIL_DIRECTORY_FSYNC") != nullptr && is_directory(fd))) {
        errno = EIO;
        return -1;
    }
    const int result = real(fd);
    if (result == 0 && is_device(fd)) {
        const int saved = errno;
        record_flush();
        errno = saved;
    }
    return result;
}

// The error a setting names; 0 when it is not set.
int error_setting(const char* name) {
    const char* setting = std::getenv(name);
    if (setting == nullptr) {
        return 0;
    }
    const struct {
        const char* name;
        int value;
    } ERRORS[] = {{"EPERM", EPERM},
                  {"EINVAL", EINVAL},
                  {"EIO", EIO},
                  {"ENOSYS", ENOSYS},
                  {"EOPNOTSUPP", EOPNOTSUPP}};
    for (const auto& error : ERRORS) {
        if (std::strcmp(setting, error.name) == 0) {
            return error.value;
        }
    }
    std::abort(); // a setting the test got wrong
}

// Makes `path` hold the text of KESTROVANE_CREATE_AT_RENAME, when it is set and the name free.
void create_another_at(const char* path) {
    const char* text = std::getenv("KESTROVANE_CREATE_AT_RENAME");
    if (text == nullptr) {
        return;
    }
    const int saved = errno;
    const int fd = next_symbol<int (*)(const char*, int, ...)>("open")(
        path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        put_all(fd, text, std::strlen(text));
        ::close(fd);
    }
    errno = saved;
}

// Plants the symbolic link of KESTROVANE_SYMLINK_AT_CREATE under `path`, once.
void plant_symlink(const char* path, int flags) {
    static bool planted = false;
    const char* target = std::getenv("KESTROVANE_SYMLINK_AT_CREATE");
    if (target == nullptr || planted || (flags & O_CREAT) == 0 || path == nullptr) {
        return;
    }
    const int saved = errno;
    planted = ::symlink(target, path) == 0;
    errno = saved;
}

// Gives back what an open of `path` returned, once the delay asked for after it is over.
int opened(const char* path, int fd) {
    if (fd >= 0) {
        const int saved = errno;
        maybe_delay_open(path, "KESTROVANE_DELAY_AFTER_OPEN");
        errno = saved;
    }
    return fd;
}

int delayed_open(const char* name, const char* path, int flags, mode_t mode) {
    const auto real = next_symbol<int (*)(const char*, int, ...)>(name);
    maybe_delay_open(path, "KESTROVANE_DELAY_OPEN");
    if (std::getenv("KESTROVANE_NO_TMPFILE") != nullptr && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    plant_symlink(path, flags);
    return opened(path, real(path, flags, mode));
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, int))
               : 0;
}

} // namespace

extern "C" {

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
    return gathered_write("pwritev", fd, pieces, count, offset);
}
ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
    return gathered_write("pwritev64", fd, pieces, count, offset);
}
ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset) {
    return single_write("pwrite", fd, bytes, length, offset);
}
ssize_t pwrite64(int fd, const void* bytes, std::size_t length, off64_t offset) {
    return single_write("pwrite64", fd, bytes, length, offset);
}
static_assert(sizeof(off_t) == sizeof(off64_t), "the interposer is built for 64-bit hosts");

int fsync(int fd) {
    return flush("fsync", fd);
}
int fdatasync(int fd) {
    return flush("fdatasync", fd);
}
int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return delayed_open("open", path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return delayed_open("open64", path, flags, mode);
}
// A program built with _FORTIFY_SOURCE opens through these when its flags are not known at
// compile time; glibc then opens inside itself, past open and open64 above.
int __open_2(const char* path, int flags) {
    maybe_delay_open(path, "KESTROVANE_DELAY_OPEN");
    return opened(path, next_symbol<int (*)(const char*, int)>("__open_2")(path, flags));
}
int __open64_2(const char* path, int flags) {
    maybe_delay_open(path, "KESTROVANE_DELAY_OPEN");
    return opened(path, next_symbol<int (*)(const char*, int)>("__open64_2")(path, flags));
}

int link(const char* from, const char* to) {
    if (const int error = error_setting("KESTROVANE_FAIL_LINK"); error != 0) {
        errno = error;
        return -1;
    }
    return next_symbol<int (*)(const char*, const char*)>("link")(from, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (const int error = error_setting("KESTROVANE_FAIL_RENAMEAT2"); error != 0 && flags != 0) {
        errno = error;
        return -1;
    }
    create_another_at(to);
    return next_symbol<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
        from_dir, from, to_dir, to, flags);
}
int rename(const char* from, const char* to) {
    if (const int error = error_setting("KESTROVANE_FAIL_RENAME"); error != 0) {
        errno = error;
        return -1;
    }
    create_another_at(to);
    return next_symbol<int (*)(const char*, const char*)>("rename")(from, to);
}

} // extern "C"
