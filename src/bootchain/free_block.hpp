// Handing out free blocks of the RDB area, in ascending order, by reading each candidate.
#pragma once

#include "disk/device.hpp"

#include <optional>
#include <span>

namespace kestrovane {

// Blocks with these ids hold partitioning structures or a boot chain; every other block is
// free, whatever its sum.
bool is_in_use(longword id);

// The next free block above alloc_cursor, up to and including alloc_limit; the cursor is
// left on it, so successive calls hand out strictly ascending blocks.
std::optional<block_number> find_free_block(const device& dev, block_number& alloc_cursor,
                                            block_number alloc_limit);

// Whether `needed` blocks above the cursor, up to the limit, are free now or are among
// `will_be_freed` (sorted). Reads only as far as it must, and writes nothing.
bool enough_free_blocks(const device& dev, block_number cursor, block_number limit,
                        std::span<const block_number> will_be_freed, std::uint64_t needed);

} // namespace kestrovane
