// The installation proper: the BOOT chain, laid out block by block.
#include "bootchain/write.hpp"

#include "bootchain/erase.hpp"
#include "bootchain/free_block.hpp"

#include <algorithm>
#include <vector>

namespace kestrovane {

void lay_out_boot_block(std::span<const std::uint8_t> image, std::size_t index, disk_block& block) {
    const auto longs = static_cast<std::size_t>(image_longs(image.size()));
    const bool last = index + 1 == chain_blocks(image.size());
    const std::size_t carried = last ? longs - index * BOOT_DATA_LONGS : BOOT_DATA_LONGS;

    // Start from zeros so the tail of the last block is the same on every run and host.
    block.fill(0);
    store_be32(block, block_header::id, ID_BOOT);
    store_be32(block, block_header::summed_longs,
               static_cast<longword>(BOOT_HEADER_LONGS + carried));
    store_be32(block, block_header::host_id, 0);
    // The last one to three bytes of an image that is not whole longwords go along when they
    // fit, outside the sum.
    const auto piece = image.subspan(index * BOOT_DATA_BYTES);
    std::copy_n(piece.data(), std::min(piece.size(), BOOT_DATA_BYTES),
                block.data() + boot_field::data);
}

bool new_chain_fits(const device& dev, const found_rdb& rdb, std::uint64_t image_bytes) {
    std::vector<block_number> freed = walk_boot_chain(dev, rdb.block).blocks;
    std::sort(freed.begin(), freed.end());
    return enough_free_blocks(dev, rdb.number, alloc_limit(rdb.block), freed,
                              chain_blocks(image_bytes));
}

chain_result write_boot_chain(const device& dev, found_rdb& rdb,
                              std::span<const std::uint8_t> image, std::ostream& out) {
    out << "kestrovane-install: Writing new slb ..." << std::flush;
    const auto blocks = static_cast<std::size_t>(chain_blocks(image.size()));
    const block_number limit = alloc_limit(rdb.block);

    // Blocks at or below the RDSK block are left alone: partition editors may reserve them.
    block_number alloc_cursor = rdb.number;
    block_number current = END_OF_CHAIN;
    if (blocks > 0) {
        const auto first = find_free_block(dev, alloc_cursor, limit);
        if (!first) {
            return finish_phase(dev, {chain_status::not_enough_free_blocks, 0});
        }
        current = *first;
    }
    store_be32(rdb.block, rdsk_field::boot_chain, current);

    disk_block work{};
    for (std::size_t i = 0; i < blocks; ++i) {
        const bool last = i + 1 == blocks;
        block_number successor = END_OF_CHAIN;
        if (!last) {
            const auto found = find_free_block(dev, alloc_cursor, limit);
            if (!found) {
                return finish_phase(dev, {chain_status::not_enough_free_blocks, 0});
            }
            successor = *found;
        }
        lay_out_boot_block(image, i, work);
        store_be32(work, boot_field::next, successor);
        set_checksum(work);
        if (!write_block(dev, current, work)) {
            return write_failure(dev, current);
        }
        current = successor;
    }
    const chain_result result = finish_phase(dev, {});
    if (result.status == chain_status::done) {
        out << " done!\n";
    }
    return result;
}

} // namespace kestrovane
