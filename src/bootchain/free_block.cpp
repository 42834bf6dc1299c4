// SPDX-License-Identifier: GPL-2.0-or-later
// The free-block search over the RDB area.
#include "bootchain/free_block.hpp"

#include <algorithm>

namespace kestrovane {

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
    if (dev.block_count == 0) {
        return std::nullopt;
    }
    // Never look past the device, however large an area the RDSK block claims.
    return static_cast<block_number>(std::min<std::uint64_t>(limit, dev.block_count - 1));
}

} // namespace

std::optional<block_number> find_free_block(const device& dev, block_number& alloc_cursor,
                                            block_number alloc_limit, const known_blocks& known,
                                            passed_over* passed) {
    const auto last = last_searched(dev, alloc_limit);
    while (last && alloc_cursor < *last) {
        const std::uint64_t next =
            known.guarded.partitions().next_unclaimed(std::uint64_t{alloc_cursor} + 1);
        if (next > *last) {
            alloc_cursor = *last;
            break;
        }
        alloc_cursor = static_cast<block_number>(next);
        if (known.guarded.on_path(alloc_cursor)) {
            continue; // a reader's way to the table, whatever it holds
        }
        // The erase has read the old chain's blocks already, and frees them.
        if (known.erased.contains(alloc_cursor)) {
            return alloc_cursor;
        }
        const auto id = read_block_id(dev, alloc_cursor);
        if (!id) {
            // Never handed out; and its room may be what the chain misses.
            if (passed != nullptr && !passed->unreadable) {
                passed->unreadable = alloc_cursor;
            }
            continue;
        }
        if (!is_in_use(*id)) {
            return alloc_cursor;
        }
        if (*id == ID_BOOT && passed != nullptr) {
            passed->boot.push_back(alloc_cursor);
        }
    }
    return std::nullopt;
}

claimed_blocks block_runs(std::span<const block_number> ascending) {
    std::vector<partition_extent> runs;
    for (const block_number n : ascending) {
        if (!runs.empty() && runs.back().first + runs.back().count == n) {
            ++runs.back().count;
        } else {
            runs.push_back({n, 1});
        }
    }
    return claimed_blocks(runs);
}

std::uint64_t search_range_blocks(const device& dev, block_number alloc_cursor,
                                  block_number alloc_limit) {
    const auto last = last_searched(dev, alloc_limit);
    return last && *last > alloc_cursor ? *last - alloc_cursor : 0;
}

} // namespace kestrovane
