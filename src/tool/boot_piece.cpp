// SPDX-License-Identifier: GPL-2.0-or-later
// Laying out one piece of the image: the same rule as the installer's, without the rest of
// the image.
#include "tool/boot_piece.hpp"

#include "bootchain/boot_block.hpp"

#include <algorithm>

namespace kestrovane {

void lay_out_boot_piece(std::span<const std::uint8_t> piece, std::uint64_t image_size,
                        std::uint64_t index, disk_block& block) {
    const std::uint64_t longs = image_longs(image_size);
    const bool last = index + 1 == chain_blocks(image_size);
    const std::uint64_t carried = last ? longs - index * BOOT_DATA_LONGS : BOOT_DATA_LONGS;

    block.fill(0);
    store_be32(block, block_header::id, ID_BOOT);
    store_be32(block, block_header::summed_longs,
               static_cast<longword>(BOOT_HEADER_LONGS + carried));
    store_be32(block, block_header::host_id, 0);
    // The one to three bytes after the last whole longword come along when they fit.
    std::copy_n(piece.data(), std::min(piece.size(), BOOT_DATA_BYTES),
                block.data() + boot_field::data);
}

} // namespace kestrovane
