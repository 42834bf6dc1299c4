// SPDX-License-Identifier: GPL-2.0-or-later
// Taking apart the boot chain of an earlier installation: which blocks it frees, and what an
// erased block holds.
#pragma once

#include "bootchain/boot_block.hpp"
#include "disk/device.hpp"
#include "disk/guarded_blocks.hpp"

#include <vector>

namespace kestrovane {

// Why a walk along the chain stops.
enum class chain_end {
    end_of_chain,    // a link of END_OF_CHAIN
    outside_area,    // a link above rdb_blocks_hi
    in_partition,    // a link to a block that a partition claims
    on_list_path,    // a link to a block on a reader's way to the table, or replacement data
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
                           const guarded_blocks& guarded);

// Boot firmware knows neither the RDB area's bounds nor partitions nor the lists: from a walk
// that stopped at a link above the area, into partition data or onto a list's path, it
// follows valid BOOT blocks on, reading them wherever they lie. The blocks it would reach
// there, the one it would stop at included (when the device has it); empty for a walk that
// stopped anywhere else.
std::vector<block_number> reached_by_firmware(const device& dev, const chain_walk& walk);

// The blocks that erasing the chain the RDSK block's boot_chain names frees, and where the
// erase stops: the walk above, which ends quietly at END_OF_CHAIN, at a link above the RDB
// area, into a partition or onto a list's path, at a link back into the chain, and at a block
// that is unreadable, has a bad sum or is not a BOOT block. Nothing is written: an install
// writes the erased blocks (erase_block) only where its new chain does not take them.
chain_walk erase_boot_chain(const device& dev, const disk_block& rdsk,
                            const guarded_blocks& guarded);

// Erases one BOOT block: the id END_OF_CHAIN, which frees it, and a fresh checksum; its
// summed_longs, host_id, next and data stay as they were.
void erase_block(disk_block& block);

} // namespace kestrovane
