// SPDX-License-Identifier: GPL-2.0-or-later
// The installation proper: where the BOOT chain goes, and the chain laid out with the image
// read straight into it.
#include "bootchain/write.hpp"

#include "bootchain/free_block.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sys/uio.h>
#include <unistd.h>

namespace kestrovane {

void lay_out_boot_header(disk_block& block, std::uint64_t image_size, std::uint64_t index) {
    const std::uint64_t longs = image_longs(image_size);
    const bool last = index + 1 == chain_blocks(image_size);
    const std::uint64_t carried = last ? longs - index * BOOT_DATA_LONGS : BOOT_DATA_LONGS;
    const std::uint64_t from = index * BOOT_DATA_BYTES;
    const auto stored = static_cast<std::size_t>(
        std::min<std::uint64_t>(BOOT_DATA_BYTES, image_size > from ? image_size - from : 0));

    store_be32(block, block_header::id, ID_BOOT);
    store_be32(block, block_header::summed_longs,
               static_cast<longword>(BOOT_HEADER_LONGS + carried));
    store_be32(block, block_header::checksum, 0);
    store_be32(block, block_header::host_id, 0);
    // The last one to three bytes of an image that is not whole longwords stay when they fit,
    // outside the sum; zeros after them, so the tail is the same on every run and host.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(boot_field::data + stored), block.end(),
              std::uint8_t{0});
}

void lay_out_boot_piece(std::span<const std::uint8_t> piece, std::uint64_t image_size,
                        std::uint64_t index, disk_block& block) {
    std::copy_n(piece.data(), std::min(piece.size(), BOOT_DATA_BYTES),
                block.data() + boot_field::data);
    store_be32(block, boot_field::next, 0);
    lay_out_boot_header(block, image_size, index);
}

bool area_can_hold(const device& dev, const found_rdb& rdb, std::uint64_t count) {
    // Blocks at or below the RDSK block are left alone: partition editors may reserve them.
    return count <= search_range_blocks(dev, rdb.number, alloc_limit(rdb.block));
}

std::optional<chain_placement> find_chain_blocks(const device& dev, const found_rdb& rdb,
                                                 const known_blocks& known, std::uint64_t count,
                                                 no_room* why) {
    // However large the image, nothing is read for a chain that cannot fit.
    if (!area_can_hold(dev, rdb, count)) {
        return std::nullopt;
    }
    const block_number limit = alloc_limit(rdb.block);
    block_number alloc_cursor = rdb.number;
    chain_placement placement;
    passed_over passed;
    while (placement.blocks.size() < count) {
        const auto found = find_free_block(dev, alloc_cursor, limit, known, &passed);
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

std::uint64_t surely_searched(const found_rdb& rdb, const guarded_blocks& guarded,
                              std::uint64_t count) {
    // The search looks at every block from the RDSK block's next on that is not guarded, up
    // to the last one it hands out, and hands out at most one a block. It passes over guarded
    // blocks without reading them, so the run ends at the first.
    const std::uint64_t first = std::uint64_t{rdb.number} + 1;
    std::uint64_t end = first + count;
    for (const partition_extent& run : guarded.partitions().runs()) {
        if (run.first + run.count > first) {
            end = std::min(end, std::max(run.first, first));
            break;
        }
    }
    for (const guarded_run& run : guarded.runs()) {
        if (run.first + run.count > first) {
            end = std::min(end, std::max(run.first, first));
            break;
        }
    }
    return end - first;
}

namespace {

// Pieces read in one call: as many as the system takes (IOV_MAX), about 492 KiB.
constexpr std::size_t PIECES_PER_READ = 1024;

ssize_t preadv_retrying(int fd, const iovec* pieces, int count, off_t offset) {
    ssize_t got = -1;
    do {
        got = ::preadv(fd, pieces, count, offset);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Reads into the pieces from `offset` on until all are full; false when a read fails or the
// file ends first. Moves the pieces' starts as they fill.
bool read_pieces(int fd, std::span<iovec> pieces, off_t offset) {
    while (!pieces.empty()) {
        const ssize_t got =
            preadv_retrying(fd, pieces.data(), static_cast<int>(pieces.size()), offset);
        if (got <= 0) {
            return false;
        }
        offset += got;
        auto left = static_cast<std::size_t>(got);
        while (!pieces.empty() && left >= pieces.front().iov_len) {
            left -= pieces.front().iov_len;
            pieces = pieces.subspan(1);
        }
        if (left > 0) {
            pieces.front().iov_base = static_cast<std::uint8_t*>(pieces.front().iov_base) + left;
            pieces.front().iov_len -= left;
        }
    }
    return true;
}

// Whether the file ends exactly at `size`, of which the chain holds the first `stored` bytes:
// the one to three bytes past a full last block that it cannot hold are read and dropped, and
// nothing may follow them. The reads into the small buffer are ones the hardened build
// fortifies.
bool ends_at(int fd, std::uint64_t stored, std::uint64_t size) {
    std::uint8_t rest[4];
    auto offset = static_cast<off_t>(stored);
    const std::size_t wanted = static_cast<std::size_t>(size - stored) + 1;
    std::size_t have = 0;
    for (;;) {
        ssize_t got = -1;
        do {
            got = ::pread(fd, rest + have, wanted - have, offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return have + 1 == wanted;
        }
        have += static_cast<std::size_t>(got);
        offset += got;
        if (have == wanted) {
            return false; // the file goes on past its measured size
        }
    }
}

} // namespace

std::optional<laid_out_chain> lay_out_boot_chain(int image_fd, std::uint64_t image_size,
                                                 std::span<const block_number> chain) {
    laid_out_chain laid_out;
    laid_out.count = chain.size();
    // Left unfilled: every byte of it is read or laid out below. Filling it first would touch
    // a large chain's memory twice.
    laid_out.blocks = std::make_unique_for_overwrite<disk_block[]>(chain.size());
    std::vector<iovec> pieces(std::min(chain.size(), PIECES_PER_READ));
    std::uint64_t stored = 0; // bytes of the image in the chain
    for (std::size_t first = 0; first < chain.size(); first += pieces.size()) {
        const std::size_t count = std::min(pieces.size(), chain.size() - first);
        const std::uint64_t from = first * std::uint64_t{BOOT_DATA_BYTES};
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t at = from + i * BOOT_DATA_BYTES;
            pieces[i] = {laid_out.blocks[first + i].data() + boot_field::data,
                         static_cast<std::size_t>(
                             std::min<std::uint64_t>(BOOT_DATA_BYTES, image_size - at))};
            stored = at + pieces[i].iov_len;
        }
        if (!read_pieces(image_fd, std::span(pieces).first(count), static_cast<off_t>(from))) {
            return std::nullopt;
        }
        // While the batch is still in the cache.
        for (std::size_t i = first; i < first + count; ++i) {
            disk_block& block = laid_out.blocks[i];
            lay_out_boot_header(block, image_size, i);
            store_be32(block, boot_field::next, i + 1 < chain.size() ? chain[i + 1] : END_OF_CHAIN);
            set_checksum(block);
        }
    }
    if (!ends_at(image_fd, stored, image_size)) {
        return std::nullopt;
    }
    return laid_out;
}

} // namespace kestrovane
