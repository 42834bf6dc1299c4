// SPDX-License-Identifier: GPL-2.0-or-later
// A new file named only once it is whole and on the disk, with its temporary name, its held
// signals and its clean-up.
#include "inspect/new_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrovane {

namespace {

// Signals that end the process by default and can be held: held while a temporary name of
// the save exists, so that one of them removes the name before it acts.
sigset_t ending_signals() {
    sigset_t set;
    sigfillset(&set);
    for (const int kept_out :
         {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG, SIGWINCH}) {
        sigdelset(&set, kept_out);
    }
    return set;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Six letters or digits for a temporary name, from the kernel's random bytes (or the clock
// and the process number when it gives none): a name taken already is tried again.
std::string random_suffix() {
    static constexpr char LETTERS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t bytes[6]{};
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t mixed = static_cast<std::uint64_t>(now.tv_nsec) ^
                              (static_cast<std::uint64_t>(::getpid()) << 32);
        for (auto& byte : bytes) {
            byte = static_cast<std::uint8_t>(mixed);
            mixed = mixed * 6364136223846793005u + 1442695040888963407u;
            byte = static_cast<std::uint8_t>(byte ^ (mixed >> 56));
        }
    }
    std::string suffix;
    for (const std::uint8_t byte : bytes) {
        suffix += LETTERS[byte % (sizeof LETTERS - 1)];
    }
    return suffix;
}

// A temporary name for the file named `base`, in the same directory, that fits wherever `base`
// fits (the longest name a file system takes, or FAT's 8.3): just as long, with the same
// extension and a leading dot kept, its last (at most seven) other characters a '~' and random
// letters and digits, or random ones alone where fewer than seven are there. Never `base`.
std::string temporary_name(const std::string& base) {
    const std::size_t dot = base.rfind('.');
    const std::size_t stem_end = dot == std::string::npos || dot == 0 ? base.size() : dot;
    const std::size_t stem_start = base.starts_with('.') ? 1 : 0;
    constexpr std::size_t MARKED = 7; // the '~' and six random characters
    if (stem_end <= stem_start) {
        return base + random_suffix(); // no name of a file: "", "." or ".."
    }
    for (;;) {
        std::string name = base;
        const std::size_t stem = stem_end - stem_start;
        const std::size_t from = stem_end - std::min(stem, MARKED);
        const std::string random = random_suffix() + random_suffix();
        for (std::size_t i = from; i < stem_end; ++i) {
            name[i] = random[i - from];
        }
        if (stem >= MARKED) {
            name[from] = '~';
        }
        if (name != base) {
            return name;
        }
    }
}

} // namespace

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

new_file::new_file(const char* path) : path_(path), directory_(directory_of(path_)) {
    struct stat existing {};
    if (::lstat(path, &existing) == 0) {
        errno = EEXIST; // the name is checked again, without a race, when the file gets it
        return;
    }
    fd_ = open_file(directory_.c_str(), O_TMPFILE | O_WRONLY | O_NOCTTY, 0666);
    if (fd_.get() >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) {
        return;
    }
    // No unnamed files here (EISDIR: a kernel that predates them).
    const sigset_t held = ending_signals();
    holding_ = ::sigprocmask(SIG_BLOCK, &held, &before_) == 0;
    // Made by open() with the mode FILE itself would get (0666 less the umask), as cp makes
    // its copies: no fchmod() afterwards, which FAT refuses.
    const std::string base = path_.substr(path_.rfind('/') + 1);
    for (int tries = 0; tries < 100 && fd_.get() < 0; ++tries) {
        std::string name = path_.substr(0, path_.size() - base.size()) + temporary_name(base);
        fd_ = open_file(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
        if (fd_.get() >= 0) {
            temporary_ = std::move(name);
        } else if (errno != EEXIST) {
            return;
        }
    }
}

new_file::~new_file() {
    for (std::string* name : {&temporary_, &claimed_}) {
        if (!name->empty()) {
            static_cast<void>(::unlink(name->c_str())); // nothing more can be done
        }
    }
    if (holding_) {
        // A signal that came meanwhile acts here, with the temporary name gone.
        static_cast<void>(::sigprocmask(SIG_SETMASK, &before_, nullptr));
    }
}

bool new_file::interrupted() const {
    if (!holding_) {
        return false;
    }
    sigset_t waiting;
    const sigset_t held = ending_signals();
    if (::sigpending(&waiting) != 0) {
        return false;
    }
    for (int n = 1; n < NSIG; ++n) {
        if (sigismember(&held, n) == 1 && sigismember(&waiting, n) == 1) {
            return true;
        }
    }
    return false;
}

bool new_file::keep() {
    if (::fsync(fd_.get()) != 0) {
        return false;
    }
    if (!give_name()) {
        not_named_ = true;
        return false;
    }
    if (!temporary_.empty() && ::unlink(temporary_.c_str()) == 0) {
        temporary_.clear();
    }
    unique_fd directory = open_file(directory_.c_str(), O_RDONLY | O_DIRECTORY);
    if (directory.get() < 0 || ::fsync(directory.get()) != 0 || !fd_.close()) {
        const int error = errno;
        static_cast<void>(::unlink(path_.c_str())); // the name was given by this run
        errno = error;
        return false;
    }
    return true;
}

bool new_file::give_name() {
    if (!temporary_.empty()) {
        return give_temporary_name();
    }
    // Through /proc, as any user may; AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH and serves
    // only where /proc is not mounted.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
        return false;
    }
    return ::linkat(fd_.get(), "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH) == 0;
}

// A hard link, which keeps the temporary name until it is removed; where the file system
// has none (FAT), a rename that never replaces an existing FILE; where it has not even that
// (a FUSE file system without renameat2's flags), FILE claimed empty by an exclusive
// create, then replaced by the whole file in one rename while it is still the one claimed.
bool new_file::give_temporary_name() {
    if (::link(temporary_.c_str(), path_.c_str()) == 0) {
        return true;
    }
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
    if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) {
        temporary_.clear();
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return false;
    }
    const unique_fd claim = open_file(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (claim.get() < 0) {
        cannot_name_ = errno != EEXIST;
        return false;
    }
    claimed_ = path_;
    struct stat claimed {};
    struct stat named {};
    if (::fstat(claim.get(), &claimed) != 0 || ::lstat(path_.c_str(), &named) != 0 ||
        claimed.st_dev != named.st_dev || claimed.st_ino != named.st_ino) {
        claimed_.clear(); // FILE is another's now
        errno = EEXIST;
        return false;
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return false; // the claim goes with the temporary name
    }
    temporary_.clear();
    claimed_.clear();
    return true;
}

} // namespace kestrovane
