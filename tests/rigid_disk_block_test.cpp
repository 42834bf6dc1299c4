// SPDX-License-Identifier: GPL-2.0-or-later
// Finding the RDSK block among the first sixteen blocks, its area bounds, and writing it back.
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "words/refusal_words.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>

namespace kestrovane {
namespace {

using test::disk_image;
using test::with_bad_sum;

// The search, with the notice an install prints for each damaged candidate it skips.
std::optional<found_rdb> find_rdb(const device& dev, std::ostream& out) {
    // search_rdb hands back both the block it found, if any, and the numbers of the blocks whose
    // checksum failed before it; the printing stays outside the search so each test can capture it
    // in a string stream.
    rdb_search result = search_rdb(dev);
    for (const block_number n : result.bad_checksum) {
        // One notice per skipped block, in the order the search gives them; the cases below expect
        // lines such as "kestrovane-install: Bad checksum at block 1" followed by block 15.
        put_damaged_rdsk(out, INSTALLER_PREFIX, n);
    }
    return result.found;
}

TEST(FindRdb, SearchCases) {
    const disk_block good = test::rdsk_block(0, 63, END_OF_CHAIN);
    const disk_block bad = with_bad_sum(good);
    struct search_case {
        const char* what;
        std::map<block_number, disk_block> blocks;
        std::optional<block_number> found;
        std::string out;
    };
    // Only blocks 0 through 15 are searched, so a good block at 16 is never seen. The search stops
    // at the first valid RDSK, so neither a later valid block nor a later bad sum appears in the
    // result or the output.
    const search_case cases[] = {
        {"valid at block 0", {{0, good}}, 0, ""},
        {"bad sum at 0, valid at 3",
         {{0, bad}, {3, good}},
         3,
         "kestrovane-install: Bad checksum at block 0\n"},
        {"the first of two valid blocks wins", {{2, good}, {7, test::rdsk_block(0, 9, 4)}}, 2, ""},
        {"bad sums only",
         {{1, bad}, {15, bad}},
         std::nullopt,
         "kestrovane-install: Bad checksum at block 1\nkestrovane-install: Bad checksum at block "
         "15\n"},
        {"block 16 is not searched", {{16, good}}, std::nullopt, ""},
        {"valid blocks of other kinds",
         {{0, test::block_with_id(ID_PART)}, {1, test::block_with_id(ID_BOOT)}},
         std::nullopt,
         ""},
        {"a bad sum after the one found is never reported", {{4, good}, {9, bad}}, 4, ""},
    };
    for (const auto& c : cases) {
        // A fresh 32-block image for each case keeps one case's blocks out of the next and leaves
        // room past the sixteen searched blocks.
        disk_image disk(32);
        for (const auto& [n, block] : c.blocks) {
            disk.put(n, block);
        }
        std::ostringstream out;
        const auto found = find_rdb(disk.open(), out);
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.what;
        if (found) {
            EXPECT_EQ(found->number, *c.found) << c.what;
            // The block returned must be the bytes on disk, not just the right number.
            EXPECT_EQ(found->block, disk.get(*c.found)) << c.what;
        }
        EXPECT_EQ(out.str(), c.out) << c.what;
    }
}

TEST(FindRdb, ShortDevicesAreSearchedAsFarAsTheyGo) {
    // Blocks 4 to 15 do not exist here, yet block 3 must still be found.
    disk_image disk(4);
    disk.put(3, test::rdsk_block(0, 3, END_OF_CHAIN));
    std::ostringstream out;
    const auto found = find_rdb(disk.open(), out);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->number, 3u);

    // An image with no blocks yields nothing and prints nothing: an unreadable block is not
    // reported as a bad checksum.
    disk_image empty(0);
    EXPECT_FALSE(find_rdb(empty.open(), out));
    EXPECT_EQ(out.str(), "");
}

TEST(FindRdb, ABlockCutShortIsSkippedSilently) {
    // Block 3 says RDSK but the device ends half way through it.
    disk_image disk(4);
    disk.put(3, test::rdsk_block(0, 3, END_OF_CHAIN));
    // After the truncation block 3 is only partly there. The device below is still given 16, so
    // the read is cut short by the file's end rather than skipped by a size check.
    std::filesystem::resize_file(disk.path(), 3 * BLOCK_SIZE + 200);
    const device short_device{disk.open().fd, 16};
    std::ostringstream out;
    // A short read counts as no block at all, so there is no candidate and no notice.
    EXPECT_FALSE(find_rdb(short_device, out));
    EXPECT_EQ(out.str(), "");
}

TEST(AllocLimit, IsTheAreaSizeLessOneAndZeroWhenReversed) {
    struct limit_case {
        longword lo, hi, limit;
    };
    // Worked numbers: 2..383 gives 383 − 2 = 381. Equal bounds give 0, and hi below lo gives 0
    // rather than wrapping around. 0..0xFFFFFFFF gives 0xFFFFFFFF without overflowing.
    const limit_case cases[] = {
        {0, 63, 63}, {2, 383, 381}, {5, 5, 0}, {10, 3, 0}, {1, 0, 0}, {0, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(alloc_limit(test::rdsk_block(c.lo, c.hi, 0)), c.limit) << c.lo << ".." << c.hi;
    }
}

TEST(RewriteRdb, CarriesEveryByteThroughAndRefreshesTheSum) {
    // An RDSK block whose unnamed fields all hold something, as a real one does.
    disk_block original{};
    // Patterned bytes in every position make any field that the rewrite dropped or zeroed show up
    // in the comparison.
    const auto pattern = test::pattern_bytes(BLOCK_SIZE, 9);
    std::copy(pattern.begin(), pattern.end(), original.begin());
    store_be32(original, block_header::id, ID_RDSK);
    // 64 summed longwords means the checksum covers 256 bytes.
    store_be32(original, block_header::summed_longs, 64);
    // Sealing sets a correct checksum so the search accepts the block instead of reporting it
    // damaged.
    original = test::sealed(original);

    disk_image disk(8);
    disk.put(2, original);
    const device dev = disk.open();
    std::ostringstream out;
    auto found = find_rdb(dev, out);
    ASSERT_TRUE(found);
    // Rewriting an unchanged block must reproduce it exactly, checksum included.
    ASSERT_TRUE(rewrite_rdb(dev, found->block, found->number));
    EXPECT_EQ(disk.get(2), original) << "an unchanged block is written back byte for byte";

    // Editing a field in memory leaves the stored checksum stale; the rewrite must recompute it,
    // so the expected block is the edited one sealed afresh.
    store_be32(found->block, rdsk_field::boot_chain, 5);
    ASSERT_TRUE(rewrite_rdb(dev, found->block, found->number));
    disk_block expected = original;
    store_be32(expected, rdsk_field::boot_chain, 5);
    EXPECT_EQ(disk.get(2), test::sealed(expected));
}

} // namespace
} // namespace kestrovane
