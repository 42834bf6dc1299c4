// SPDX-License-Identifier: GPL-2.0-or-later
// Handing out free blocks of the RDB area, in ascending order, by reading each candidate's id.
#pragma once

#include "disk/device.hpp"
#include "disk/guarded_blocks.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrovane {

// Blocks with these ids hold partitioning structures or a boot chain; every other block is
// free, whatever its sum, unless it is guarded (guarded_blocks): partition data, or a block on
// a reader's way to the table.
bool is_in_use(longword id);

// What the install being planned knows of the area's blocks before the search reads them.
struct known_blocks {
    // In use whatever they hold, and never read: partition data can look like anything, and
    // the readers' lists run through any block.
    guarded_blocks guarded;
    // The old chain's blocks, as runs: the install erases them, so they are free whatever the
    // device still holds. A chain an install laid down is one run or a few, so the search
    // asks this for every candidate at almost no cost.
    claimed_blocks erased;
};

// Distinct block numbers as runs of consecutive blocks, in one pass over numbers that ascend
// (as a chain an install laid down does); in any other order they are sorted as runs.
claimed_blocks block_runs(std::span<const block_number> blocks);

// Every guarded block, partition data and list blocks alike, as sorted runs that neither
// overlap nor touch: what the walks that step through the area in one pass ask. The one place
// that reads guarded_blocks' own form.
claimed_blocks guarded_runs(const guarded_blocks& guarded);

// What the search passed over on its way, for a caller that wants to know.
struct passed_over {
    // BOOT blocks: once the old chain is erased, the stranded ones an install may reclaim.
    std::vector<block_number> boot;
    // The first block that could not be read (an I/O error; the device's end is no error).
    std::optional<block_number> unreadable;
};

// The free-block search as one forward pass: it hands out the blocks that successive calls
// of find_free_block() would, a run of consecutive ones at a time, leaping over guarded runs
// and taking the old chain's runs without reading them; the blocks it reads are stepped
// through where they lie in the read window. Nothing else may read through the handle while a
// call runs; between calls it may.
class free_block_search {
public:
    free_block_search(const device& dev, block_number alloc_cursor, block_number alloc_limit,
                      const known_blocks& known);

    // Up to `most` (at least 1) consecutive free blocks from the next free one on, the cursor
    // left on the last of them; nothing when none is left.
    std::optional<partition_extent> next_run(std::uint64_t most, passed_over* passed = nullptr);
    block_number cursor() const { return cursor_; }

private:
    const device& dev_;
    const claimed_blocks& erased_;
    claimed_blocks guarded_;
    std::optional<block_number> last_;
    block_number cursor_;
    std::size_t guarded_at_ = 0; // the first guarded run that ends above the cursor, or past
    std::size_t erased_at_ = 0;  // the same for the old chain's runs
};

// The next free block above alloc_cursor, up to and including alloc_limit and short of the
// device's end; the cursor is left on it, so successive calls hand out strictly ascending
// blocks. Only a block's id is read. Blocks that cannot be read are never handed out, nor are
// guarded blocks.
std::optional<block_number> find_free_block(const device& dev, block_number& alloc_cursor,
                                            block_number alloc_limit, const known_blocks& known,
                                            passed_over* passed = nullptr);

// How many blocks the search can consider at all from the cursor on: those above it, up to
// alloc_limit, that the device has.
std::uint64_t search_range_blocks(const device& dev, block_number alloc_cursor,
                                  block_number alloc_limit);

} // namespace kestrovane
