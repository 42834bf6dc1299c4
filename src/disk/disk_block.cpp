// The sum rule shared by every checksummed block of the RDB area.
#include "disk/disk_block.hpp"

#include <algorithm>

namespace kestrovane {

longword block_sum(const disk_block& block) {
    const longword count =
        std::min<longword>(load_be32(block, block_header::summed_longs), LONGS_PER_BLOCK);
    longword sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Longword 1 is the count itself; an oversized count is summed as the clamped one.
        sum += i == 1 ? count : load_be32(block, i * 4);
    }
    return sum;
}

void set_checksum(disk_block& block) {
    store_be32(block, block_header::checksum,
               load_be32(block, block_header::checksum) - block_sum(block));
}

} // namespace kestrovane
