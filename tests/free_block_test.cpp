// SPDX-License-Identifier: GPL-2.0-or-later
// The free-block search over the RDB area, and the count made before any write.
#include "bootchain/free_block.hpp"
#include "support/disk_image.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace kestrovane {
namespace {

using test::disk_image;
using test::with_bad_sum;

// Each case lays out a disk of device_blocks blocks with the given blocks at their numbers, then
// calls find_free_block once per entry of calls with the same cursor and limit; partitions become
// guarded blocks and erased becomes the old chain.
struct search_case {
    const char* what;
    std::uint64_t device_blocks;
    std::map<block_number, disk_block> blocks;
    block_number cursor;
    block_number limit;
    std::vector<std::optional<block_number>> calls; // what each successive call returns
    // Each extent is a first block and a count, so {{2, 4}, {7, 1}} claims blocks 2 to 5 and block
    // 7; from cursor 0 to limit 9 that leaves 1, 6, 8 and 9, and block 2 stays claimed even though
    // it holds an erased id.
    std::vector<partition_extent> partitions{};
    std::vector<block_number> erased{}; // the old chain, which the install erases
};

TEST(FindFreeBlock, HandsOutFreeBlocksInAscendingOrder) {
    const disk_block rdsk = test::rdsk_block(0, 63, END_OF_CHAIN);
    const disk_block part = test::block_with_id(ID_PART);
    const disk_block fshd = test::block_with_id(ID_FSHD);
    const disk_block boot = test::block_with_id(ID_BOOT);
    const disk_block erased = test::block_with_id(END_OF_CHAIN);
    const std::optional<block_number> fail;
    // In the bad-sum case only block 5 is handed out: the in-use check goes by the id alone, so a
    // PART or BOOT block with a broken sum still counts as used, and an erased one is still free.
    const search_case cases[] = {
        {"limit 0 fails at once", 16, {}, 0, 0, {fail}},
        {"five free blocks, then the limit", 16, {}, 0, 5, {1, 2, 3, 4, 5, fail, fail}},
        {"structures are skipped", 16, {{1, rdsk}, {2, part}, {3, fshd}}, 0, 4, {4, fail}},
        {"structures up to the limit", 16, {{1, rdsk}, {2, part}, {3, fshd}}, 0, 3, {fail}},
        {"an erased BOOT block is free, a BOOT block is not",
         16,
         {{1, boot}, {2, erased}},
         0,
         5,
         {2, 3}},
        {"every in-use id counts, even with a bad sum",
         16,
         {{1, test::block_with_id(ID_BADB)},
          {2, test::block_with_id(ID_LSEG)},
          {3, with_bad_sum(part)},
          {4, with_bad_sum(boot)},
          {5, with_bad_sum(erased)}},
         0,
         5,
         {5, fail}},
        {"the limit itself may be handed out",
         16,
         {{1, part}, {2, part}, {3, part}, {4, part}, {5, part}},
         0,
         6,
         {6, fail}},
        {"and when it is in use, nothing is",
         16,
         {{1, part}, {2, part}, {3, part}, {4, part}, {5, part}, {6, part}},
         0,
         6,
         {fail}},
        {"the device end stops a huge area", 4, {}, 0, 0xFFFFFFFF, {1, 2, 3, fail}},
        {"the search starts above the cursor", 16, {}, 2, 63, {3, 4}},
        {"a cursor at the limit fails", 16, {}, 9, 9, {fail}},
        {"blocks a partition claims are never handed out, whatever they hold",
         16,
         {{2, erased}},
         0,
         9,
         {1, 6, 8, 9, fail},
         {{2, 4}, {7, 1}}},
        {"blocks of the old chain are free, whatever the device still holds",
         16,
         {{1, boot}, {2, boot}, {3, part}},
         0,
         4,
         {2, 4, fail},
         {},
         {2}},
        {"an old chain of several runs is free wherever it lies",
         16,
         {{1, boot}, {2, boot}, {3, part}, {4, boot}, {5, boot}, {6, boot}, {8, boot}},
         0,
         9,
         {1, 2, 5, 6, 7, 9, fail},
         {},
         {1, 2, 5, 6, 9}},
        {"a partition that reaches to the limit ends the search",
         16,
         {},
         0,
         9,
         {1, fail},
         {{2, 40}}},
    };
    for (const auto& c : cases) {
        disk_image disk(c.device_blocks);
        for (const auto& [n, block] : c.blocks) {
            disk.put(n, block);
        }
        // The disk's bytes are kept so that, after every call, the test can show that the search
        // only reads.
        const auto before = disk.bytes();
        const device dev = disk.open();
        // Blocks a partition claims are never handed out, and old-chain blocks always are,
        // whatever the device holds, so both are given to the search instead of being read from
        // the disk.
        const known_blocks known{claimed_blocks(c.partitions), block_runs(c.erased)};
        // find_free_block moves this cursor onto the block it returns, so the next call starts
        // just above it; the cases rely on this to get ascending blocks from repeated calls.
        block_number cursor = c.cursor;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const auto got = find_free_block(dev, cursor, c.limit, known);
            EXPECT_EQ(got, c.calls[i]) << c.what << ", call " << i + 1;
            // A failed call is not checked against the cursor, because no block was handed out for
            // it to rest on.
            if (got) {
                EXPECT_EQ(cursor, *got) << c.what << ": the cursor rests on the block handed out";
            }
        }
        EXPECT_EQ(disk.bytes(), before) << c.what << ": the search writes nothing";
    }
}

