// SPDX-License-Identifier: GPL-2.0-or-later
// Writing the image into the RDB area as a new chain of BOOT blocks: where the chain goes, and
// its blocks laid out in memory exactly as the device will hold them.
#pragma once

#include "bootchain/boot_block.hpp"
#include "bootchain/free_block.hpp"
#include "disk/rigid_disk_block.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kestrovane {

// Lays out everything of piece `index` of an image of `image_size` bytes but its data, `next`
// and the checksum: the id, summed_longs, host_id 0, and zeros in the data area past the
// piece's bytes. The one rule for every BOOT block an install writes or --verify expects.
void lay_out_boot_header(disk_block& block, std::uint64_t image_size, std::uint64_t index);

// Lays piece `index` of an image of `image_size` bytes into `block` exactly as the chain holds
// it. `piece` is the image's bytes from index * BOOT_DATA_BYTES on, BOOT_DATA_BYTES of them or
// up to the image's end, so a reader that walks an image too large to hold whole lays blocks
// out the same way. Only `next` and the checksum are left to set.
void lay_out_boot_piece(std::span<const std::uint8_t> piece, std::uint64_t image_size,
                        std::uint64_t index, disk_block& block);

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
                                                 const known_blocks& known, std::uint64_t count,
                                                 no_room* why = nullptr);

// How many blocks above the RDSK block find_chain_blocks() reads for a chain of `count` pieces
// whatever it finds, or takes from the erased old chain, which the erase has read: the first
// `count` of them, short of the first guarded block. For a count the area can hold.
std::uint64_t surely_searched(const found_rdb& rdb, const guarded_blocks& guarded,
                              std::uint64_t count);

// The new chain as the device will hold it: its blocks in chain order, each laid out, linked
// and sealed, one after another in one buffer, so that a run of consecutive blocks goes to the
// device in one write.
struct laid_out_chain {
    std::unique_ptr<disk_block[]> blocks;
    std::size_t count = 0;

    std::span<const disk_block> view() const { return {blocks.get(), count}; }
};

// Reads the image, `image_size` bytes from the start of `image_fd`, straight into the data
// areas of a chain whose blocks are `chain`: piece i goes into chain[i], linked to chain[i + 1]
// and the last to END_OF_CHAIN. Each batch of blocks is laid out and sealed as soon as its
// pieces arrive. The file must end exactly at `image_size`: nothing when a read fails or comes
// up short or the file is longer. Throws std::bad_alloc when memory runs out.
std::optional<laid_out_chain> lay_out_boot_chain(int image_fd, std::uint64_t image_size,
                                                 std::span<const block_number> chain);

} // namespace kestrovane
