// SPDX-License-Identifier: GPL-2.0-or-later
// Laying the image down as a chain of BOOT blocks: placement, layout and the byte tail.
#include "bootchain/write.hpp"
#include "support/disk_image.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kestrovane {
namespace {

using test::disk_image;

// Finds the chain's blocks, lays the image into them from a file and writes them, and points
// boot_chain at the first, as an install does; false when the chain does not fit.
bool write_chain(const device& dev, found_rdb& rdb, const std::vector<std::uint8_t>& image) {
    // Only the partition blocks go in as known, with the second member of known_blocks left empty,
    // so the search still has to read the disk to find other in-use blocks.
    const known_blocks known{partition_blocks(dev, rdb), {}};
    // chain_blocks turns the image size into a piece count; find_chain_blocks returns no value
    // when that many free blocks cannot be found, and write_chain then returns false before
    // anything is written.
    const auto placement = find_chain_blocks(dev, rdb, known, chain_blocks(image.size()));
    if (!placement) {
        return false;
    }
    // The image is put in an in-memory file because lay_out_boot_chain reads its input through a
    // file descriptor.
    const unique_fd file{::memfd_create("slb", MFD_CLOEXEC)};
    EXPECT_EQ(::pwrite(file.get(), image.data(), image.size(), 0),
              static_cast<ssize_t>(image.size()));
    // laid_out->blocks is read by the same index as placement->blocks, so block i of the layout
    // goes to the i-th placed block number.
    const auto laid_out = lay_out_boot_chain(file.get(), image.size(), placement->blocks);
    EXPECT_TRUE(laid_out.has_value());
    for (std::size_t i = 0; i < placement->blocks.size(); ++i) {
        EXPECT_TRUE(write_block(dev, placement->blocks[i], laid_out->blocks[i]));
    }
    // Only the in-memory RDSK copy is changed here; with no placed blocks (an image with no whole
    // longword) the pointer becomes END_OF_CHAIN.
    store_be32(rdb.block, rdsk_field::boot_chain,
               placement->blocks.empty() ? END_OF_CHAIN : placement->blocks.front());
    return true;
}

// The BOOT block that must carry piece `index` of the image, built from the layout rules:
// 123 longwords a block, whole longwords summed, trailing bytes kept when they fit.
disk_block expected_boot_block(const std::vector<std::uint8_t>& image, std::size_t index,
                               longword next, longword summed_longs) {
    // Each BOOT block has a 20-byte header (id at 0, summed longwords at 4, next at 16) and 492
    // data bytes from offset 20.
    disk_block block{};
    store_be32(block, 0, ID_BOOT);
    store_be32(block, 4, summed_longs);
    store_be32(block, 16, next);
    // 492 bytes is 123 longwords, so piece 2 starts at byte 984; for a 493-byte image, piece 0
    // takes bytes 0 to 491 and the last byte is dropped.
    const std::size_t from = index * 492;
    const std::size_t to = std::min(image.size(), from + 492);
    std::copy(image.begin() + static_cast<std::ptrdiff_t>(from),
              image.begin() + static_cast<std::ptrdiff_t>(to), block.begin() + 20);
    return test::sealed(block);
}

// One placement and layout scenario; in_use blocks are written with just their id, and chain lists
// the block numbers the image is expected to occupy, in order.
struct layout_case {
    const char* what;
    std::size_t image_bytes;
    block_number rdsk_at;
    longword rdb_hi;
    std::map<block_number, longword> in_use; // block -> id
    std::vector<block_number> chain;
    // A full block sums 5 + 123 = 128 longwords; for 1,000 bytes, 250 longwords leave 250 - 246 =
    // 4 in the third block, so 9.
    longword last_summed_longs;
};

TEST(WriteBootChain, LaysTheImageOutBlockByBlock) {
    const layout_case cases[] = {
        {"400 bytes: one block of 100 longwords", 400, 0, 63, {}, {1}, 105},
        {"492 bytes: one full block", 492, 0, 63, {}, {1}, 128},
        {"493 bytes: the 493rd byte has no room", 493, 0, 63, {}, {1}, 128},
        {"402 bytes: two tail bytes beyond the sum", 402, 0, 63, {}, {1}, 105},
        {"984 bytes: two full blocks", 984, 0, 63, {}, {1, 2}, 128},
        {"984 bytes in an area of exactly two free blocks", 984, 0, 2, {}, {1, 2}, 128},
        {"1,000 bytes around a partition block", 1000, 0, 63, {{2, ID_PART}}, {1, 3, 4}, 9},
        {"structures and a surviving BOOT block are skipped",
         1500,
         0,
         63,
         {{1, ID_PART}, {3, ID_BOOT}, {4, ID_LSEG}, {6, ID_FSHD}},
         {2, 5, 7, 8},
         5 + (375 - 369)},
        {"the chain starts above an RDSK block at block 2",
         600,
         2,
         383,
         {{3, ID_PART}},
         {4, 5},
         5 + 27},
        {"one longword", 4, 0, 63, {}, {1}, 6},
        {"seven bytes: one longword and three tail bytes", 7, 0, 63, {}, {1}, 6},
        {"a 100 KiB image",
         102400,
         0,
         300,
         {{7, ID_PART}},
         [] {
             std::vector<block_number> chain;
             // Collects blocks 1 to 210 without block 7, which holds the partition: 209 pieces,
             // since 25,600 longwords need 208 full blocks plus 16 longwords.
             for (block_number n = 1; chain.size() < 209; ++n) {
                 if (n != 7) {
                     chain.push_back(n);
                 }
             }
             return chain;
         }(),
         5 + (25600 - 208 * 123)},
    };
    for (const auto& c : cases) {
        // The disk covers the RDB area up to rdb_hi, capped at 400 blocks.
        disk_image disk(c.rdb_hi + 1 > 400 ? 400 : c.rdb_hi + 1);
        disk.put(c.rdsk_at, test::rdsk_block(0, c.rdb_hi, END_OF_CHAIN));
        for (const auto& [n, id] : c.in_use) {
            disk.put(n, test::block_with_id(id));
        }
        // The pattern is seeded with the size truncated to a byte, so each case gets its own
        // bytes.
        const auto image =
            test::pattern_bytes(c.image_bytes, static_cast<std::uint8_t>(c.image_bytes));

        std::vector<disk_block> expected;
        // Every block is snapshotted before writing, so any block outside the chain that changes
        // makes the comparison below fail.
        const std::size_t disk_blocks = disk.bytes().size() / BLOCK_SIZE;
        for (block_number n = 0; n < disk_blocks; ++n) {
            expected.push_back(disk.get(n));
        }
        for (std::size_t i = 0; i < c.chain.size(); ++i) {
            const bool last = i + 1 == c.chain.size();
            expected[c.chain[i]] = expected_boot_block(
                image, i, last ? END_OF_CHAIN : c.chain[i + 1], last ? c.last_summed_longs : 128);
        }

        const device dev = disk.open();
        std::ostringstream out;
        found_rdb rdb = *search_rdb(dev).found;
        EXPECT_TRUE(write_chain(dev, rdb, image)) << c.what;
        EXPECT_EQ(load_be32(rdb.block, rdsk_field::boot_chain), c.chain.front()) << c.what;
        for (block_number n = 0; n < expected.size(); ++n) {
            const disk_block now = disk.get(n);
            EXPECT_EQ(now, expected[n]) << c.what << ": block " << n;
            if (block_id(now) == ID_BOOT) {
                // A BOOT block must have a zero block sum.
                EXPECT_EQ(block_sum(now), 0u) << c.what << ": block " << n;
            }
        }
        // The in-memory RDSK copy is updated, but the RDSK block on disk must still hold its old
        // contents.
        EXPECT_EQ(disk.get(c.rdsk_at), test::rdsk_block(0, c.rdb_hi, END_OF_CHAIN))
            << c.what << ": the RDSK block is written back by the caller, not here";
    }
}

TEST(WriteBootChain, TailBytesAndPaddingAreExact) {
    disk_image disk(8);
    disk.put(0, test::rdsk_block(0, 7, END_OF_CHAIN));
    // Leave garbage where the chain will go, so padding must be written, not inherited.
    disk_block garbage{};
    // Garbage fills block 1 so that zero padding has to be written rather than inherited from the
    // disk.
    garbage.fill(0xEE);
    disk.put(1, garbage);
    const std::vector<std::uint8_t> image{1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xA2};
    const device dev = disk.open();
    std::ostringstream out;
    found_rdb rdb = *search_rdb(dev).found;
    ASSERT_TRUE(write_chain(dev, rdb, image));
    const disk_block block = disk.get(1);
    // Ten bytes make two whole longwords, 5 + 2 = 7, and the two leftover bytes ride along
    // unsummed.
    EXPECT_EQ(load_be32(block, 4), 7u) << "two whole longwords";
    EXPECT_EQ(load_be32(block, 20), 0x01020304u);
    EXPECT_EQ(load_be32(block, 24), 0x05060708u);
    EXPECT_EQ(load_be32(block, 28), 0xA1A20000u) << "tail bytes copied, then zeros";
    EXPECT_TRUE(std::all_of(block.begin() + 32, block.end(), [](auto b) { return b == 0; }));
}

TEST(FindChainBlocks, AChainThatDoesNotFitGetsNoBlocksAndChangesNothing) {
    // An area of blocks 0 and 1 above an RDSK block at 0: room for one block only.
    disk_image disk(8);
    // With rdb_hi 1 the area is blocks 0 and 1, and block 0 holds the RDSK, leaving a single free
    // block.
    disk.put(0, test::rdsk_block(0, 1, END_OF_CHAIN));
    const auto before = disk.bytes();
    const device dev = disk.open();
    std::ostringstream out;
    const found_rdb rdb = *search_rdb(dev).found;
    EXPECT_FALSE(find_chain_blocks(dev, rdb, {}, 2).has_value());
    EXPECT_EQ(find_chain_blocks(dev, rdb, {}, 1)->blocks, std::vector<block_number>{1})
        << "a chain needs one block for each piece, no more";
    // Placement only reads the disk, even when it fails.
    EXPECT_EQ(disk.bytes(), before);
}

TEST(WriteBootChain, AnImageOfNoWholeLongwordMakesNoChain) {
    disk_image disk(8);
    // The RDSK starts with boot_chain set to 3, so the check below shows write_chain replaced it.
    disk.put(0, test::rdsk_block(0, 7, 3));
    const auto before = disk.bytes();
    const device dev = disk.open();
    std::ostringstream out;
    found_rdb rdb = *search_rdb(dev).found;
    // Three bytes hold no whole longword, so no pieces are needed and no blocks are placed;
    // write_chain still succeeds.
    const std::vector<std::uint8_t> image{1, 2, 3};
    EXPECT_TRUE(write_chain(dev, rdb, image));
    EXPECT_EQ(load_be32(rdb.block, rdsk_field::boot_chain), END_OF_CHAIN);
    EXPECT_EQ(disk.bytes(), before);
}

} // namespace
} // namespace kestrovane
