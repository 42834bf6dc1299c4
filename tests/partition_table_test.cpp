// SPDX-License-Identifier: GPL-2.0-or-later
// The partitions of the PART list as Linux computes them, what it lists of them, the lookup
// of claimed blocks, and the partitions GNU parted writes.
#include "disk/partition_table.hpp"
#include "support/disk_image.hpp"
#include "support/environment.hpp"
#include "support/failing_reads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace kestrovane {

// How failures show these values.
void PrintTo(const partition_extent& e, std::ostream* out) {
    *out << "blocks " << e.first << " + " << e.count;
}
void PrintTo(const listed_partition& p, std::ostream* out) {
    *out << "partition " << p.number << " at " << p.start << " + " << p.size;
}
void PrintTo(read_status status, std::ostream* out) {
    *out << (status == read_status::valid          ? "valid"
             : status == read_status::bad_checksum ? "bad checksum"
                                                   : "unreadable");
}

namespace {

using test::disk_image;

using test::part_geometry;

// Builds the RDSK block that every case puts at block 0: its block size and the head of its PART
// list.
disk_block rdsk(longword block_bytes, longword list) {
    return test::rdsk_with_partitions(block_bytes, list);
}

// A PART block linking to `next`, with geometry `g`; `summed_longs` is stored as given, 64 unless
// a case needs another count.
disk_block part(longword next, part_geometry g, longword summed_longs = 64) {
    return test::part_block(next, g, summed_longs);
}

// Another kind of block in the list, with a link where a PART block has it.
disk_block other_block(longword id, longword next) {
    // Sealed only after the link is stored, so the block passes its sum and any skipping comes
    // from its id alone.
    disk_block block = test::block_with_id(id, 64);
    store_be32(block, part_field::next, next);
    return test::sealed(block);
}

// The largest 32-bit value held in 64 bits, so products such as U32 * U32 are worked out without
// wrapping.
constexpr std::uint64_t U32 = 0xFFFFFFFF;

// One case for read_partitions. The RDSK block, the image size and the sum rule come from these
// fields, and `extents` and `unreadable` are the result it must give.
struct list_case {
    const char* what;
    longword block_bytes;
    longword list;
    std::map<block_number, disk_block> blocks; // by 512-byte block; the RDSK block is at 0
    std::vector<partition_extent> extents;
    bool unreadable = false;
    std::uint64_t device_blocks = 256;
    part_sums sums = part_sums::kernel;
};

// Blocks missing from the map are never written, so they read back as zeros. A head or link that
// lands on one finds a zero link, which ends the list.
partition_table read_case(const list_case& c) {
    const disk_image disk(c.device_blocks);
    const disk_block head = rdsk(c.block_bytes, c.list);
    disk.put(0, head);
    for (const auto& [n, block] : c.blocks) {
        disk.put(n, block);
    }
    const device dev = disk.open();
    return read_partitions(dev, found_rdb{head, 0}, c.sums);
}

TEST(ReadPartitions, FollowsThePartListAsLinuxDoes) {
    // Two heads of 16 sectors make 32 blocks a cylinder. Cylinders 2 to 9 are 8 cylinders, so the
    // extent starts at 2 * 32 = 64 and runs 8 * 32 = 256 blocks.
    const part_geometry g{2, 16, 2, 9}; // 32 blocks a cylinder
    const partition_extent g_extent{2 * 32, 8 * 32};
    // One head of 8 sectors, one cylinder at 20: start 160, 8 blocks.
    const part_geometry h{1, 8, 20, 20};
    const partition_extent h_extent{20 * 8, 8};
    // A valid PART block with cylinder 100, put where an unscaled link would land. An extent at
    // cylinder 100 in a result would show that a link was not scaled.
    const disk_block decoy = part(END_OF_CHAIN, {1, 1, 100, 100});
    // Sealed only by the tool's own rule, over its first 128 longwords; Linux sums 72.
    const disk_block tools_only = test::sealed(part(END_OF_CHAIN, h, 200));
    // Scaling, traced. With 1024-byte blocks the head 1 reads 512-byte block 2, and its link 3
    // reads block 6. {3, 7, 2, 5} is 21 large sectors, or 42 small ones, a cylinder, so it gives
    // {84, 168}. With 2048-byte blocks the head 1 reads block 4. {2, 4, 3, 3} is 8 * 4 = 32 blocks
    // a cylinder, so it gives {96, 32}, and its link 2 reads block 8. A cylinder of 0x10000 *
    // 0x8000 = 2^31 sectors fits in 512-byte blocks but doubles to 2^32 at 1024. A head of 64 at
    // 2048 bytes is block 256, the device's end.
    const list_case cases[] = {
        {"one partition", 512, 1, {{1, part(END_OF_CHAIN, g)}}, {g_extent}},
        {"three, in list order rather than disk order",
         512,
         1,
         {{1, part(5, {1, 8, 10, 19})}, {5, part(3, {1, 8, 1, 4})}, {3, part(END_OF_CHAIN, h)}},
         {{10 * 8, 10 * 8}, {1 * 8, 4 * 8}, h_extent}},
        {"1024-byte blocks: links and cylinders count double",
         1024,
         1,
         {{1, decoy},
          {2, part(3, {3, 7, 2, 5})},
          {3, decoy},
          {6, part(END_OF_CHAIN, {3, 7, 6, 6})}},
         {{2 * 42, 4 * 42}, {6 * 42, 42}}},
        {"2048-byte blocks: four times",
         2048,
         1,
         {{1, decoy}, {2, decoy}, {4, part(2, {2, 4, 3, 3})}, {8, part(END_OF_CHAIN, g)}},
         {{3 * 32, 32}, {2 * 128, 8 * 128}}},
        {"a PART block with a bad sum is skipped, and its link followed",
         512,
         1,
         {{1, test::with_bad_sum(part(2, h))}, {2, part(END_OF_CHAIN, g)}},
         {g_extent}},
        {"another kind of block is skipped, and its link followed",
         512,
         1,
         {{1, other_block(ID_FSHD, 2)}, {2, part(END_OF_CHAIN, g)}},
         {g_extent}},
        {"a zeroed block ends the list with its zero link",
         512,
         1,
         {{3, part(END_OF_CHAIN, g)}},
         {}},
        {"the sum covers summed_longs & 0x7F longwords as stored",
         512,
         1,
         {{1, part(2, g, 0x80 + 64)}, {2, part(END_OF_CHAIN, h, 0x80)}},
         {g_extent, h_extent}},
        {"a list that leads back to itself stops after 16 blocks",
         512,
         1,
         {{1, part(1, g)}},
         std::vector<partition_extent>(16, g_extent)},
        {"two blocks that lead to each other: eight rounds",
         512,
         1,
         {{1, part(2, g)}, {2, part(1, h)}},
         {g_extent, h_extent, g_extent, h_extent, g_extent, h_extent, g_extent, h_extent, g_extent,
          h_extent, g_extent, h_extent, g_extent, h_extent, g_extent, h_extent}},
        {"a list head of END_OF_CHAIN", 512, END_OF_CHAIN, {}, {}},
        {"a list head of 0", 512, 0, {{1, part(END_OF_CHAIN, g)}}, {}},
        {"a link with the top bit set ends the list",
         512,
         1,
         {{1, part(0x80000001, g)}},
         {g_extent}},
        {"heads times sectors beyond 32 bits is skipped",
         512,
         1,
         {{1, part(2, {0x10000, 0x10000, 0, 0})}, {2, part(END_OF_CHAIN, g)}},
         {g_extent}},
        {"heads times sectors beyond 32 bits whose product with the block size wraps 64 bits",
         2048,
         1,
         {{4, part(2, {0x7FFF0001, 0x80010001, 0, 0})}, {8, part(END_OF_CHAIN, g)}},
         {{2 * 128, 8 * 128}}},
        {"a cylinder of 2^32 512-byte blocks is skipped",
         1024,
         1,
         {{2, part(2, {0x10000, 0x8000, 0, 0})}, {4, part(END_OF_CHAIN, g)}},
         {{2 * 64, 8 * 64}}},
        {"the same cylinder in 512-byte blocks fits",
         512,
         1,
         {{1, part(END_OF_CHAIN, {0x10000, 0x8000, 0, 0})}},
         {{0, 0x80000000}}},
        {"the largest numbers neither overflow nor are skipped",
         512,
         1,
         {{1, part(END_OF_CHAIN, {0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF})}},
         {{U32 * U32, U32}}},
        {"zero sizes and a high cylinder below the low one are skipped",
         512,
         1,
         {{1, part(2, {2, 16, 10, 9})},
          {2, part(3, {2, 16, 10, 5})},
          {3, part(4, {0, 16, 1, 5})},
          {4, part(5, {0xFFFFFFFF, 1, 0xFFFFFFFF, 0})},
          {5, part(END_OF_CHAIN, g)}},
         {g_extent}},
        {"a link past the device's end: the table is unreadable",
         512,
         1,
         {{1, part(256, g)}},
         {g_extent},
         true},
        {"a list head past the end with 2048-byte blocks", 2048, 64, {}, {}, true},
        {"blocks below 512 bytes make every link block 0",
         256,
         1,
         {{1, part(END_OF_CHAIN, g)}},
         {}},
        {"guarding for either reader, a PART block that fails both sum rules is still skipped",
         512,
         1,
         {{1, test::with_bad_sum(part(2, {1, 10, 1, 1}))}, {2, part(END_OF_CHAIN, g)}},
         {g_extent},
         false,
         256,
         part_sums::either},
        {"guarding for either reader, one that only the tool's sum takes counts",
         512,
         1,
         {{1, tools_only}},
         {h_extent},
         false,
         256,
         part_sums::either},
        {"one that only the tool's sum takes is not Linux's", 512, 1, {{1, tools_only}}, {}},
    };
    // SCOPED_TRACE attaches the case's text to any failure inside it. Both the extents and the
    // unreadable flag are checked, since a list cut off by a bad link keeps the extents read
    // before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const partition_table table = read_case(c);
        EXPECT_EQ(table.extents, c.extents);
        EXPECT_EQ(table.unreadable, c.unreadable);
    }
}

