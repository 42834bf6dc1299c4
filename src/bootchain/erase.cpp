// SPDX-License-Identifier: GPL-2.0-or-later
// Following the old boot chain, for the erase and for the inspector, and erasing a block.
#include "bootchain/erase.hpp"

#include "bootchain/free_block.hpp"
#include "disk/rigid_disk_block.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>

namespace kestrovane {

namespace {

// Follows links one block at a time. The guarded blocks are held as runs and the blocks read as
// the read window holds them, and both are asked from where the last link left off; a block
// found inside the area, the device and the window and outside every guarded run leaves the
// stretch of blocks it lies in known to be so as well. Along a chain an install laid down,
// which ascends through consecutive blocks, a link then costs a comparison and an index
// besides its block's sum.
class link_walker {
public:
    link_walker(const device& dev, block_number rdb_hi, const guarded_blocks& guarded)
        : dev_(dev), rdb_hi_(rdb_hi), guarded_(guarded), guarded_runs_(guarded_runs(guarded)) {}

    // Reads block n and says why the walk stops there, or nothing when it goes on through it,
    // to `next`. Both walks use this one rule, so what the inspector shows is what an install
    // frees.
    std::optional<chain_end> stop_at(block_number n, block_number& next) {
        const disk_block* block =
            n - clear_first_ < clear_count_ ? &view_[n - view_first_] : nullptr;
        if (block == nullptr) {
            if (n == END_OF_CHAIN) {
                return chain_end::end_of_chain;
            }
            if (n > rdb_hi_) {
                return chain_end::outside_area;
            }
            if (n >= dev_.block_count) {
                return chain_end::past_device_end;
            }
            if (is_guarded(n)) {
                // Partition data is never written, and never read as a chain either; nor is a
                // block that a reader of the table goes through, whatever it holds.
                return guarded_.partitions().contains(n) ? chain_end::in_partition
                                                         : chain_end::on_list_path;
            }
            // Read where it lies: the walk only looks.
            block = block_at(n);
            if (block == nullptr) {
                return chain_end::unreadable;
            }
        }
        if (block_sum(*block) != 0) {
            return chain_end::bad_checksum;
        }
        if (block_id(*block) != ID_BOOT) {
            return chain_end::not_boot;
        }
        next = load_be32(*block, boot_field::next);
        return std::nullopt;
    }

private:
    bool is_guarded(block_number n) {
        const std::vector<partition_extent>& runs = guarded_runs_.runs();
        const auto ends_by = [n](const partition_extent& run) {
            return run.first + run.count <= n;
        };
        if (n < asked_) {
            at_ = static_cast<std::size_t>(std::partition_point(runs.begin(), runs.end(), ends_by) -
                                           runs.begin());
        }
        while (at_ < runs.size() && ends_by(runs[at_])) {
            ++at_;
        }
        asked_ = n;
        return at_ < runs.size() && runs[at_].first <= n;
    }

    // Block n, which lies in the area, on the device and in no guarded run, where it lies in
    // the read window; nothing when it cannot be read. The blocks from n on up to the next
    // guarded run, the area's end or the window's end are then known to be the same.
    const disk_block* block_at(block_number n) {
        if (n < view_first_ || n - view_first_ >= view_.size()) {
            view_ = read_blocks_in_place(dev_, n, std::numeric_limits<std::uint64_t>::max());
            view_first_ = n;
        }
        if (view_.empty()) {
            clear_count_ = 0;
            return nullptr;
        }
        const std::vector<partition_extent>& runs = guarded_runs_.runs();
        // END_OF_CHAIN ends a chain even where the area and the device reach that far.
        std::uint64_t clear_end = std::min<std::uint64_t>(
            {std::uint64_t{rdb_hi_} + 1, view_first_ + view_.size(), END_OF_CHAIN});
        if (at_ < runs.size()) {
            clear_end = std::min(clear_end, runs[at_].first);
        }
        clear_first_ = n;
        clear_count_ = clear_end - n;
        return &view_[n - view_first_];
    }

    const device& dev_;
    block_number rdb_hi_;
    const guarded_blocks& guarded_;
    claimed_blocks guarded_runs_;
    std::size_t at_ = 0;     // the first guarded run that ends above block `asked_`
    block_number asked_ = 0; // the block last asked about
    // The window's blocks from view_first_ on, as last read; nothing else reads through the
    // handle while a walk goes on.
    std::span<const disk_block> view_;
    block_number view_first_ = 0;
    // Blocks from clear_first_ on, within the view, that lie in the area, on the device and in
    // no guarded run.
    block_number clear_first_ = 0;
    std::uint64_t clear_count_ = 0;
};

} // namespace

chain_walk walk_boot_chain(const device& dev, const disk_block& rdsk,
                           const guarded_blocks& guarded) {
    link_walker walker(dev, load_be32(rdsk, rdsk_field::rdb_blocks_hi), guarded);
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
        if (const auto end = walker.stop_at(n, next)) {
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
    link_walker walker(dev, END_OF_CHAIN, unbounded);
    while (!seen.contains(n)) {
        block_number next = END_OF_CHAIN;
        const auto end = walker.stop_at(n, next);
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
