// SPDX-License-Identifier: GPL-2.0-or-later
// An install planned in memory and carried out in crash-safe groups: which blocks it frees and
// takes, when the RDSK block names nothing for a while, what reaches the device in what
// order, and that no crash state of a real run holds a chain of anything but the old image or
// the new one.
#include "bootchain/install.hpp"
#include "support/crash_states.hpp"
#include "support/disk_image.hpp"
#include "support/hostile_rdb.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kestrovane {
namespace {

using test::boot_block;
using test::disk_image;

// RDSK at 0 with an area up to block 5: 1 and 2 hold the old chain, 3 is a partition block,
// 4 and 5 are free, and a BOOT block outside the chain sits at 5 in some cases.
TEST(PlanInstall, CountsTheOldChainAsRoomAndChangesNothing) {
    struct fit_case {
        const char* what;
        std::size_t image_bytes;
        bool stray_boot_at_5;
        std::optional<std::vector<block_number>> chain;
    };
    using blocks = std::vector<block_number>;
    const fit_case cases[] = {
        {"four blocks into 1, 2, 4, 5", 4 * 492, false, blocks{1, 2, 4, 5}},
        {"five blocks do not fit", 4 * 492 + 4, false, std::nullopt},
        {"a stranded BOOT block is taken when the chain needs it", 4 * 492, true,
         blocks{1, 2, 4, 5}},
        {"and left alone when the chain fits beside it", 3 * 492, true, blocks{1, 2, 4}},
        {"but it is no more room than it is", 4 * 492 + 4, true, std::nullopt},
    };
    for (const auto& c : cases) {
        disk_image disk(16);
        disk.put(0, test::rdsk_block(0, 5, 1));
        disk.put(1, boot_block(2, {1}));
        disk.put(2, boot_block(END_OF_CHAIN, {2}));
        disk.put(3, test::block_with_id(ID_PART));
        if (c.stray_boot_at_5) {
            disk.put(5, boot_block(END_OF_CHAIN, {3}));
        }
        const auto before = disk.bytes();
        const device dev = disk.open();
        std::ostringstream out;
        const found_rdb rdb = *search_rdb(dev).found;
        const auto plan = plan_install(dev, rdb, c.image_bytes);
        ASSERT_EQ(plan.has_value(), c.chain.has_value()) << c.what;
        if (plan) {
            EXPECT_EQ(plan->chain, *c.chain) << c.what;
            EXPECT_EQ(plan->old_chain.blocks, (blocks{1, 2})) << c.what;
        }
        EXPECT_EQ(disk.bytes(), before) << c.what << ": planning writes nothing";
    }
}

TEST(PlanInstall, TellsTheDeviceWhichBlocksTheWalkAndTheSearchReadBetweenThem) {
    // RDSK at 0 with an area up to 3000 and an old chain of 600 blocks from block 1; a chain
    // of 600 blocks is planned. Every block above the RDSK block up to the chain's length is
    // read by the walk or the search, short of partition data, which neither reads.
    struct expect_case {
        const char* what;
        longword partition_cylinder; // of 100 blocks; 0 for none
        std::uint64_t expected;
    };
    const expect_case cases[] = {
        {"no partition in the area", 0, 600},
        {"a partition from block 300 on", 3, 299},
        {"a partition from block 700 on", 7, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk_image disk(4096);
        disk_block rdsk = test::rdsk_block(0, 3000, 1);
        if (c.partition_cylinder != 0) {
            store_be32(rdsk, rdsk_field::partition_list, 3001);
            set_checksum(rdsk);
            disk.put(3001, test::part_block(END_OF_CHAIN,
                                            {1, 100, c.partition_cylinder, c.partition_cylinder}));
        }
        disk.put(0, rdsk);
        for (block_number n = 1; n <= 600; ++n) {
            disk.put(n, boot_block(n < 600 ? n + 1 : END_OF_CHAIN, {n}));
        }
        const device dev = disk.open();
        const found_rdb rdb = *search_rdb(dev).found;
        ASSERT_TRUE(plan_install(dev, rdb, 600 * 492));
        EXPECT_EQ(dev.window.expected_first, 1u);
        EXPECT_EQ(dev.window.expected_unread.size(), c.expected);
        EXPECT_EQ(
            std::count(dev.window.expected_unread.begin(), dev.window.expected_unread.end(), true),
            0)
            << "each of them read";
    }
}

struct plan_case {
    const char* what;
    std::function<void(const disk_image&)> lay_out; // the disk before, RDSK block at 0
    std::size_t image_bytes;
    std::vector<block_number> chain;
    std::vector<block_number> erased_only;
    bool clear_rdsk_first;
};

// Old chains made by hand, each ending or pointing somewhere that matters for the order.
const plan_case PLAN_CASES[] = {
    {"a first install",
     [](const disk_image& disk) { disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN)); },
     2 * 492,
     {1, 2},
     {},
     false},
    {"a reinstall over the same blocks",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 63, 1));
         disk.put(1, boot_block(2, {1}));
         disk.put(2, boot_block(END_OF_CHAIN, {2}));
     },
     2 * 492,
     {1, 2},
     {},
     true},
    {"a shorter chain frees the old tail",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 63, 1));
         disk.put(1, boot_block(2, {1}));
         disk.put(2, boot_block(3, {2}));
         disk.put(3, boot_block(END_OF_CHAIN, {3}));
     },
     492,
     {1},
     {2, 3},
     true},
    {"a chain that starts below the old one and never meets it",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 63, 10));
         disk.put(10, boot_block(11, {1}));
         disk.put(11, boot_block(END_OF_CHAIN, {2}));
     },
     3 * 492,
     {1, 2, 3},
     {10, 11},
     false},
    {"boot_chain names a free block that the new chain takes in its middle",
     [](const disk_image& disk) { disk.put(0, test::rdsk_block(0, 63, 3)); },
     4 * 492,
     {1, 2, 3, 4},
     {},
     true},
    {"boot_chain leaves the area, and firmware following it comes back into the new chain",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 20, 30));
         disk.put(30, boot_block(2, {1})); // above the area: not erased, but firmware reads it
     },
     2 * 492,
     {1, 2},
     {},
     true},
    {"a damaged block of the old chain and the tail behind it, reclaimed when needed",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 5, 1));
         disk.put(1, boot_block(2, {1}));
         disk.put(2, test::with_bad_sum(boot_block(3, {2}))); // the erase stops here
         disk.put(3, boot_block(END_OF_CHAIN, {3}));
     },
     5 * 492,
     {1, 2, 3, 4, 5},
     {},
     true},
    {"a stranded block that firmware reaches through a link above the area",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 4, 30));
         disk.put(30, boot_block(3, {1}));
         disk.put(3, boot_block(END_OF_CHAIN, {2}));
     },
     4 * 492,
     {1, 2, 3, 4},
     {},
     true},
    {"a stranded block that nothing points at, reclaimed while the RDSK block still links",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 4, END_OF_CHAIN));
         disk.put(2, boot_block(END_OF_CHAIN, {1}));
     },
     4 * 492,
     {1, 2, 3, 4},
     {},
     false},
    {"the old chain's last link names a free block that the new chain takes",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 63, 10));
         disk.put(10, boot_block(2, {1})); // 2 is free, so the old chain ends there
     },
     2 * 492,
     {1, 2},
     {10},
     true},
    {"boot_chain names partition data that firmware reads as a BOOT block linking to 3",
     [](const disk_image& disk) {
         // A partition over blocks 40 to 49, described at 5; at 45 its data links to 3.
         disk_block rdsk = test::rdsk_with_partitions(512, 5);
         store_be32(rdsk, rdsk_field::boot_chain, 45);
         disk.put(0, test::sealed(rdsk));
         disk.put(5, test::part_block(END_OF_CHAIN, {1, 10, 4, 4}));
         disk.put(45, boot_block(3, {7}));
     },
     4 * 492,
     {1, 2, 3, 4},
     {},
     true},
};

