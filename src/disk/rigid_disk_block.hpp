// SPDX-License-Identifier: GPL-2.0-or-later
// The RDSK block: where the boot chain is anchored and the bounds of the RDB area are read.
#pragma once

#include "disk/block_source.hpp"
#include "disk/device.hpp"

#include <optional>
#include <vector>

namespace kestrovane {

// Byte offsets of the RDSK fields this tool reads or changes.
namespace rdsk_field {
inline constexpr std::size_t block_bytes = 16;    // rdb_BlockBytes
inline constexpr std::size_t partition_list = 28; // rdb_PartitionList
inline constexpr std::size_t boot_chain = 40;
inline constexpr std::size_t rdb_blocks_lo = 128;
inline constexpr std::size_t rdb_blocks_hi = 132;
} // namespace rdsk_field

// The RDSK block may lie in any of the disk's first sixteen blocks.
inline constexpr block_number RDB_SEARCH_BLOCKS = 16;

struct found_rdb {
    disk_block block;
    block_number number;
};

struct rdb_search {
    std::optional<found_rdb> found;
    std::vector<block_number> bad_checksum; // candidates before it with the id but a wrong sum
};

// The first valid RDSK block among blocks 0 to 15; candidates with the right id but a wrong
// sum are skipped and listed.
rdb_search search_rdb(const block_source& src);

// What Linux's RDB partition reader finds among the same sixteen blocks, by its own rules: a
// block with the RDSK id whose longwords sum to zero over a count of `summed_longs & 0x7F`
// (so 0 and 128 sum nothing), or failing that once more with the longword at 0xdc taken as
// zero; the search ends at the first block it cannot read, and then Linux lists no partition
// of the disk at all. `found` holds the block as the device holds it.
struct kernel_rdb_search {
    std::optional<found_rdb> found;
    bool unreadable = false; // stopped at a block it could not read, before finding one
};
kernel_rdb_search kernel_search_rdb(const block_source& src);

// Linux's sum rule for RDB blocks: the longwords as stored, `summed_longs & 0x7F` of them.
longword kernel_sum(const disk_block& block);

// The highest block number the free-block search may hand out: the size of the RDB area
// less one. An area whose bounds are reversed leaves no room at all.
block_number alloc_limit(const disk_block& rdsk);

// Refreshes the checksum and writes the RDSK block back as block n.
bool rewrite_rdb(const device& dev, disk_block& rdsk, block_number n);

} // namespace kestrovane
