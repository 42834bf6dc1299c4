// SPDX-License-Identifier: GPL-2.0-or-later
// What an install leaves alone at the edges of the lists: block sizes near 2^32, PART lists
// longer than Linux follows, and the partitions a reader that rounds the block size up finds.
#include "bootchain/install.hpp"
#include "disk/guarded_blocks.hpp"
#include "inspect/map.hpp"
#include "support/disk_image.hpp"

#include <gtest/gtest.h>

namespace kestrovane {
namespace {

using test::disk_image;

constexpr std::uint64_t IMAGE_BYTES_A_BLOCK = 123 * 4;

// An RDSK block at 0 whose area is blocks 0 to `hi`, with these block size and PART list.
disk_block rdsk_of(longword hi, longword block_bytes, longword part_list) {
    disk_block b = test::rdsk_block(0, hi, END_OF_CHAIN);
    store_be32(b, rdsk_field::block_bytes, block_bytes);
    store_be32(b, rdsk_field::partition_list, part_list);
    return test::sealed(b);
}

// The blocks of the area (1 to `hi`) that an install must leave alone.
std::vector<std::uint64_t> guarded_in_area(const device& dev, std::uint64_t hi) {
    const found_rdb rdb = *search_rdb(dev).found;
    const guarded_blocks guarded = guarded_blocks_of(dev, rdb);
    std::vector<std::uint64_t> in_area;
    for (std::uint64_t n = 1; n <= hi; ++n) {
        if (guarded.contains(n)) {
            in_area.push_back(n);
        }
    }
    return in_area;
}

// A block size as large as a longword holds names blocks past the end of any disk of this
// size: the list at link 1 guards nothing here, and the whole area is free for the chain.
TEST(GuardedBounds, ABlockSizeNear2To32NamesBlocksAsFarAsItSays) {
    for (const longword bytes :
         {0xFFFFFC00u, 0xFFFFFDFFu, 0xFFFFFE00u, 0xFFFFFE01u, 0xFFFFFF00u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bytes);
        const disk_image disk(2048);
        disk.put(0, rdsk_of(1999, bytes, 1));
        disk.put(1, test::part_block(END_OF_CHAIN, {1, 16, 0, 1}));
        const device dev = disk.open();
        // Block 1 holds the PART block a reader taking 512-byte blocks would find: it is in
        // use by its id, but no reader of this size goes there.
        EXPECT_EQ(guarded_in_area(dev, 1999), std::vector<std::uint64_t>{});
        const found_rdb rdb = *search_rdb(dev).found;
        const auto plan = plan_install(dev, rdb, 1900 * IMAGE_BYTES_A_BLOCK);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->chain.size(), 1900u);
    }
}

// A PART list of 17 or 20 blocks (1 to 17 or 20) whose earlier partitions lie far off and whose
// last lies inside the area, sectors 32 to 95: Linux lists the first sixteen only, but the
// system that mounts these disks follows the list to its end and mounts the last as well.
TEST(GuardedBounds, ThePartitionOfEveryPartBlockToTheListsEndIsLeftAlone) {
    for (const longword length : {17u, 20u}) {
        SCOPED_TRACE(length);
        const disk_image disk(4096);
        disk.put(0, rdsk_of(127, 512, 1));
        for (longword i = 1; i < length; ++i) {
            disk.put(i, test::part_block(i + 1, {1, 64, 32, 63}));
        }
        disk.put(length, test::part_block(END_OF_CHAIN, {1, 32, 1, 2}));
        const device dev = disk.open();
        const std::vector<std::uint64_t> guarded = guarded_in_area(dev, 127);
        for (std::uint64_t n = 32; n <= 95; ++n) {
            EXPECT_TRUE(std::find(guarded.begin(), guarded.end(), n) != guarded.end()) << n;
        }
        const found_rdb rdb = *search_rdb(dev).found;
        EXPECT_TRUE(partition_claims(dev, rdb).all().contains(40));
        // The chain goes around it: before it, then after it.
        const auto plan = plan_install(dev, rdb, 40 * IMAGE_BYTES_A_BLOCK);
        ASSERT_TRUE(plan);
        for (const block_number n : plan->chain) {
            EXPECT_TRUE(n > length && (n < 32 || n > 95)) << n;
        }
    }
}

// rdb_BlockBytes 768: Linux takes a link as 1 sector and finds no PART block at sector 5; a
// reader that rounds up takes it as 2 and finds one at sector 10, whose partition (cylinders
// of 16 blocks of 2 sectors) is sectors 32 to 63. That partition is left alone like any other.
TEST(GuardedBounds, ThePartitionsTheRoundedUpReadingFindsAreLeftAlone) {
    const disk_image disk(4096);
    disk.put(0, rdsk_of(127, 768, 5));
    disk.put(10, test::part_block(END_OF_CHAIN, {1, 16, 1, 1}));
    const device dev = disk.open();
    const std::vector<std::uint64_t> guarded = guarded_in_area(dev, 127);
    std::vector<std::uint64_t> expected{5, 6, 10, 11};
    for (std::uint64_t n = 32; n <= 63; ++n) {
        expected.push_back(n);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(guarded, expected);
}

} // namespace
} // namespace kestrovane