TEST(PlanInstall, ClearsTheRdskBlockFirstExactlyWhenTheChainTakesABlockTheDiskPointsAt) {
    for (const auto& c : PLAN_CASES) {
        disk_image disk(64);
        c.lay_out(disk);
        const device dev = disk.open();
        std::ostringstream out;
        const found_rdb rdb = *search_rdb(dev).found;
        const auto plan = plan_install(dev, rdb, c.image_bytes);
        ASSERT_TRUE(plan) << c.what;
        EXPECT_EQ(plan->chain, c.chain) << c.what;
        EXPECT_EQ(plan->erased_only, c.erased_only) << c.what;
        EXPECT_EQ(plan->clear_rdsk_first, c.clear_rdsk_first) << c.what;
        EXPECT_EQ(device_writes(*plan),
                  c.chain.size() + c.erased_only.size() + (c.clear_rdsk_first ? 2 : 1))
            << c.what;
        EXPECT_EQ(device_flushes(*plan), c.clear_rdsk_first || !c.erased_only.empty() ? 3u : 2u)
            << c.what;
    }
}

TEST(PlanInstall, ReclaimsStrandedBlocksOnlyAboveTheRdskBlock) {
    // RDSK at 2 over blocks up to 5: BOOT blocks at 1 (below it) and at 4 (stranded).
    disk_image disk(16);
    disk.put(2, test::rdsk_block(0, 5, END_OF_CHAIN));
    disk.put(1, boot_block(END_OF_CHAIN, {1}));
    disk.put(4, boot_block(END_OF_CHAIN, {2}));
    const device dev = disk.open();
    std::ostringstream out;
    const found_rdb rdb = *search_rdb(dev).found;
    const auto three = plan_install(dev, rdb, 3 * 492);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->chain, (std::vector<block_number>{3, 4, 5}));
    EXPECT_EQ(three->reclaimed, (std::vector<block_number>{4}));
    EXPECT_FALSE(plan_install(dev, rdb, 4 * 492)) << "block 1 is never taken";
}

