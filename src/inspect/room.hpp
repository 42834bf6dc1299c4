// SPDX-License-Identifier: GPL-2.0-or-later
// The room an install has now: the blocks a new chain could take, tallied from the map's runs
// as they go by, so that the area is read once.
#pragma once

#include "inspect/map.hpp"

#include <cstdint>

namespace kestrovane {

// The blocks above the RDSK block that the free-block search would hand out once the old
// chain is erased (free, erased, or in the old chain), and the stranded BOOT blocks it
// reclaims when those are too few. The map ends at alloc_limit or at the device's last
// block, where the search ends too.
struct room_tally {
    block_number rdsk_block;
    std::uint64_t blocks = 0;
    std::uint64_t old_chain = 0; // of those, the old chain's
    std::uint64_t stranded = 0;

    void add(const map_run& run);
    // The longest image of whole longwords that fits in those blocks.
    std::uint64_t largest_image_bytes() const;
};

} // namespace kestrovane
