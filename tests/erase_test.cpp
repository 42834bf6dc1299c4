// SPDX-License-Identifier: GPL-2.0-or-later
// Erasing the old chain, and the read-only walk that must find exactly what the erase frees.
#include "bootchain/erase.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace kestrovane {
namespace {

using test::boot_block;
using test::disk_image;
using test::with_bad_sum;

// Erases as an install does when its new chain takes none of the blocks: each block the
// erase frees is read, erased and written back.
chain_walk erase_and_hand_over(const device& dev, const disk_block& rdsk,
                               const claimed_blocks& partitions = {}) {
    // The erase itself leaves the device unchanged, as the last test checks, so this helper does
    // the writing; each block in walk.blocks is rewritten in walk order.
    const chain_walk walk = erase_boot_chain(dev, rdsk, partitions);
    // One buffer serves every block, since each read fills it afresh before erase_block changes
    // it.
    disk_block block{};
    for (const block_number n : walk.blocks) {
        EXPECT_EQ(read_block(dev, n, block), read_status::valid);
        erase_block(block);
        EXPECT_TRUE(write_block(dev, n, block));
    }
    return walk;
}

// What an erased block must hold: the same bytes with the id END_OF_CHAIN and a fresh sum.
disk_block erased(disk_block block) {
    // Only the id changes, so the link, the data and the other header fields stay as they were.
    store_be32(block, block_header::id, END_OF_CHAIN);
    return test::sealed(block);
}

// One row of the table test: the blocks are placed on a 40-block image, the RDSK block at block 2
// points its boot_chain at the first block, and rdb_hi bounds the area the walk may enter.
struct erase_case {
    const char* what;
    longword boot_chain;
    longword rdb_hi;
    std::map<block_number, disk_block> blocks;
    std::vector<block_number> chain; // the blocks erased, in walk order
    chain_end end;                   // why the walk stopped
    block_number end_link;           // and at which link
    // Each extent reads as a first block and a count, as the rows show: {10, 3} holds block 12 but
    // not 14 or 6. Empty by default, so most rows claim no blocks.
    std::vector<partition_extent> partitions{};
};

TEST(EraseBootChain, WalksTheChainAndStopsWhereItMust) {
    // rdb_hi of 0xFFFFFFFF takes the area limit out of play, so a link to 900 on a 40-block image
    // can only fail as past_device_end.
    const erase_case cases[] = {
        {"no chain",
         END_OF_CHAIN,
         63,
         {{1, boot_block(END_OF_CHAIN, {1})}},
         {},
         chain_end::end_of_chain,
         END_OF_CHAIN},
        {"a three-block chain",
         1,
         63,
         {{1, boot_block(2, {10, 11})},
          {2, boot_block(5, {12})},
          {5, boot_block(END_OF_CHAIN, {13})}},
         {1, 2, 5},
         chain_end::end_of_chain,
         END_OF_CHAIN},
        {"boot_chain names a partition block",
         1,
         63,
         {{1, test::block_with_id(ID_PART)}},
         {},
         chain_end::not_boot,
         1},
        {"boot_chain names a BOOT block with a bad sum",
         1,
         63,
         {{1, with_bad_sum(boot_block(END_OF_CHAIN, {1}))}},
         {},
         chain_end::bad_checksum,
         1},
        {"the second block has a bad sum",
         1,
         63,
         {{1, boot_block(2, {1})},
          {2, with_bad_sum(boot_block(3, {2}))},
          {3, boot_block(END_OF_CHAIN, {3})}},
         {1},
         chain_end::bad_checksum,
         2},
        {"the last block links back to the first",
         1,
         63,
         {{1, boot_block(2, {1})}, {2, boot_block(3, {2})}, {3, boot_block(1, {3})}},
         {1, 2, 3},
         chain_end::cycle,
         1},
        {"a block that links to itself",
         4,
         63,
         {{4, boot_block(4, {1})}},
         {4},
         chain_end::cycle,
         4},
        {"a link above the RDB area",
         1,
         20,
         {{1, boot_block(2, {1})}, {2, boot_block(30, {2})}, {30, boot_block(END_OF_CHAIN, {3})}},
         {1, 2},
         chain_end::outside_area,
         30},
        {"boot_chain above the RDB area",
         30,
         20,
         {{30, boot_block(END_OF_CHAIN, {3})}},
         {},
         chain_end::outside_area,
         30},
        {"a link past the end of the device",
         1,
         0xFFFFFFFF,
         {{1, boot_block(900, {1})}},
         {1},
         chain_end::past_device_end,
         900},
        {"a link into a partition, whatever the block there holds",
         1,
         63,
         {{1, boot_block(10, {1})}, {10, boot_block(END_OF_CHAIN, {2})}},
         {1},
         chain_end::in_partition,
         10,
         {{8, 5}}},
        {"a chain of consecutive blocks stops at the partition it runs into",
         5,
         63,
         {{5, boot_block(6, {1})},
          {6, boot_block(7, {2})},
          {7, boot_block(8, {3})},
          {8, boot_block(9, {4})},
          {9, boot_block(END_OF_CHAIN, {5})}},
         {5, 6, 7},
         chain_end::in_partition,
         8,
         {{8, 3}}},
        {"a chain of consecutive blocks stops at the end of the area",
         5,
         7,
         {{5, boot_block(6, {1})},
          {6, boot_block(7, {2})},
          {7, boot_block(8, {3})},
          {8, boot_block(9, {4})},
          {9, boot_block(END_OF_CHAIN, {5})}},
         {5, 6, 7},
         chain_end::outside_area,
         8},
        {"a chain that turns back below a partition it leapt over stops when it links into it",
         5,
         63,
         {{5, boot_block(14, {1})},
          {14, boot_block(6, {2})},
          {6, boot_block(12, {3})},
          {12, boot_block(END_OF_CHAIN, {4})}},
         {5, 14, 6},
         chain_end::in_partition,
         12,
         {{10, 3}}},
        {"the chain may run below the RDSK block",
         1,
         63,
         {{1, boot_block(6, {1})}, {6, boot_block(END_OF_CHAIN, {2})}},
         {1, 6},
         chain_end::end_of_chain,
         END_OF_CHAIN},
    };
    // Each row builds its own image, so one row's erasures never reach the next.
    for (const auto& c : cases) {
        disk_image disk(40);
        const disk_block rdsk = test::rdsk_block(0, c.rdb_hi, c.boot_chain);
        disk.put(2, rdsk);
        for (const auto& [n, block] : c.blocks) {
            disk.put(n, block);
        }
        const device dev = disk.open();
        // The claimed blocks are built once and shared by the read-only walk and the erase, which
        // must agree on where the chain stops.
        const claimed_blocks partitions(c.partitions);
        // The walk runs first and must leave the image as written, because the expected blocks
        // below are read back from that image.
        const chain_walk walk = walk_boot_chain(dev, rdsk, partitions);
        EXPECT_EQ(walk.blocks, c.chain) << c.what << ": the read-only walk";
        EXPECT_EQ(walk.end, c.end) << c.what;
        EXPECT_EQ(walk.end_link, c.end_link) << c.what;

        std::vector<disk_block> expected;
        for (block_number n = 0; n < 40; ++n) {
            expected.push_back(disk.get(n));
        }
        // Only the blocks in the chain change; a block the walk stopped at, such as the one with a
        // bad sum or the one in a partition, keeps its bytes.
        for (const block_number n : c.chain) {
            expected[n] = erased(expected[n]);
        }
        const device erasing = disk.open();
        // The erase must report the same blocks and the same stopping link as the read-only walk.
        const chain_walk erase = erase_and_hand_over(erasing, rdsk, partitions);
        EXPECT_EQ(erase.blocks, c.chain) << c.what << ": the erase";
        EXPECT_EQ(erase.end_link, c.end_link) << c.what << ": the erase";
        // Every block is compared, so a write anywhere outside the chain, including the RDSK block
        // at 2, fails the row.
        for (block_number n = 0; n < 40; ++n) {
            EXPECT_EQ(disk.get(n), expected[n]) << c.what << ": block " << n;
        }
    }
}

TEST(EraseBootChain, AnErasedBlockKeepsItsLinkAndDataAndIsFree) {
    disk_image disk(8);
    // Here the RDSK block sits at block 0, with an area up to 7 and a chain that starts at 3.
    const disk_block rdsk = test::rdsk_block(0, 7, 3);
    disk.put(0, rdsk);
    disk.put(3, boot_block(END_OF_CHAIN, {0xCAFEF00D, 0x01020304}));
    const device dev = disk.open();
    erase_and_hand_over(dev, rdsk);
    disk_block block{};
    EXPECT_EQ(read_block(dev, 3, block), read_status::valid);
    EXPECT_EQ(block_id(block), END_OF_CHAIN);
    // The header fields other than the id keep their values through the erase.
    EXPECT_EQ(load_be32(block, block_header::summed_longs), 7u);
    EXPECT_EQ(load_be32(block, boot_field::next), END_OF_CHAIN);
    // Both data longwords come back as written, so the erase leaves the payload alone.
    EXPECT_EQ(load_be32(block, boot_field::data), 0xCAFEF00Du);
    EXPECT_EQ(load_be32(block, boot_field::data + 4), 0x01020304u);
    EXPECT_EQ(disk.get(0), rdsk) << "the RDSK block is not changed by the erase";
}

TEST(EraseBootChain, StopsAtABlockThatCannotBeReadWhole) {
    // The handle claims 32 blocks over a file of 8, so block 12 reads back empty.
    disk_image disk(8);
    // An area up to 31 lets the link to 12 pass the area check, so only the failed read can stop
    // the walk.
    const disk_block rdsk = test::rdsk_block(0, 31, 1);
    disk.put(1, boot_block(12, {1}));
    // The device trusts the block count it is given, so 12 is below its end and is not reported as
    // past_device_end.
    const device failing{disk.open().fd, 32};
    const chain_walk walk = walk_boot_chain(failing, rdsk, {});
    EXPECT_EQ(walk.blocks, std::vector<block_number>{1});
    EXPECT_EQ(walk.end, chain_end::unreadable);
    EXPECT_EQ(walk.end_link, 12u);
    // The erase still frees block 1, the part of the chain walked before the unreadable link.
    EXPECT_EQ(erase_and_hand_over(failing, rdsk).blocks, std::vector<block_number>{1});
    EXPECT_EQ(block_id(disk.get(1)), END_OF_CHAIN);
    // The failed read at 12 neither grows the file nor leads to a write past its end.
    EXPECT_EQ(std::filesystem::file_size(disk.path()), 8 * BLOCK_SIZE);
}

TEST(EraseBootChain, HoldsItsWritesAndSeesThemWhenTheChainLoopsBack) {
    // 3 -> 4 -> 3: the walk must meet its own erasure of 3, which has not reached the disk.
    disk_image disk(8);
    // A chain that starts at 3 within an area up to 7; the RDSK block itself is never put on the
    // image.
    const disk_block rdsk = test::rdsk_block(0, 7, 3);
    disk.put(3, boot_block(4, {1}));
    disk.put(4, boot_block(3, {2}));
    const auto before = disk.bytes();
    const device dev = disk.open();
    // Only the erase runs here, with no hand-over writing its blocks back.
    const chain_walk walk = erase_boot_chain(dev, rdsk, {});
    EXPECT_EQ(walk.blocks, (std::vector<block_number>{3, 4}));
    // Two blocks with an end link of 3 show that the second visit to 3 ended the walk instead of
    // listing 3 again.
    EXPECT_EQ(walk.end_link, 3u);
    // The whole image is compared byte for byte, not just blocks 3 and 4.
    EXPECT_EQ(disk.bytes(), before) << "an erase alone writes nothing to the device";
}

} // namespace
} // namespace kestrovane
