// SPDX-License-Identifier: GPL-2.0-or-later
// The installation proper: the BOOT chain, laid out block by block.
#include "bootchain/write.hpp"

#include "bootchain/free_block.hpp"

#include <algorithm>
#include <iterator>

namespace kestrovane {

void lay_out_boot_piece(std::span<const std::uint8_t> piece, std::uint64_t image_size,
                        std::uint64_t index, disk_block& block) {
    const std::uint64_t longs = image_longs(image_size);
    const bool last = index + 1 == chain_blocks(image_size);
    const std::uint64_t carried = last ? longs - index * BOOT_DATA_LONGS : BOOT_DATA_LONGS;

    // Start from zeros so the tail of the last block is the same on every run and host.
    block.fill(0);
    store_be32(block, block_header::id, ID_BOOT);
    store_be32(block, block_header::summed_longs,
               static_cast<longword>(BOOT_HEADER_LONGS + carried));
    store_be32(block, block_header::host_id, 0);
    // The last one to three bytes of an image that is not whole longwords go along when they
    // fit, outside the sum.
    std::copy_n(piece.data(), std::min(piece.size(), BOOT_DATA_BYTES),
                block.data() + boot_field::data);
}

void lay_out_boot_block(std::span<const std::uint8_t> image, std::size_t index, disk_block& block) {
    const auto piece = image.subspan(index * BOOT_DATA_BYTES);
    lay_out_boot_piece(piece.first(std::min(piece.size(), BOOT_DATA_BYTES)), image.size(), index,
                       block);
}

bool area_can_hold(const device& dev, const found_rdb& rdb, std::uint64_t count) {
    // Blocks at or below the RDSK block are left alone: partition editors may reserve them.
    return count <= search_range_blocks(dev, rdb.number, alloc_limit(rdb.block));
}

std::optional<chain_placement> find_chain_blocks(const device& dev, const found_rdb& rdb,
                                                 const claimed_blocks& partitions,
                                                 std::uint64_t count, no_room* why) {
    // However large the image, nothing is read for a chain that cannot fit.
    if (!area_can_hold(dev, rdb, count)) {
        return std::nullopt;
    }
    const block_number limit = alloc_limit(rdb.block);
    block_number alloc_cursor = rdb.number;
    chain_placement placement;
    passed_over passed;
    while (placement.blocks.size() < count) {
        const auto found = find_free_block(dev, alloc_cursor, limit, partitions, &passed);
        if (!found) {
            break;
        }
        placement.blocks.push_back(*found);
    }
    if (placement.blocks.size() == count) {
        return placement; // stranded blocks stay as they are when the chain fits without them
    }
    // The search has gone to the end of the area, so every stranded block has been met.
    const std::vector<block_number>& stranded = passed.boot;
    if (placement.blocks.size() + stranded.size() < count) {
        if (why != nullptr) {
            why->unreadable = passed.unreadable;
        }
        return std::nullopt;
    }
    std::vector<block_number> both;
    both.reserve(placement.blocks.size() + stranded.size());
    std::merge(placement.blocks.begin(), placement.blocks.end(), stranded.begin(), stranded.end(),
               std::back_inserter(both));
    both.resize(static_cast<std::size_t>(count));
    std::set_intersection(both.begin(), both.end(), stranded.begin(), stranded.end(),
                          std::back_inserter(placement.reclaimed));
    placement.blocks = std::move(both);
    return placement;
}

void write_boot_chain(const device& dev, found_rdb& rdb, std::span<const std::uint8_t> image,
                      std::span<const block_number> chain) {
    disk_block work{};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        lay_out_boot_block(image, i, work);
        store_be32(work, boot_field::next, i + 1 < chain.size() ? chain[i + 1] : END_OF_CHAIN);
        set_checksum(work);
        write_block(dev, chain[i], work);
    }
    store_be32(rdb.block, rdsk_field::boot_chain, chain.empty() ? END_OF_CHAIN : chain.front());
}

} // namespace kestrovane