TEST(ReadPartitions, JudgesPartBlocksByLinuxsSumRatherThanTheToolsOwn) {
    // Both blocks count as valid for Linux; by block_sum() neither does.
    const disk_image disk(8);
    // summed_longs 0x80 + 64 is 192 as stored, so read_block's sum fails. Linux masks it with 0x7F
    // to 64 and sums the 64 longwords the block was sealed over.
    const disk_block summed_as_stored = part(2, {1, 8, 1, 1}, 0x80 + 64);
    disk_block summing_nothing = part(END_OF_CHAIN, {1, 8, 2, 2}, 0x80);
    // 0x80 masks to 0, so Linux sums no longwords, and any checksum, this arbitrary one included,
    // passes for it.
    store_be32(summing_nothing, block_header::checksum, 0x12345678);
    const disk_block head = rdsk(512, 1);
    disk.put(0, head);
    disk.put(1, summed_as_stored);
    disk.put(2, summing_nothing);
    const device dev = disk.open();
    disk_block buffer{};
    // Both ASSERTs first show that the tool's own check rejects the blocks, so the expectation
    // below can only pass by the other rule.
    ASSERT_EQ(read_block(dev, 1, buffer), read_status::bad_checksum);
    ASSERT_EQ(read_block(dev, 2, buffer), read_status::bad_checksum);
    // {1, 8, 1, 1} is 8 blocks a cylinder at cylinder 1, giving {8, 8}; cylinder 2 gives {16, 8}.
    EXPECT_EQ(read_partitions(dev, found_rdb{head, 0}).extents,
              (std::vector<partition_extent>{{8, 8}, {16, 8}}));
}

