// SPDX-License-Identifier: GPL-2.0-or-later
// What heads the view of the area.
#include "inspect/area.hpp"

#include "disk/rigid_disk_block.hpp"

namespace kestrovane {

namespace {

// Lists each of blocks 0 to 15 that carries the RDSK id but fails its sum; unlike search_rdb, it
// keeps looking past a valid RDSK block, and an unreadable block never counts.
std::vector<block_number> damaged_rdsk_blocks(const device& dev) {
    std::vector<block_number> damaged;
    disk_block block{};
    for (block_number n = 0; n < RDB_SEARCH_BLOCKS; ++n) {
        if (read_block(dev, n, block) == read_status::bad_checksum && block_id(block) == ID_RDSK) {
            damaged.push_back(n);
        }
    }
    return damaged;
}

// Copies the RDB area bounds, the free-block limit and the boot chain anchor from the block as
// found; alloc_limit gives 0 when the bounds are reversed.
rdsk_summary summarize_rdsk(const found_rdb& rdb) {
    return {rdb.number, load_be32(rdb.block, rdsk_field::rdb_blocks_lo),
            load_be32(rdb.block, rdsk_field::rdb_blocks_hi), alloc_limit(rdb.block),
            load_be32(rdb.block, rdsk_field::boot_chain)};
}

} // namespace

// The damaged list comes from reading the device anew, while the summary is present only when rdb
// holds a block.
area_head head_of(const device& dev, const char* device_path, const std::optional<found_rdb>& rdb) {
    return {device_path, dev.block_count, damaged_rdsk_blocks(dev),
            rdb ? std::optional(summarize_rdsk(*rdb)) : std::nullopt};
}

} // namespace kestrovane
