// SPDX-License-Identifier: GPL-2.0-or-later
// Writing the image into the RDB area as a new chain of BOOT blocks.
#pragma once

#include "bootchain/boot_block.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrovane {

// Lays piece `index` of an image of `image_size` bytes into `block` exactly as the chain holds
// it: zeros, then the id, summed_longs, host_id 0 and the data. `piece` is the image's bytes
// from index * BOOT_DATA_BYTES on, BOOT_DATA_BYTES of them or up to the image's end, so a
// reader that walks an image too large to hold whole lays blocks out the same way. Only
// `next` and the checksum are left to set.
void lay_out_boot_piece(std::span<const std::uint8_t> piece, std::uint64_t image_size,
                        std::uint64_t index, disk_block& block);

// The same, from the whole image.
void lay_out_boot_block(std::span<const std::uint8_t> image, std::size_t index, disk_block& block);

// Where a chain goes, in ascending block order, and which of its blocks were stranded BOOT
// blocks before.
struct chain_placement {
    std::vector<block_number> blocks;
    std::vector<block_number> reclaimed;
};

// Why a chain does not fit.
struct no_room {
    // The first block of the area that could not be read, whose room may be missing.
    std::optional<block_number> unreadable;
};

// Whether the area above the RDSK block, within alloc_limit and the device, has `count` blocks
// at all, free or not; nothing is read.
bool area_can_hold(const device& dev, const found_rdb& rdb, std::uint64_t count);

// The blocks a chain of `count` pieces takes: the successive results of the free-block
// search above the RDSK block, within alloc_limit. When those run out first, BOOT blocks that
// the erase left (stranded by an interrupted install, or behind a damaged block of the old
// chain) count as free too, and the chain takes the lowest `count` of both together; so an
// install that fitted before an interruption fits after it. Nothing when even that is short,
// and then `why`, when given, says whether blocks could not be read. A chain longer than the
// area has blocks at all is refused without reading any.
std::optional<chain_placement> find_chain_blocks(const device& dev, const found_rdb& rdb,
                                                 const claimed_blocks& partitions,
                                                 std::uint64_t count, no_room* why = nullptr);

// Cuts the image into 492-byte pieces, writes piece i into chain[i] linked to chain[i + 1],
// the last one to END_OF_CHAIN, and points the RDSK buffer's boot_chain at chain[0]. The
// chain holds one block for each piece (find_chain_blocks). The RDSK block itself is not
// written here.
void write_boot_chain(const device& dev, found_rdb& rdb, std::span<const std::uint8_t> image,
                      std::span<const block_number> chain);

} // namespace kestrovane
