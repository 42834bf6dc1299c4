// SPDX-License-Identifier: GPL-2.0-or-later
// The BOOT block of one piece of an image, laid out from that piece alone, for a reader that
// walks an image too large to hold whole.
#pragma once

#include "disk/disk_block.hpp"

#include <cstdint>
#include <span>

namespace kestrovane {

// Lays piece `index` of an image of `image_size` bytes into `block`, byte for byte as
// lay_out_boot_block() does from the whole image. `piece` is the image's bytes from
// index * BOOT_DATA_BYTES on, BOOT_DATA_BYTES of them or up to the image's end.
void lay_out_boot_piece(std::span<const std::uint8_t> piece, std::uint64_t image_size,
                        std::uint64_t index, disk_block& block);

} // namespace kestrovane
