// SPDX-License-Identifier: GPL-2.0-or-later
// --save: a new file with the longwords of the chain's blocks, block after block, written only
// once the whole chain has been walked.
#include "inspect/save.hpp"

#include "bootchain/erase.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"
#include "inspect/chain.hpp"
#include "inspect/words.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// The file being saved: removed again unless it is kept, and only when the path still names
// the file this run made.
class new_file {
public:
    explicit new_file(const char* path)
        : path_(path), fd_(open_file(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666)) {}
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file() {
        if (kept_ || fd_.get() < 0) {
            return;
        }
        struct stat made {};
        struct stat named {};
        if (::fstat(fd_.get(), &made) == 0 && ::lstat(path_, &named) == 0 &&
            made.st_dev == named.st_dev && made.st_ino == named.st_ino) {
            static_cast<void>(::unlink(path_)); // nothing more can be done when this fails
        }
    }

    int fd() const { return fd_.get(); }

    // Makes the file's content reach the disk and keeps it; false when that fails.
    bool keep() {
        kept_ = ::fsync(fd_.get()) == 0 && fd_.close();
        return kept_;
    }

private:
    const char* path_;
    unique_fd fd_;
    bool kept_ = false;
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
    }
    if (!write_all(file.fd(), pending) || !file.keep()) {
        return {verdict::cannot_save, error_text("cannot write", file_path)};
    }
    return {verdict::saved, "saved the image the boot chain holds to " + std::string(file_path) +
                                ": " + count_of(walk.blocks.size(), "block") + ", " +
                                count_of(longs, "longword") + ", " + std::to_string(longs * 4) +
                                " bytes"};
}

} // namespace kestrovane