// RDSK blocks that the two readers judge differently, what Linux then lists, and the PART lists
// that an install guards; the partition at 50-99 is described by a PART block at 2.
TEST(LinuxListedPartitions, PicksTheRdskBlockByLinuxsRules) {
    // An RDSK block whose PART list starts at `list`, sealed after the head is stored.
    const auto listing = [](longword list) {
        disk_block head = test::rdsk_block(0, 255, END_OF_CHAIN);
        store_be32(head, rdsk_field::partition_list, list);
        return test::sealed(head);
    };
    // Zeroing the checksum before summing keeps the old value out of block_sum. The negated sum
    // then makes the block total zero by the tool's rule over `summed_longs` longwords.
    const auto tool_sealed = [](disk_block b, longword summed_longs) {
        store_be32(b, block_header::summed_longs, summed_longs);
        store_be32(b, block_header::checksum, 0);
        store_be32(b, block_header::checksum, 0u - block_sum(b));
        return b;
    };
    // Sealed, then the longword at 0xdc is overwritten, so the stored sum no longer matches.
    disk_block trashed = listing(2);
    store_be32(trashed, 0xdc, 0x57494E21);
    // The same kind of damage at 0x20, which the cases show Linux does not forgive.
    disk_block bad = listing(2);
    store_be32(bad, 0x20, 1);
    // The PART block at 2, {1, 10, 5, 9}, is 10 blocks a cylinder over cylinders 5 to 9: start 50,
    // size 50.
    const std::vector<listed_partition> sda1{{1, 50, 50}};
    struct pick_case {
        const char* what;
        std::map<block_number, disk_block> blocks;
        std::uint64_t device_blocks;
        // nullopt when that reader finds no RDSK block at all.
        std::optional<block_number> tool_picks;
        std::optional<block_number> linux_picks;
        std::vector<listed_partition> listed;
        std::optional<block_number> unreadable = std::nullopt; // every read of it fails
    };
    const pick_case cases[] = {
        {"a changed word at 0xdc is forgiven by Linux, not by the tool",
         {{0, trashed}, {1, listing(END_OF_CHAIN)}},
         256,
         1,
         0,
         sda1},
        {"any other damage is not", {{0, bad}, {1, listing(END_OF_CHAIN)}}, 256, 1, 1, {}},
        {"summed_longs 200 is the tool's, not Linux's",
         {{0, tool_sealed(listing(END_OF_CHAIN), 200)}, {1, listing(2)}},
         256,
         0,
         1,
         sda1},
        {"summed_longs 128 and 0 sum nothing for Linux",
         {{0, tool_sealed(listing(END_OF_CHAIN), 128)}, {1, listing(2)}},
         256,
         0,
         0,
         {}},
        {"a block Linux cannot read ends its search; the tool goes on past it",
         {{0, listing(END_OF_CHAIN)}, {1, listing(2)}},
         256,
         1,
         std::nullopt,
         {},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const disk_image disk(c.device_blocks);
        for (const auto& [n, block] : c.blocks) {
            // Blocks beyond the image's size are left out rather than written past its end.
            if (n < c.device_blocks) {
                disk.put(n, block);
            }
        }
        // Every case shares this PART block. Whether it is listed depends only on which RDSK block
        // Linux takes and that block's list head.
        if (c.device_blocks > 2) {
            disk.put(2, part(END_OF_CHAIN, {1, 10, 5, 9}));
        }
        // Set up before the device is opened, and kept for the whole case so that every read of
        // that block fails.
        std::optional<test::failing_reads> failing;
        if (c.unreadable) {
            failing.emplace(disk.path(), *c.unreadable);
        }
        const device dev = disk.open();
        const auto tool = search_rdb(dev).found;
        // An ASSERT, so a case whose search result differs stops here before `*c.tool_picks` is
        // read.
        ASSERT_EQ(tool.has_value(), c.tool_picks.has_value());
        const kernel_rdb_search linux_search = kernel_search_rdb(dev);
        EXPECT_EQ(linux_search.found ? std::optional(linux_search.found->number) : std::nullopt,
                  c.linux_picks);
        EXPECT_EQ(linux_search.unreadable, c.unreadable.has_value());
        if (tool) {
            EXPECT_EQ(tool->number, *c.tool_picks);
            // The guarded blocks hold what Linux lists, whichever RDSK block the tool uses.
            const claimed_blocks guarded = partition_blocks(dev, *tool);
            for (const listed_partition& p : c.listed) {
                EXPECT_EQ(guarded.next_unclaimed(p.start), p.start + p.size);
            }
            // The tool's list first, and Linux's own after it when Linux picks another block.
            std::vector<std::tuple<block_number, bool, bool>> readers;
            // One entry per RDSK block whose list is guarded: its number, and whether the tool and
            // the kernel each read it.
            for (const reader_list& list : partition_lists(dev, *tool)) {
                readers.emplace_back(list.rdsk, list.tool_reads, list.kernel_reads);
            }
            // In the summed_longs 200 case the tool takes 0 and Linux takes 1. The expected
            // entries are then {0, true, false} followed by {1, false, true}.
            std::vector<std::tuple<block_number, bool, bool>> expected{
                {*c.tool_picks, true, c.linux_picks == c.tool_picks}};
            if (c.linux_picks && c.linux_picks != c.tool_picks) {
                expected.emplace_back(*c.linux_picks, false, true);
            }
            EXPECT_EQ(readers, expected);
        }
        // In the unreadable case nothing is listed, even though block 1 holds a list leading to
        // the PART block at 2.
        EXPECT_EQ(linux_listed_partitions(dev), c.listed);
    }
}

TEST(LinuxListedPartitions, ReadsAPartBlockPastSector2To32AsLinuxDoes) {
    // 2048-byte blocks: the link 0x40000001 names sector 2^32 + 4, a 64-bit product in the
    // kernel that neither wraps nor trips its overflow check. Its sums are judged there too.
    constexpr std::uint64_t far = (std::uint64_t{1} << 32) + 4;
    // With 2048-byte blocks, 25 sectors are 100 512-byte blocks, so cylinder 1 covers blocks 100
    // to 199.
    const disk_block p = part(END_OF_CHAIN, {1, 25, 1, 1}); // 100 sectors a cylinder
    struct far_case {
        const char* what;
        disk_block block;
        read_status status;
        std::vector<listed_partition> listed;
        std::vector<partition_extent> guarded;
    };
    const far_case cases[] = {
        {"valid", p, read_status::valid, {{1, 100, 100}}, {{100, 100}}},
        {"failing both sum rules", test::with_bad_sum(p), read_status::bad_checksum, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // far + 4 blocks hold the whole 2048-byte block that starts at far.
        const disk_image disk(far + 4);
        // The link 0x40000001 times four 512-byte blocks is 2^32 + 4, which is far.
        const disk_block head = rdsk(2048, 0x40000001);
        disk.put(0, head);
        {
            // The block goes straight to byte offset far * BLOCK_SIZE. The descriptor closes at
            // the end of this scope, before the image is opened as a device.
            const unique_fd fd = open_file(disk.path().c_str(), O_WRONLY);
            ASSERT_EQ(::pwrite(fd.get(), c.block.data(), c.block.size(),
                               static_cast<off_t>(far * BLOCK_SIZE)),
                      static_cast<ssize_t>(c.block.size()));
        }
        const device dev = disk.open();
        disk_block read{};
        // The buffer is filled whatever the status, so a block with a bad sum still reads back
        // byte for byte.
        EXPECT_EQ(read_far_block(dev, far, read), c.status);
        EXPECT_EQ(read, c.block);
        EXPECT_EQ(linux_listed_partitions(dev), c.listed);
        // The guarded runs follow the same far read and sum rules as the listing: one run of 100
        // at 100, or none.
        EXPECT_EQ(partition_blocks(dev, found_rdb{head, 0}).runs(), c.guarded);
    }
}

TEST(ListedPartitions, NumbersInListOrderDropsThoseBeyondTheEndAndCutsTheRest) {
    struct listing_case {
        const char* what;
        partition_table table;
        std::uint64_t device_blocks;
        std::vector<listed_partition> listed;
    };
    // Numbers come from list position. {95, 10} on a 100-block device is cut to {2, 95, 5}, and
    // {100, 1} starts at the end, so it is dropped and number 1 goes unused.
    const listing_case cases[] = {
        {"all within", {{{10, 5}, {2, 3}}, false, {}}, 100, {{1, 10, 5}, {2, 2, 3}}},
        {"one ends at the end, one reaches past it",
         {{{90, 10}, {95, 10}}, false, {}},
         100,
         {{1, 90, 10}, {2, 95, 5}}},
        {"one starts at the end, one far past it: their numbers stay unused",
         {{{100, 1}, {10, 5}, {U32 * U32, U32}, {20, 5}}, false, {}},
         100,
         {{2, 10, 5}, {4, 20, 5}}},
        {"an unreadable list lists nothing", {{{10, 5}}, true, {}}, 100, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listed_partitions(c.table, c.device_blocks), c.listed);
    }
}

TEST(ClaimedBlocks, MergesOverlappingAndTouchingExtentsAndAnswersLookups) {
    const std::vector<partition_extent> extents{{100, 50}, {10, 10}, {20, 5},         {120, 10},
                                                {0, 0},    {200, 1}, {U32 * U32, U32}};
    // {10, 10} and {20, 5} touch and merge into {10, 15}; {120, 10} lies inside {100, 50}; {0, 0}
    // claims nothing. The runs come out sorted by start.
    const claimed_blocks claimed(extents);
    EXPECT_EQ(claimed.runs(),
              (std::vector<partition_extent>{{10, 15}, {100, 50}, {200, 1}, {U32 * U32, U32}}));
    // Checks contains() for blocks 0 to 299 against the raw extents. `n - e.first < e.count` is
    // used because first + count could wrap for the last extent.
    for (std::uint64_t n = 0; n < 300; ++n) {
        bool inside = false;
        for (const auto& e : extents) {
            inside = inside || (n >= e.first && n - e.first < e.count);
        }
        EXPECT_EQ(claimed.contains(n), inside) << n;
    }
    // An unclaimed block is its own answer; a claimed one gives the end of its merged run, so 10
    // and 24 both give 25.
    EXPECT_EQ(claimed.next_unclaimed(0), 0u);
    EXPECT_EQ(claimed.next_unclaimed(10), 25u);
    EXPECT_EQ(claimed.next_unclaimed(24), 25u);
    EXPECT_EQ(claimed.next_unclaimed(125), 150u);
    EXPECT_EQ(claimed.next_unclaimed(200), 201u);
    // The last run ends at U32 * U32 + U32, still below 2^64.
    EXPECT_EQ(claimed.next_unclaimed(U32 * U32 + 5), U32 * U32 + U32);
    // A default-constructed set claims no block.
    EXPECT_FALSE(claimed_blocks().contains(0));
}

// The partitions GNU parted writes: the first and last sector and the size it prints in
// sectors, against the extents worked out from its PART blocks.
TEST(ReadPartitions, FindsThePartitionsGnuPartedWrites) {
    REQUIRE_ENVIRONMENT(test::parted_unavailable());
    // Each pair is a start and an end bound, one `mkpart` each.
    const std::vector<std::vector<std::string>> layouts{
        {"2MiB", "32MiB"},
        {"2MiB", "20MiB", "20MiB", "40MiB"},
        {"1MiB", "3MiB", "9MiB", "17MiB", "30MiB", "60MiB"},
    };
    for (const auto& bounds : layouts) {
        const disk_image disk(131072, "parted.img"); // 64 MiB
        std::vector<std::string> words{"parted", "-s", disk.path().string(), "mklabel", "amiga"};
        for (std::size_t i = 0; i < bounds.size(); i += 2) {
            words.insert(words.end(), {"mkpart", "primary", bounds[i], bounds[i + 1]});
        }
        // The trace names the layout by its last bound, which differs between layouts.
        SCOPED_TRACE(test::shell_quote(words.back()));
        ASSERT_EQ(test::run_process(words).status, 0);
        const auto printed =
            test::run_process({"parted", "-s", "-m", disk.path().string(), "unit", "s", "print"});
        ASSERT_EQ(printed.status, 0) << printed.err;

        // Machine-readable rows: "N:FIRSTs:LASTs:SIZEs:...;"; the first two rows name the
        // unit and the disk.
        std::vector<partition_extent> expected;
        std::istringstream lines(printed.out);
        // Rows that lack four fields, have a non-numeric first field, or lack the 's' suffix are
        // skipped. This leaves one row per partition.
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string number, first, last, size;
            if (!std::getline(fields, number, ':') || !std::getline(fields, first, ':') ||
                !std::getline(fields, last, ':') || !std::getline(fields, size, ':') ||
                number.find_first_not_of("0123456789") != std::string::npos ||
                first.back() != 's' || size.back() != 's') {
                continue;
            }
            // stoull stops at the trailing 's'. The check below ties the printed last sector to
            // first + size - 1.
            const partition_extent e{std::stoull(first), std::stoull(size)};
            EXPECT_EQ(e.first + e.count - 1, std::stoull(last)) << line;
            expected.push_back(e);
        }
        // One row per `mkpart` pair; if not, the rest of this layout is not compared.
        ASSERT_EQ(expected.size(), bounds.size() / 2) << printed.out;

        const device dev = disk.open();
        // The RDSK block is found by the tool's own search, then read with the default sum rule.
        const auto rdb = search_rdb(dev).found;
        ASSERT_TRUE(rdb.has_value());
        const partition_table table = read_partitions(dev, *rdb);
        EXPECT_FALSE(table.unreadable);
        EXPECT_EQ(table.extents, expected) << printed.out;
    }
}

} // namespace
} // namespace kestrovane
