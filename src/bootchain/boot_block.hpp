// SPDX-License-Identifier: GPL-2.0-or-later
// The BOOT block that carries one piece of the image, and how an image is cut into them.
#pragma once

#include "disk/disk_block.hpp"

#include <cstddef>
#include <cstdint>

namespace kestrovane {

// A BOOT block is the common header, a link to the next block, then 123 longwords of image.
namespace boot_field {
inline constexpr std::size_t next = 16;
inline constexpr std::size_t data = 20;
} // namespace boot_field

inline constexpr std::size_t BOOT_HEADER_LONGS = boot_field::data / 4;
inline constexpr std::size_t BOOT_DATA_LONGS = LONGS_PER_BLOCK - BOOT_HEADER_LONGS;
inline constexpr std::size_t BOOT_DATA_BYTES = BOOT_DATA_LONGS * 4;

// Only whole longwords of the image count; a chain holds BOOT_DATA_LONGS of them a block.
constexpr std::uint64_t image_longs(std::uint64_t image_bytes) {
    return image_bytes / 4;
}
constexpr std::uint64_t chain_blocks(std::uint64_t image_bytes) {
    return (image_longs(image_bytes) + BOOT_DATA_LONGS - 1) / BOOT_DATA_LONGS;
}
// An image of no whole longword would make a chain of no block: the installer refuses it.
constexpr bool installable_size(std::uint64_t image_bytes) {
    return chain_blocks(image_bytes) > 0;
}

// The image longwords a BOOT block carries, as boot firmware loads them: its summed longwords
// past the header.
constexpr std::uint64_t boot_data_longs(longword summed_longs) {
    return summed_longs > BOOT_HEADER_LONGS
               ? (summed_longs < LONGS_PER_BLOCK ? summed_longs : LONGS_PER_BLOCK) -
                     BOOT_HEADER_LONGS
               : 0;
}

// The longest image a chain of `blocks` blocks holds whole. Bytes past the last whole longword
// are outside every sum, and past a full last block they are not stored at all.
constexpr std::uint64_t largest_image_bytes(std::uint64_t blocks) {
    return blocks * BOOT_DATA_BYTES;
}

} // namespace kestrovane