// The search as its rule reads, one candidate at a time, asking each question of each block:
// the model that the search over runs must hand out the same blocks as.
struct modelled_search {
    // The free blocks in ascending order, as the repeated calls and the runs must return them.
    std::vector<block_number> handed_out;
    // The BOOT blocks that were skipped and the first block that could not be read, which the
    // search must report the same way.
    passed_over passed;
};

modelled_search model_search(const device& dev, block_number cursor, block_number limit,
                             const known_blocks& known) {
    modelled_search model;
    // The count runs in 64 bits so that cursor + 1 cannot wrap when the cursor is 0xFFFFFFFF; the
    // limit is inclusive and the device's end stops it.
    for (std::uint64_t n = std::uint64_t{cursor} + 1; n <= limit && n < dev.block_count; ++n) {
        const auto number = static_cast<block_number>(n);
        // Guarded is checked before erased, so a block that is both claimed and on the old chain
        // is passed over.
        if (known.guarded.contains(n)) {
            continue;
        }
        // An old-chain block is handed out without a read, even when the device could not read it.
        if (known.erased.contains(n)) {
            model.handed_out.push_back(number);
            continue;
        }
        disk_block block{};
        // Only the first unreadable block is recorded; later ones are skipped without a note.
        if (read_block(dev, number, block) == read_status::unreadable) {
            if (!model.passed.unreadable) {
                model.passed.unreadable = number;
            }
            continue;
        }
        if (!is_in_use(block_id(block))) {
            model.handed_out.push_back(number);
        } else if (block_id(block) == ID_BOOT) {
            model.passed.boot.push_back(number);
        }
    }
    return model;
}

