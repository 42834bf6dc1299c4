// SPDX-License-Identifier: GPL-2.0-or-later
// --save: a new file with the longwords of the chain's blocks, block after block, written only
// once the whole chain has been walked, and named only once it is whole.
#include "inspect/save.hpp"

#include "bootchain/erase.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"
#include "inspect/chain.hpp"
#include "inspect/new_file.hpp"
#include "inspect/words.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kestrovane {

namespace {

using verdict = save_outcome::verdict;

std::string error_text(const char* what, const char* path) {
    const int error = errno;
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

} // namespace

namespace {

save_outcome save(const device& dev, const char* device_path, const char* file_path) {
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
        // A name the file system would not give it (too long, say), or one that came meanwhile
        // (EEXIST) and stays as it is: FILE was never made.
        return {verdict::cannot_save,
                error_text(file.not_named() ? "cannot create" : "cannot write", file_path)};
    }
    return {verdict::saved, "saved the image the boot chain holds to " + std::string(file_path) +
                                ": " + count_of(walk.blocks.size(), "block") + ", " +
                                count_of(longs, "longword") + ", " + std::to_string(longs * 4) +
                                " bytes"};
}

} // namespace

save_outcome save_chain(const device& dev, const char* device_path, const char* file_path) {
    // The walk's guarded blocks and the buffer of pending data take memory; where it runs out
    // nothing is saved, and the file made so far goes as on any failure.
    try {
        return save(dev, device_path, file_path);
    } catch (const std::bad_alloc&) {
        return {verdict::cannot_save, "not enough memory; nothing saved"};
    }
}

} // namespace kestrovane
