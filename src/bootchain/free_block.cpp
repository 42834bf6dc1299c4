// SPDX-License-Identifier: GPL-2.0-or-later
// The free-block search over the RDB area.
#include "bootchain/free_block.hpp"

#include <algorithm>

namespace kestrovane {

// Only the id is looked at: a block with one of these ids counts as in use even when its sum is
// wrong.
bool is_in_use(longword id) {
    switch (id) {
    case ID_RDSK:
    case ID_BADB:
    case ID_PART:
    case ID_FSHD:
    case ID_LSEG:
    case ID_BOOT:
        return true;
    default:
        return false;
    }
}

namespace {

// The last block the search may read: alloc_limit, or the device's last block.
std::optional<block_number> last_searched(const device& dev, block_number limit) {
    // With no blocks, block_count - 1 would wrap around, so an empty device gives no last block
    // and the search reads nothing.
    if (dev.block_count == 0) {
        return std::nullopt;
    }
    // Never look past the device, however large an area the RDSK block claims.
    return static_cast<block_number>(std::min<std::uint64_t>(limit, dev.block_count - 1));
}

} // namespace

namespace {

// One past the run's last block: the run {10, 3} ends at 13.
std::uint64_t end_of(const partition_extent& run) {
    return run.first + run.count;
}

// Moves `at` on to the first of the sorted runs that ends above block n.
void pass_runs_below(const std::vector<partition_extent>& runs, std::size_t& at, std::uint64_t n) {
    // The index only moves forward, as the cursor does, so over a whole search each run is passed
    // once.
    while (at < runs.size() && end_of(runs[at]) <= n) {
        ++at;
    }
}

// The index pass_runs_below would reach from 0, found by binary search; this relies on the runs
// being sorted, as claimed_blocks keeps them.
std::size_t first_run_above(const std::vector<partition_extent>& runs, std::uint64_t n) {
    return static_cast<std::size_t>(
        std::partition_point(runs.begin(), runs.end(),
                             [n](const partition_extent& run) { return end_of(run) <= n; }) -
        runs.begin());
}

} // namespace

// Partition runs and list runs go into one vector, and claimed_blocks sorts and joins them, so
// overlapping or touching runs become one.
claimed_blocks guarded_runs(const guarded_blocks& guarded) {
    std::vector<partition_extent> runs = guarded.partitions().runs();
    for (const guarded_run& run : guarded.runs()) {
        runs.push_back({run.first, run.count});
    }
    return claimed_blocks(runs);
}

// Both run indices start at the first run ending above alloc_cursor + 1, the first block the
// search considers. erased_ refers into known, so known must outlive the search.
free_block_search::free_block_search(const device& dev, block_number alloc_cursor,
                                     block_number alloc_limit, const known_blocks& known)
    : dev_(dev), erased_(known.erased), guarded_(guarded_runs(known.guarded)),
      last_(last_searched(dev, alloc_limit)), cursor_(alloc_cursor),
      guarded_at_(first_run_above(guarded_.runs(), std::uint64_t{alloc_cursor} + 1)),
      erased_at_(first_run_above(erased_.runs(), std::uint64_t{alloc_cursor} + 1)) {}

std::optional<partition_extent> free_block_search::next_run(std::uint64_t most,
                                                            passed_over* passed) {
    const std::vector<partition_extent>& guarded = guarded_.runs();
    const std::vector<partition_extent>& erased = erased_.runs();
    // A most of 0 is taken as 1, so a call that finds a free block hands out at least one.
    most = std::max<std::uint64_t>(most, 1);
    // cursor_ is the last block already dealt with; the loop ends once it reaches last_, or at
    // once when there is no last block.
    while (last_ && cursor_ < *last_) {
        const std::uint64_t n = std::uint64_t{cursor_} + 1;
        std::uint64_t stop = std::uint64_t{*last_} + 1; // the first block this step leaves alone
        pass_runs_below(guarded, guarded_at_, n);
        if (guarded_at_ < guarded.size()) {
            const partition_extent& run = guarded[guarded_at_];
            // A guarded run covering n: the cursor jumps to its last block, capped at last_, and
            // nothing is read.
            if (run.first <= n) {
                // Never read nor handed out, whatever the blocks hold.
                cursor_ =
                    static_cast<block_number>(std::min(end_of(run) - 1, std::uint64_t{*last_}));
                continue;
            }
            // A guarded run further on bounds this step, so the read never reaches into it.
            stop = std::min(stop, run.first);
        }
        pass_runs_below(erased, erased_at_, n);
        if (erased_at_ < erased.size()) {
            const partition_extent& run = erased[erased_at_];
            if (run.first <= n) {
                // The erase has read the old chain's blocks already, and frees them.
                const std::uint64_t count = std::min({end_of(run), stop, n + most}) - n;
                cursor_ = static_cast<block_number>(n + count - 1);
                return partition_extent{n, count};
            }
            stop = std::min(stop, run.first);
        }
        // Blocks n up to just below stop, in one request.
        const std::span<const disk_block> blocks =
            read_blocks_in_place(dev_, static_cast<block_number>(n), stop - n);
        // The cursor moves past n alone, so the next pass tries again from n + 1.
        if (blocks.empty()) {
            // Never handed out; and its room may be what the chain misses.
            if (passed != nullptr && !passed->unreadable) {
                passed->unreadable = static_cast<block_number>(n);
            }
            cursor_ = static_cast<block_number>(n);
            continue;
        }
        std::size_t free_from = 0;
        // Leading in-use blocks are skipped; any BOOT blocks among them are recorded for the
        // caller.
        for (; free_from < blocks.size() && is_in_use(block_id(blocks[free_from])); ++free_from) {
            if (passed != nullptr && block_id(blocks[free_from]) == ID_BOOT) {
                passed->boot.push_back(static_cast<block_number>(n + free_from));
            }
        }
        std::size_t free_to = free_from;
        // The free stretch ends at the first in-use block, at the end of the window, or after most
        // blocks.
        while (free_to < blocks.size() && free_to - free_from < most &&
               !is_in_use(block_id(blocks[free_to]))) {
            ++free_to;
        }
        // The cursor stays on the last free block handed out, so an in-use block that ended the
        // stretch is read again on the next step.
        cursor_ = static_cast<block_number>(n + free_to - 1);
        if (free_to > free_from) {
            return partition_extent{n + free_from, free_to - free_from};
        }
    }
    return std::nullopt;
}

std::optional<block_number> find_free_block(const device& dev, block_number& alloc_cursor,
                                            block_number alloc_limit, const known_blocks& known,
                                            passed_over* passed) {
    free_block_search search(dev, alloc_cursor, alloc_limit, known);
    // The search is built anew for each call, so the cursor is passed back through alloc_cursor.
    const auto run = search.next_run(1, passed);
    alloc_cursor = search.cursor();
    if (!run) {
        return std::nullopt;
    }
    return static_cast<block_number>(run->first);
}

claimed_blocks block_runs(std::span<const block_number> blocks) {
    std::vector<partition_extent> runs;
    auto at = blocks.begin();
    while (at != blocks.end()) {
        const auto from = at;
        std::uint64_t next = std::uint64_t{*at} + 1;
        // The numbers 5, 6, 7, 9 give the runs {5, 3} and {9, 1}.
        for (++at; at != blocks.end() && *at == next; ++at) {
            ++next;
        }
        runs.push_back({*from, static_cast<std::uint64_t>(at - from)});
    }
    // claimed_blocks sorts the runs and joins those that touch.
    return claimed_blocks(runs);
}

std::uint64_t search_range_blocks(const device& dev, block_number alloc_cursor,
                                  block_number alloc_limit) {
    const auto last = last_searched(dev, alloc_limit);
    // Blocks alloc_cursor + 1 through last: a cursor of 10 and a last block of 14 give 4; the
    // count is zero on an empty device or when the cursor is at or past last.
    return last && *last > alloc_cursor ? *last - alloc_cursor : 0;
}

} // namespace kestrovane