TEST(FreeBlockSearch, HandsOutInRunsWhatTheRuleHandsOutOneBlockAtATime) {
    // Seeded disks of every kind of block, guarded runs of partition data and list blocks, an
    // old chain in several runs, and a tail that cannot be read; the search asked for runs of
    // every length up to more than the area.
    const longword ids[] = {0,       ID_RDSK, ID_BADB, ID_PART,    ID_FSHD,
                            ID_LSEG, ID_BOOT, ID_BOOT, 0x12345678, END_OF_CHAIN};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        const auto draw = [&](std::uint32_t below) {
            return static_cast<block_number>(random() % below);
        };
        constexpr block_number BLOCKS = 300;
        disk_image disk(BLOCKS);
        for (block_number n = 1; n < BLOCKS; ++n) {
            // About one block in three stays all zeros and so is free.
            if (draw(3) != 0) {
                disk.put(n, test::block_with_id(ids[draw(std::size(ids))]));
            }
        }
        std::vector<partition_extent> partitions;
        for (int i = 0; i < 3; ++i) {
            const block_number first = draw(BLOCKS);
            const block_number count = draw(20);
            partitions.push_back({first, count});
        }
        std::vector<guarded_run> paths;
        // Runs of one or two list blocks at gaps of 2 to 61 blocks, which split the free area into
        // many short stretches.
        for (block_number n = draw(40); n < BLOCKS; n += 2 + draw(60)) {
            paths.push_back({n, 1 + draw(2), list_kind::part});
        }
        std::vector<block_number> old_chain;
        for (block_number n = 1 + draw(30); n < BLOCKS; n += 1 + draw(4)) {
            if (draw(3) != 0) {
                old_chain.push_back(n);
            }
        }
        // The handle claims more blocks than the file has: those past it cannot be read.
        std::filesystem::resize_file(disk.path(), (BLOCKS - 20) * BLOCK_SIZE);
        const device dev{disk.open().fd, BLOCKS};
        const known_blocks known{guarded_blocks(claimed_blocks(partitions), paths),
                                 block_runs(old_chain)};
        const block_number cursor = draw(20);
        const block_number limit = BLOCKS - 1 - draw(10);
        const modelled_search model = model_search(dev, cursor, limit, known);

        block_number single_cursor = cursor;
        passed_over single_passed;
        std::vector<block_number> single;
        // The loop ends at the first call that finds nothing, so single holds every block
        // one-at-a-time calls hand out.
        while (const auto n = find_free_block(dev, single_cursor, limit, known, &single_passed)) {
            single.push_back(*n);
        }
        EXPECT_EQ(single, model.handed_out) << "seed " << seed << ", one block a call";
        EXPECT_EQ(single_passed.boot, model.passed.boot) << "seed " << seed;
        EXPECT_EQ(single_passed.unreadable, model.passed.unreadable) << "seed " << seed;

        // 1000 is more than the whole area, so one run can cover every free stretch up to the next
        // gap.
        for (const std::uint64_t most : {1u, 2u, 3u, 7u, 1000u}) {
            free_block_search search(dev, cursor, limit, known);
            passed_over passed;
            std::vector<block_number> runs;
            // Runs are flattened into single blocks so they can be compared with the model's list;
            // each run must hold between 1 and most consecutive blocks.
            while (const auto run = search.next_run(most, &passed)) {
                EXPECT_GE(run->count, 1u);
                EXPECT_LE(run->count, most);
                for (std::uint64_t k = 0; k < run->count; ++k) {
                    runs.push_back(static_cast<block_number>(run->first + k));
                }
                EXPECT_EQ(search.cursor(), runs.back()) << "the cursor rests on the last";
            }
            EXPECT_EQ(runs, model.handed_out) << "seed " << seed << ", runs of " << most;
            EXPECT_EQ(passed.boot, model.passed.boot) << "seed " << seed << ", runs of " << most;
            EXPECT_EQ(passed.unreadable, model.passed.unreadable)
                << "seed " << seed << ", runs of " << most;
        }
    }
}

// The input is sorted first, so the shuffled case gives the same runs as the sorted one;
// 0xFFFFFFFF does not wrap around to join block 0.
TEST(BlockRuns, JoinsConsecutiveBlocksAndNothingElse) {
    const struct {
        std::vector<block_number> blocks;
        std::vector<partition_extent> runs;
    } cases[] = {
        {{}, {}},
        {{7}, {{7, 1}}},
        {{3, 4, 5, 9, 10, 20}, {{3, 3}, {9, 2}, {20, 1}}},
        {{0, 0xFFFFFFFE, 0xFFFFFFFF}, {{0, 1}, {0xFFFFFFFE, 2}}},
        {{9, 3, 4, 10, 5, 20}, {{3, 3}, {9, 2}, {20, 1}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(block_runs(c.blocks).runs(), c.runs);
    }
}

// Block 9 is in use, block 10 comes back half-filled and blocks 11 to 63 come back empty.
TEST(FindFreeBlock, NeverHandsOutABlockThatCannotBeReadWhole) {
    // The handle claims 64 blocks over a file of 10 and a half, so reads from block 10 on
    // come up short or empty, as they do on a failing disk.
    disk_image disk(10);
    disk.put(9, test::block_with_id(ID_PART));
    std::filesystem::resize_file(disk.path(), 10 * BLOCK_SIZE + 256);
    device failing{disk.open().fd, 64};
    block_number cursor = 8;
    // From cursor 8 the only candidates are 9, which is in use, and blocks that cannot be read, so
    // nothing is handed out.
    EXPECT_EQ(find_free_block(failing, cursor, 63, {}), std::nullopt);
    cursor = 0;
    for (block_number n = 1; n <= 8; ++n) {
        EXPECT_EQ(find_free_block(failing, cursor, 63, {}), n);
    }
    // After block 8 only block 9 and the unreadable blocks remain, so the search fails rather than
    // hand out a block it could not read.
    EXPECT_EQ(find_free_block(failing, cursor, 63, {}), std::nullopt);
}

} // namespace
} // namespace kestrovane
