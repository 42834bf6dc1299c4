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

// Moves the cursor to the next block above it, up to the limit, short of the device's end and
// outside every partition, that can be read whole, and reads it into the buffer. Unreadable
// blocks are passed over, so they are never handed out.
std::optional<block_number> next_readable_block(const device& dev, block_number& cursor,
                                                block_number limit,
                                                const claimed_blocks& partitions,
                                                disk_block& buffer, passed_over* passed) {
    const auto last = last_searched(dev, limit);
    while (last && cursor < *last) {
        const std::uint64_t next = partitions.next_unclaimed(std::uint64_t{cursor} + 1);
        if (next > *last) {
            cursor = *last;
            break;
        }
        cursor = static_cast<block_number>(next);
        if (read_block(dev, cursor, buffer) != read_status::unreadable) {
            return cursor;
        }
        if (passed != nullptr && !passed->unreadable) {
            passed->unreadable = cursor;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<block_number> find_free_block(const device& dev, block_number& alloc_cursor,
                                            block_number alloc_limit,
                                            const claimed_blocks& partitions, passed_over* passed) {
    disk_block buffer{};
    while (const auto n =
               next_readable_block(dev, alloc_cursor, alloc_limit, partitions, buffer, passed)) {
        const longword id = block_id(buffer);
        if (!is_in_use(id)) {
            return n;
        }
        if (id == ID_BOOT && passed != nullptr) {
            passed->boot.push_back(*n);
        }
    }
    return std::nullopt;
}

std::uint64_t search_range_blocks(const device& dev, block_number alloc_cursor,
                                  block_number alloc_limit) {
    const auto last = last_searched(dev, alloc_limit);
    return last && *last > alloc_cursor ? *last - alloc_cursor : 0;
}

} // namespace kestrovane
