// SPDX-License-Identifier: GPL-2.0-or-later
// Finding, reading and writing back the RDSK block.
#include "disk/rigid_disk_block.hpp"

namespace kestrovane {

rdb_search search_rdb(const device& dev) {
    // Linux's partition scan, when an RDSK block's sum fails, zeroes the longword at 0xdc in its
    // cached copy of the block and tries again; while anything holds the disk open (a mounted
    // partition does), reads would be served from that copy. The search reads what the disk
    // holds, as boot firmware does.
    read_from_disk(dev, 0, RDB_SEARCH_BLOCKS);
    rdb_search result;
    found_rdb candidate{};
    for (block_number n = 0; n < RDB_SEARCH_BLOCKS; ++n) {
        const read_status status = read_block(dev, n, candidate.block);
        if (status == read_status::unreadable || block_id(candidate.block) != ID_RDSK) {
            continue;
        }
        if (status == read_status::bad_checksum) {
            result.bad_checksum.push_back(n);
            continue;
        }
        candidate.number = n;
        result.found = candidate;
        break;
    }
    return result;
}

block_number alloc_limit(const disk_block& rdsk) {
    const block_number lo = load_be32(rdsk, rdsk_field::rdb_blocks_lo);
    const block_number hi = load_be32(rdsk, rdsk_field::rdb_blocks_hi);
    return lo > hi ? 0 : hi - lo;
}

bool rewrite_rdb(const device& dev, disk_block& rdsk, block_number n) {
    set_checksum(rdsk);
    return write_block(dev, n, rdsk);
}

} // namespace kestrovane
