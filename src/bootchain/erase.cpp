// SPDX-License-Identifier: GPL-2.0-or-later
// Following the old boot chain, for the erase and for the inspector, and erasing a block.
#include "bootchain/erase.hpp"

#include "disk/rigid_disk_block.hpp"

#include <optional>
#include <unordered_set>

namespace kestrovane {

namespace {

// Reads block n and says why the walk stops there, or nothing when it goes on through it, to
// `next`. Both walks use this one rule, so what the inspector shows is what an install frees.
std::optional<chain_end> stop_at(const device& dev, block_number n, block_number rdb_hi,
                                 const guarded_blocks& guarded, block_number& next) {
    if (n == END_OF_CHAIN) {
        return chain_end::end_of_chain;
    }
    if (n > rdb_hi) {
        return chain_end::outside_area;
    }
    if (n >= dev.block_count) {
        return chain_end::past_device_end;
    }
    // Partition data is never written, and never read as a chain either.
    if (guarded.partitions().contains(n)) {
        return chain_end::in_partition;
    }
    // Nor is a block that a reader of the table goes through, whatever it holds.
    if (guarded.on_path(n)) {
        return chain_end::on_list_path;
    }
    // Read where it lies: the walk only looks.
    const disk_block* block = nullptr;
    switch (read_block_in_place(dev, n, block)) {
    case read_status::unreadable:
        return chain_end::unreadable;
    case read_status::bad_checksum:
        return chain_end::bad_checksum;
    case read_status::valid:
        break;
    }
    if (block_id(*block) != ID_BOOT) {
        return chain_end::not_boot;
    }
    next = load_be32(*block, boot_field::next);
    return std::nullopt;
}

} // namespace

chain_walk walk_boot_chain(const device& dev, const disk_block& rdsk,
                           const guarded_blocks& guarded) {
    const block_number rdb_hi = load_be32(rdsk, rdsk_field::rdb_blocks_hi);
    chain_walk walk;
    // A chain that links back into itself ends there: its blocks are erased by then. Chains
    // that installs lay down ascend, so a link above every block so far is new, and the set of
    // blocks seen is built only once a link turns back.
    std::unordered_set<block_number> seen;
    bool turned_back = false;
    block_number n = load_be32(rdsk, rdsk_field::boot_chain);
    for (;;) {
        if (!turned_back && !walk.blocks.empty() && n <= walk.blocks.back()) {
            turned_back = true;
            seen.insert(walk.blocks.begin(), walk.blocks.end());
        }
        if (turned_back && seen.contains(n)) {
            walk.end = chain_end::cycle;
            break;
        }
        block_number next = END_OF_CHAIN;
        if (const auto end = stop_at(dev, n, rdb_hi, guarded, next)) {
            walk.end = *end;
            break;
        }
        walk.blocks.push_back(n);
        if (turned_back) {
            seen.insert(n);
        }
        n = next;
    }
    walk.end_link = n;
    return walk;
}

std::vector<block_number> reached_by_firmware(const device& dev, const chain_walk& walk) {
    std::vector<block_number> reached;
    if (walk.end != chain_end::outside_area && walk.end != chain_end::in_partition &&
        walk.end != chain_end::on_list_path) {
        return reached;
    }
    std::unordered_set<block_number> seen(walk.blocks.begin(), walk.blocks.end());
    block_number n = walk.end_link;
    // No bound but the device's end: every link is followed as the firmware follows it, into
    // partitions and lists too.
    const guarded_blocks unbounded;
    while (!seen.contains(n)) {
        block_number next = END_OF_CHAIN;
        const auto end = stop_at(dev, n, END_OF_CHAIN, unbounded, next);
        if (end == chain_end::end_of_chain || end == chain_end::past_device_end) {
            break;
        }
        reached.push_back(n);
        seen.insert(n);
        if (end) {
            break;
        }
        n = next;
    }
    return reached;
}

chain_walk erase_boot_chain(const device& dev, const disk_block& rdsk,
                            const guarded_blocks& guarded) {
    return walk_boot_chain(dev, rdsk, guarded);
}

void erase_block(disk_block& block) {
    store_be32(block, block_header::id, END_OF_CHAIN);
    set_checksum(block);
}

} // namespace kestrovane
