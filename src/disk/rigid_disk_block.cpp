// SPDX-License-Identifier: GPL-2.0-or-later
// Finding, reading and writing back the RDSK block.
#include "disk/rigid_disk_block.hpp"

namespace kestrovane {

namespace {

// Reads blocks 0 to 15 in order, each handed to `take` until it says that the search is over.
template <typename Take>
void read_search_area(const block_source& src, Take take) {
    disk_block block{};
    for (block_number n = 0; n < RDB_SEARCH_BLOCKS; ++n) {
        if (take(n, src.read(n, block), block)) {
            return;
        }
    }
}

// The longword other systems are known to overwrite in the RDSK block; Linux forgives it.
constexpr std::size_t TRASHED_WORD = 0xdc;

} // namespace

rdb_search search_rdb(const block_source& src) {
    rdb_search result;
    read_search_area(src, [&](block_number n, read_status status, const disk_block& block) {
        if (status == read_status::unreadable || block_id(block) != ID_RDSK) {
            return false;
        }
        if (status == read_status::bad_checksum) {
            result.bad_checksum.push_back(n);
            return false;
        }
        result.found = found_rdb{block, n};
        return true;
    });
    return result;
}

longword kernel_sum(const disk_block& block) {
    const longword count = load_be32(block, block_header::summed_longs) & 0x7F;
    longword sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += load_be32(block, i * 4);
    }
    return sum;
}

kernel_rdb_search kernel_search_rdb(const block_source& src) {
    kernel_rdb_search result;
    read_search_area(src, [&](block_number n, read_status status, const disk_block& block) {
        if (status == read_status::unreadable) {
            result.unreadable = true;
            return true;
        }
        if (block_id(block) != ID_RDSK) {
            return false;
        }
        disk_block forgiven = block;
        store_be32(forgiven, TRASHED_WORD, 0);
        if (kernel_sum(block) != 0 && kernel_sum(forgiven) != 0) {
            return false;
        }
        result.found = found_rdb{block, n};
        return true;
    });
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
