// SPDX-License-Identifier: GPL-2.0-or-later
// Taking apart the boot chain of an earlier installation, and following it without writing.
#pragma once

#include "bootchain/boot_block.hpp"
#include "disk/device.hpp"
#include "disk/partition_table.hpp"

#include <vector>

namespace kestrovane {

// Why a walk along the chain stops.
enum class chain_end {
    end_of_chain,    // a link of END_OF_CHAIN
    outside_area,    // a link above rdb_blocks_hi
    in_partition,    // a link to a block that a partition claims
    past_device_end, // a link to a block the device does not have
    unreadable,      // a block that could not be read
    bad_checksum,    // a block whose sum is wrong
    not_boot,        // a block of another kind
    cycle,           // a link back to a block already in the chain
};

struct chain_walk {
    std::vector<block_number> blocks; // the chain's BOOT blocks, in chain order
    chain_end end = chain_end::end_of_chain;
    block_number end_link = END_OF_CHAIN; // the link at which the walk stopped
};

// Follows boot_chain without writing: the blocks that erase_boot_chain() would erase, and
// why the chain ends where it does.
chain_walk walk_boot_chain(const device& dev, const disk_block& rdsk,
                           const claimed_blocks& partitions);

// Boot firmware does not know the RDB area's bounds: from a walk that stopped at a link above
// it, it follows valid BOOT blocks on. The blocks it would reach there, the one it would stop
// at included (when the device has it); empty for a walk that stopped anywhere else.
std::vector<block_number> reached_past_area(const device& dev, const chain_walk& walk);

// Walks the chain that the RDSK block's boot_chain names and gives each of its blocks the
// id END_OF_CHAIN, which frees it. The walk ends quietly at END_OF_CHAIN, at a link above
// the RDB area or into a partition, and at a block that is unreadable, has a bad sum or is
// not a BOOT block. The RDSK block is not changed. Gives the blocks it erased and where it
// stopped.
chain_walk erase_boot_chain(const device& dev, const disk_block& rdsk,
                            const claimed_blocks& partitions);

} // namespace kestrovane