struct run_record {
    int status = -1;
    std::string out;
    std::string err;
    device_record record;
};

run_record recorded_install(const disk_image& disk, const std::vector<std::uint8_t>& image) {
    test::scratch_dir dir;
    const auto path = dir / "slb";
    test::write_file(path, image);
    const char* args[] = {"kestrovane-install", path.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    run_record r;
    r.status = run_installer(args, disk.path().c_str(), out, err, &r.record);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Disks on which Linux and this tool read different PART lists, or none at all: an install
// must write no block of a partition that either reader sees (but the RDSK block it uses).
struct guard_case {
    const char* what;
    std::uint64_t disk_blocks;
    std::function<void(const disk_image&)> lay_out;
    std::size_t image_bytes;
    block_number rdsk_used;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> guarded; // first and last block
};

// Puts a block far out, past what block_number counts.
void put_far(const disk_image& disk, std::uint64_t n, const disk_block& block) {
    const unique_fd fd = open_file(disk.path().c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd.get(), block.data(), block.size(), static_cast<off_t>(n * BLOCK_SIZE)),
              static_cast<ssize_t>(block.size()));
}

// The RDSK block at `at`, its area up to 255, its PART list at `list` (blocks of `bytes`).
disk_block rdsk_listing(longword bytes, longword list) {
    disk_block rdsk = test::rdsk_block(0, 255, END_OF_CHAIN);
    store_be32(rdsk, rdsk_field::block_bytes, bytes);
    store_be32(rdsk, rdsk_field::partition_list, list);
    return test::sealed(rdsk);
}

const guard_case GUARD_CASES[] = {
    {"Linux forgives a changed word at 0xdc in block 0 and serves its list; the tool uses 1",
     256,
     [](const disk_image& disk) {
         disk_block trashed = rdsk_listing(512, 2);
         store_be32(trashed, 0xdc, 0x57494E21);
         disk.put(0, trashed);
         disk.put(1, rdsk_listing(512, END_OF_CHAIN));
         disk.put(2, test::part_block(END_OF_CHAIN, {1, 10, 5, 9}));
     },
     60 * 492,
     1,
     {{50, 99}}},
    {"the tool takes block 0 (summed_longs 200), Linux block 1 and its list",
     256,
     [](const disk_image& disk) {
         disk_block tool_only = rdsk_listing(512, END_OF_CHAIN);
         store_be32(tool_only, block_header::summed_longs, 200);
         store_be32(tool_only, block_header::checksum,
                    load_be32(tool_only, block_header::checksum) - test::tool_rule_sum(tool_only));
         disk.put(0, tool_only);
         disk.put(1, rdsk_listing(512, 2));
         disk.put(2, test::part_block(END_OF_CHAIN, {1, 10, 5, 9}));
     },
     60 * 492,
     0,
     {{50, 99}}},
    {"a PART link past sector 2^32 - 1 (2048-byte blocks), which Linux reads",
     (std::uint64_t{1} << 32) + 8,
     [](const disk_image& disk) {
         disk.put(0, rdsk_listing(2048, 0x40000001));
         put_far(disk, (std::uint64_t{1} << 32) + 4, test::part_block(END_OF_CHAIN, {1, 25, 1, 1}));
     },
     150 * 492,
     0,
     {{100, 199}}},
    {"a partition from cylinder 0 holds the RDSK block and the PART block",
     256,
     [](const disk_image& disk) {
         disk.put(0, rdsk_listing(512, 1));
         disk.put(1, test::part_block(END_OF_CHAIN, {1, 32, 0, 0}));
     },
     40 * 492,
     0,
     {{0, 31}}},
};

TEST(Install, WritesNoBlockOfAPartitionThatEitherReaderSees) {
    for (const auto& c : GUARD_CASES) {
        disk_image disk(c.disk_blocks);
        c.lay_out(disk);
        const auto image = test::pattern_bytes(c.image_bytes, 4);
        std::vector<std::pair<std::uint64_t, disk_block>> guarded_before;
        for (const auto& [first, last] : c.guarded) {
            for (std::uint64_t n = first; n <= last; ++n) {
                guarded_before.emplace_back(n, disk.get(static_cast<block_number>(n)));
            }
        }
        const run_record r = recorded_install(disk, image);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        for (const auto& [n, bytes] : guarded_before) {
            disk_block now = disk.get(static_cast<block_number>(n));
            if (n == c.rdsk_used) {
                // The one block inside a partition an install changes: boot_chain and its sum.
                store_be32(now, rdsk_field::boot_chain, load_be32(bytes, rdsk_field::boot_chain));
                store_be32(now, block_header::checksum, load_be32(bytes, block_header::checksum));
            }
            EXPECT_EQ(now, bytes) << c.what << ": block " << n;
        }
        EXPECT_EQ(test::chain_payload(disk, c.rdsk_used), image) << c.what;
    }
}

// The writes (with their block) and flushes of a record, in order.
std::vector<std::pair<device_event::kind, block_number>> write_order(const device_record& record) {
    std::vector<std::pair<device_event::kind, block_number>> order;
    for (const auto& event : record) {
        order.emplace_back(event.what, event.what == device_event::kind::write ? event.block : 0);
    }
    return order;
}

TEST(CarryOut, EachBlockReachesTheDeviceOnceInTheOrderThatKeepsEveryStateSane) {
    // A reinstall over blocks 1 to 3 that also frees block 4 and keeps the partition at 5.
    disk_image disk(64);
    disk.put(0, test::rdsk_block(0, 63, 1));
    disk.put(1, boot_block(2, {1}));
    disk.put(2, boot_block(3, {2}));
    disk.put(3, boot_block(4, {3}));
    disk.put(4, boot_block(END_OF_CHAIN, {4}));
    disk.put(5, test::block_with_id(ID_PART));
    const auto image = test::pattern_bytes(3 * 492, 5);
    const run_record r = recorded_install(disk, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kestrovane-install: Erasing old slb ... done!\n"
                     "kestrovane-install: Writing new slb ... done!\n");

    using kind = device_event::kind;
    const auto order = write_order(r.record);
    const std::vector<std::pair<kind, block_number>> expected{
        {kind::write, 0}, {kind::flush, 0}, // the RDSK block names no chain
        {kind::write, 4},                   // the old tail, erased
        {kind::write, 1}, {kind::write, 2}, {kind::write, 3},
        {kind::flush, 0}, {kind::write, 0}, {kind::flush, 0}, // and now names the new chain
    };
    EXPECT_EQ(order, expected);
    EXPECT_EQ(r.record[0].bytes, test::rdsk_block(0, 63, END_OF_CHAIN));
    EXPECT_EQ(r.record[7].bytes, test::rdsk_block(0, 63, 1));
    EXPECT_EQ(disk.get(0), test::rdsk_block(0, 63, 1));
    EXPECT_EQ(load_be32(disk.get(4), block_header::id), END_OF_CHAIN);
    EXPECT_EQ(test::chain_payload(disk, 0), image);
}

// Runs the install of `image` again on a crash state, as the user does after a power loss. The
// state lies in memory (a memfd, whose flushes cost nothing), so that thousands of reruns are
// quick.
test::rerun_install rerun_of(const std::vector<std::uint8_t>& image) {
    auto dir = std::make_shared<test::scratch_dir>();
    test::write_file(*dir / "slb", image);
    return [dir](std::vector<std::uint8_t>& state) {
        const unique_fd memory{::memfd_create("crash-state", MFD_CLOEXEC)};
        if (memory.get() < 0 || ::pwrite(memory.get(), state.data(), state.size(), 0) !=
                                    static_cast<ssize_t>(state.size())) {
            return -1;
        }
        const std::string disk = "/proc/self/fd/" + std::to_string(memory.get());
        const std::string slb = (*dir / "slb").string();
        const char* args[] = {"kestrovane-install", slb.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_installer(args, disk.c_str(), out, err);
        if (::pread(memory.get(), state.data(), state.size(), 0) !=
            static_cast<ssize_t>(state.size())) {
            return -1;
        }
        return status;
    };
}

TEST(CarryOut, ANewChainAsideFromTheOldOneFreesTheOldOnlyAfterTheRelink) {
    // The old chain at blocks 10 and 11; the new one goes to blocks 1 and 2, which nothing
    // points at: the RDSK block is not cleared, and the old chain stays whole until the relink.
    disk_image disk(64);
    disk.put(0, test::rdsk_block(0, 63, 10));
    disk.put(10, boot_block(11, {1}));
    disk.put(11, boot_block(END_OF_CHAIN, {2}));
    const auto image = test::pattern_bytes(2 * 492, 6);
    const run_record r = recorded_install(disk, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "kestrovane-install: Erasing old slb ... done!\n"
                     "kestrovane-install: Writing new slb ... done!\n");
    using kind = device_event::kind;
    const auto order = write_order(r.record);
    const std::vector<std::pair<kind, block_number>> expected{
        {kind::write, 1},  {kind::write, 2},  {kind::flush, 0}, // the new chain
        {kind::write, 0},  {kind::flush, 0},                    // named
        {kind::write, 10}, {kind::write, 11}, {kind::flush, 0}, // the old one freed
    };
    EXPECT_EQ(order, expected);
    EXPECT_EQ(load_be32(disk.get(10), block_header::id), END_OF_CHAIN);
    EXPECT_EQ(test::chain_payload(disk, 0), image);
}

// Real runs, recorded, over old chains that real installs left: every crash state must hold
// the old image, the new one, or no complete chain, and running the install again on it must
// end with the new image.
struct crash_case {
    const char* what;
    std::size_t old_bytes; // 0: no old chain
    std::size_t new_bytes;
    std::vector<block_number> partitions;      // PART blocks placed before either install
    std::vector<block_number> freed_after_old; // PART blocks removed after the old install
    block_number rdsk_at = 0;
    std::uint64_t disk_blocks = 96; // the area is the whole disk
};

TEST(CrashStates, NoCrashLeavesAChainOfAnythingButTheOldOrTheNewImageAndARerunRepairsIt) {
    std::vector<block_number> below_old;
    for (block_number n = 1; n < 20; ++n) {
        below_old.push_back(n);
    }
    // The area of a disk that GNU parted labels with a partition from 2 MiB: the RDSK block at
    // 2, its partition block at 3, blocks 4 to 381 for the chain. Images of more than half of
    // it leave, after a crash, stranded blocks that the rerun needs.
    constexpr std::uint64_t parted_blocks = 384;
    const crash_case cases[] = {
        {"a reinstall of the same size", 3000, 3000, {}, {}},
        {"a shorter reinstall", 6000, 1000, {}, {}},
        {"a longer reinstall", 1000, 6000, {}, {}},
        {"a first install", 0, 4000, {}, {}},
        {"a new chain below the old one, apart from it", 3000, 3000, below_old, below_old},
        {"a new chain below the old one, running into it", 3000, 12000, below_old, below_old},
        {"an old chain interleaved with partition blocks", 5000, 5000, {2, 5, 6, 9}, {}},
        {"an old chain whose partitions went away", 5000, 7000, {2, 5, 6, 9}, {5, 6}},
        {"a reinstall taking more than half of a parted-sized area",
         100000,
         100000,
         {3},
         {},
         2,
         parted_blocks},
        {"a longer image after a shorter one in a parted-sized area",
         80000,
         110000,
         {3},
         {},
         2,
         parted_blocks},
    };
    test::crash_tally total;
    for (const auto& c : cases) {
        disk_image disk(c.disk_blocks);
        disk.put(c.rdsk_at, test::rdsk_block(c.rdsk_at, static_cast<longword>(c.disk_blocks - 1),
                                             END_OF_CHAIN));
        for (const block_number n : c.partitions) {
            disk.put(n, test::block_with_id(ID_PART, 64));
        }
        const auto old_image = test::pattern_bytes(c.old_bytes, 11);
        if (c.old_bytes > 0) {
            const run_record old_run = recorded_install(disk, old_image);
            ASSERT_EQ(old_run.status, 0) << c.what << ": " << old_run.err;
        }
        for (const block_number n : c.freed_after_old) {
            disk.put(n, disk_block{});
        }
        const auto before = disk.bytes();
        const auto new_image = test::pattern_bytes(c.new_bytes, 12);
        const run_record r = recorded_install(disk, new_image);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        ASSERT_EQ(test::firmware_chain(disk.bytes()),
                  std::vector<std::uint8_t>(new_image.begin(),
                                            new_image.begin() +
                                                static_cast<std::ptrdiff_t>(c.new_bytes / 4 * 4)))
            << c.what;

        std::set<block_number> written;
        std::size_t writes = 0;
        std::size_t flushes = 0;
        for (const auto& event : r.record) {
            if (event.what == device_event::kind::write) {
                written.insert(event.block);
                ++writes;
            } else {
                ++flushes;
            }
        }
        const bool cleared_first = r.record.size() > 1 && r.record[0].block == c.rdsk_at &&
                                   r.record[1].what == device_event::kind::flush;
        EXPECT_EQ(writes, written.size() + (cleared_first ? 1 : 0))
            << c.what << ": each block goes to the device once, the RDSK block at most twice";
        EXPECT_LE(flushes, 3u) << c.what;

        const test::crash_tally tally =
            test::tally_crash_states(before, r.record, 300, 1, rerun_of(new_image));
        EXPECT_EQ(tally.wrong, 0u) << c.what << ": " << tally.first_wrong;
        EXPECT_EQ(tally.reruns, tally.states) << c.what;
        EXPECT_EQ(tally.failed_reruns, 0u) << c.what << ": " << tally.first_failed_rerun;
        EXPECT_GT(tally.new_image, 0u) << c.what;
        if (c.old_bytes > 0) {
            EXPECT_GT(tally.old_image, 0u) << c.what;
        }
        total += tally;
    }
    std::cout << "crash states: " << total.states << " tried; old image " << total.old_image
              << ", new image " << total.new_image << ", no chain " << total.no_chain
              << ", wrong image " << total.wrong << "; reruns " << total.reruns << ", failed "
              << total.failed_reruns << "\n";
}

TEST(CrashStates, HandMadeChainsThatEndOrPointAtBlocksTheNewChainTakes) {
    test::crash_tally total;
    for (const auto& c : PLAN_CASES) {
        disk_image disk(64);
        c.lay_out(disk);
        const auto before = disk.bytes();
        const auto image = test::pattern_bytes(c.image_bytes, 8);
        const run_record r = recorded_install(disk, image);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        const test::crash_tally tally =
            test::tally_crash_states(before, r.record, 100, 1, rerun_of(image));
        EXPECT_EQ(tally.wrong, 0u) << c.what << ": " << tally.first_wrong;
        EXPECT_EQ(tally.failed_reruns, 0u) << c.what << ": " << tally.first_failed_rerun;
        EXPECT_GT(tally.new_image, 0u) << c.what;
        total += tally;
    }
    std::cout << "crash states of hand-made chains: " << total.states << " tried; wrong image "
              << total.wrong << "; reruns " << total.reruns << ", failed " << total.failed_reruns
              << "\n";
}

// The disk: RDSK at 1 with boot_chain 150, a partition over 100 to 199, and at 150
// partition data that reads as a valid BOOT block linking to 3. The new chain takes block 3.
TEST(CrashStates, ALinkThroughPartitionDataClearsTheRdskBlockFirst) {
    disk_image disk(256);
    disk_block rdsk = test::rdsk_block(0, 255, 150);
    store_be32(rdsk, rdsk_field::partition_list, 2);
    disk.put(1, test::sealed(rdsk));
    disk.put(2, test::part_block(END_OF_CHAIN, {1, 10, 10, 19}));
    disk.put(150, boot_block(3, {0xDA7A}));
    const auto before = disk.bytes();
    const auto image = test::pattern_bytes(5 * 492, 3);
    const run_record r = recorded_install(disk, image);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.record.size(), 2u);
    EXPECT_EQ(r.record[0].block, 1u) << "the RDSK block names no chain first";
    EXPECT_EQ(load_be32(r.record[0].bytes, rdsk_field::boot_chain), END_OF_CHAIN);
    for (const auto& event : r.record) {
        if (event.what == device_event::kind::write) {
            EXPECT_TRUE(event.block < 100 || event.block > 199) << event.block;
        }
    }
    const test::crash_tally tally =
        test::tally_crash_states(before, r.record, 300, 1, rerun_of(image));
    EXPECT_EQ(tally.wrong, 0u) << tally.first_wrong;
    EXPECT_EQ(tally.failed_reruns, 0u) << tally.first_failed_rerun;
    EXPECT_GT(tally.new_image, 0u);
    std::cout << "crash states of a link through partition data: " << tally.states
              << " tried; wrong image " << tally.wrong << "\n";
}

TEST(CrashStates, TheFirmwareReadingFindsAMixedChain) {
    // A check that cannot fail proves nothing: a chain whose blocks come from two images, and
    // an RDSK block naming the middle of a chain, must both count as wrong.
    disk_image disk(32);
    disk.put(0, test::rdsk_block(0, 31, END_OF_CHAIN));
    const auto old_image = test::pattern_bytes(3 * 492, 1);
    ASSERT_EQ(recorded_install(disk, old_image).status, 0);
    const auto before = disk.bytes();
    const auto new_image = test::pattern_bytes(3 * 492, 2);
    const run_record r = recorded_install(disk, new_image);
    ASSERT_EQ(r.status, 0);

    // The chain's writes alone, without the RDSK clear: new 1 -> old 2 -> old 3 on the way.
    device_record mixed;
    for (const auto& event : r.record) {
        if (event.what == device_event::kind::write && event.block != 0) {
            mixed.push_back(event);
        }
    }
    const auto tally = test::tally_crash_states(before, mixed, 0);
    EXPECT_GT(tally.wrong, 0u);
}

} // namespace
} // namespace kestrovane
