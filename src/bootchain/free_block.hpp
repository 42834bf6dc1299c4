// SPDX-License-Identifier: GPL-2.0-or-later
// Handing out free blocks of the RDB area, in ascending order, by reading each candidate.
#pragma once

#include "disk/device.hpp"

#include <optional>

namespace kestrovane {

// Blocks with these ids hold partitioning structures or a boot chain; every other block is
// free, whatever its sum.
bool is_in_use(longword id);

// The next free block above alloc_cursor, up to and including alloc_limit; the cursor is
// left on it, so successive calls hand out strictly ascending blocks.
std::optional<block_number> find_free_block(const device& dev, block_number& alloc_cursor,
                                            block_number alloc_limit);

} // namespace kestrovane
