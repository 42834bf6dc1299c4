// SPDX-License-Identifier: GPL-2.0-or-later
// --save: a new file with the longwords of the chain's blocks, block after block, written only
// once the whole chain has been walked, and named only once it is whole.
#include "inspect/save.hpp"

#include "bootchain/erase.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"
#include "inspect/chain.hpp"
#include "inspect/words.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrovane {

namespace {

using verdict = save_outcome::verdict;

// Writes the whole buffer; false, with errno set, when it could not.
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

// The file being saved, named FILE only once it is whole and on the disk: until then an
// unnamed file in FILE's directory (O_TMPFILE), which nothing can leave behind. Where the file
// system makes no unnamed files, a temporary name beside FILE stands in,
// "FILE.kestrovane-save-XXXXXX": the process holds the signals that would end it while that
// name exists and removes the name before one acts; only SIGKILL can leave it behind.
class new_file {
public:
    explicit new_file(const char* path) : path_(path), directory_(directory_of(path_)) {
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
        for (int tries = 0; tries < 100 && fd_.get() < 0; ++tries) {
            std::string name = path_ + ".kestrovane-save-" + random_suffix();
            fd_ = open_file(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
            if (fd_.get() >= 0) {
                temporary_ = std::move(name);
            } else if (errno != EEXIST) {
                return;
            }
        }
    }
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file() {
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

    int fd() const { return fd_.get(); }

    // A signal waits that should end the process (with a temporary name only).
    bool interrupted() const {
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

    // Makes the content reach the disk, gives the file its name (never over one that exists)
    // and makes the name reach the disk; false, with errno set and no FILE, when that fails.
    bool keep() {
        if (::fsync(fd_.get()) != 0 || !give_name()) {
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

    // The file system gives a file its name neither by a link nor by a rename that keeps what
    // it would replace, nor lets FILE be created to be claimed first.
    bool cannot_name() const { return cannot_name_; }

private:
    bool give_name() {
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
    bool give_temporary_name() {
        if (::link(temporary_.c_str(), path_.c_str()) == 0) {
            return true;
        }
        if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP) {
            return false;
        }
        if (::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) ==
            0) {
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

    std::string path_;
    std::string directory_;
    std::string temporary_; // empty for an unnamed file
    std::string claimed_;   // FILE while it is an empty claim of this run
    unique_fd fd_;
    bool holding_ = false;
    bool cannot_name_ = false;
    sigset_t before_{};
};

std::string error_text(const char* what, const char* path) {
    const int error = errno;
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

} // namespace

save_outcome save_chain(const device& dev, const char* device_path, const char* file_path) {
    const auto rdb = search_rdb(dev).found;
    if (!rdb) {
        return {verdict::refused, "no valid RDSK block among blocks 0 to " +
                                      std::to_string(RDB_SEARCH_BLOCKS - 1) + " of " + device_path +
                                      "; nothing saved"};
    }
    const chain_walk walk = walk_boot_chain(dev, rdb->block, guarded_blocks_of(dev, *rdb));
    if (walk.end == chain_end::unreadable) {
        return {verdict::cannot_save, "cannot read block " + std::to_string(walk.end_link) +
                                          " of " + device_path + "; nothing saved"};
    }
    if (walk.end != chain_end::end_of_chain) {
        return {verdict::refused, "the boot chain is not whole: it " +
                                      end_text(walk.end, walk.end_link) + "; nothing saved"};
    }
    if (walk.blocks.empty()) {
        return {verdict::refused, "no boot chain: boot_chain is END_OF_CHAIN; nothing saved"};
    }

    new_file file(file_path);
    if (file.fd() < 0) {
        return {verdict::cannot_save, error_text("cannot create", file_path)};
    }
    // A buffer of blocks' data at a time, written as it fills.
    constexpr std::size_t FLUSH_AT = 64 * 1024;
    std::vector<std::uint8_t> pending;
    std::uint64_t longs = 0;
    disk_block block{};
    for (const block_number n : walk.blocks) {
        // Read again, as the walk keeps nothing: under the shared lock no install changes it,
        // but a failing device can.
        if (read_block(dev, n, block) != read_status::valid || block_id(block) != ID_BOOT) {
            return {verdict::cannot_save,
                    "cannot read block " + std::to_string(n) + " of " + device_path};
        }
        const std::uint64_t carried = boot_data_longs(load_be32(block, block_header::summed_longs));
        const auto* data = block.data() + boot_field::data;
        pending.insert(pending.end(), data, data + carried * 4);
        longs += carried;
        if (pending.size() >= FLUSH_AT) {
            if (!write_all(file.fd(), pending)) {
                return {verdict::cannot_save, error_text("cannot write", file_path)};
            }
            pending.clear();
        }
        if (file.interrupted()) {
            return {verdict::cannot_save, "interrupted; nothing saved"};
        }
    }
    // The installer refuses an image of no whole longword: so is a chain that holds none.
    if (!installable_size(longs * 4)) {
        return {verdict::refused, "the boot chain holds no whole longword, an image the "
                                  "installer refuses as too small; nothing saved"};
    }
    if (!write_all(file.fd(), pending)) {
        return {verdict::cannot_save, error_text("cannot write", file_path)};
    }
    if (!file.keep()) {
        if (file.cannot_name()) {
            return {verdict::cannot_save,
                    "cannot create " + std::string(file_path) +
                        ": the file system gives a file its name neither by a link nor by a "
                        "rename that keeps an existing file; nothing saved"};
        }
        // EEXIST: a file of that name came meanwhile, and stays as it is.
        return {verdict::cannot_save,
                error_text(errno == EEXIST ? "cannot create" : "cannot write", file_path)};
    }
    return {verdict::saved, "saved the image the boot chain holds to " + std::string(file_path) +
                                ": " + count_of(walk.blocks.size(), "block") + ", " +
                                count_of(longs, "longword") + ", " + std::to_string(longs * 4) +
                                " bytes"};
}

} // namespace kestrovane
