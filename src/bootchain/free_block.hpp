// SPDX-License-Identifier: GPL-2.0-or-later
// Handing out free blocks of the RDB area, in ascending order, by reading each candidate.
#pragma once

#include "disk/device.hpp"

#include <optional>
#include <vector>

namespace kestrovane {

// Blocks with these ids hold partitioning structures or a boot chain; every other block is
// free, whatever its sum.
bool is_in_use(longword id);

// The next free block above alloc_cursor, up to and including alloc_limit; the cursor is
// left on it, so successive calls hand out strictly ascending blocks. BOOT blocks passed over
// on the way are added to `passed_boot`, when given: once the old chain is erased, those are
// the stranded ones that an install may reclaim.
std::optional<block_number> find_free_block(const device& dev, block_number& alloc_cursor,
                                            block_number alloc_limit,
                                            std::vector<block_number>* passed_boot = nullptr);

} // namespace kestrovane
