// SPDX-License-Identifier: GPL-2.0-or-later
// The readers' ways to the table: lists that run through blocks of other ids are left alone by
// an install, shown as the list's by the inspector, and an install that would change what a
// reader reads of the table is refused before its first write.
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/hostile_rdb.hpp"
#include "tool/inspect.hpp"
#include "tool/installer.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

namespace kestrovane {
namespace {

using test::disk_image;

struct install_run {
    int status = 0;
    std::string err;
    std::set<block_number> written;
};

install_run install(const disk_image& disk, const std::vector<std::uint8_t>& image) {
    test::scratch_dir dir;
    const auto path = dir / "slb";
    test::write_file(path, image);
    const char* args[] = {"kestrovane-install", path.c_str()};
    std::ostringstream out, err;
    device_record record;
    install_run r;
    r.status = run_installer(args, disk.path().c_str(), out, err, &record);
    r.err = err.str();
    for (const device_event& e : record) {
        if (e.what == device_event::kind::write) {
            r.written.insert(e.block);
        }
    }
    return r;
}

nlohmann::json inspect_json(const disk_image& disk, const char* plan_image = nullptr,
                            int status = INSPECT_OK) {
    std::vector<const char*> args{"kestrovane-inspect", "--json"};
    if (plan_image != nullptr) {
        args.push_back("--plan");
        args.push_back(plan_image);
    }
    args.push_back(disk.path().c_str());
    std::ostringstream out, err;
    EXPECT_EQ(run_inspect(args, out, err), status) << err.str();
    return nlohmann::json::parse(out.str());
}

// What each reader reads of the table now.
table_views views_of(const disk_image& disk) {
    const device dev = disk.open();
    return read_table_views(dev);
}

// A block of no structure's id whose longword at 16, where every list keeps its next link,
// leads on.
disk_block carrier(longword next) {
    disk_block b{};
    store_be32(b, 16, next);
    return b;
}

disk_block linked(longword id, longword next, std::size_t at = 16, longword value = 0) {
    disk_block b = test::block_with_id(id, 64);
    store_be32(b, 16, next);
    if (at != 16) {
        store_be32(b, at, value);
    }
    return test::sealed(b);
}

// The RDSK block at 0 of the typical area (0 to 63), with one of its lists set.
disk_block rdsk_naming(std::size_t list, longword head) {
    disk_block rdsk = test::rdsk_block(0, 63, END_OF_CHAIN);
    for (const std::size_t field :
         {std::size_t{24}, std::size_t{28}, std::size_t{32}, std::size_t{36}}) {
        store_be32(rdsk, field, END_OF_CHAIN);
    }
    store_be32(rdsk, list, head);
    return test::sealed(rdsk);
}

struct path_case {
    const char* what;
    std::function<void(const disk_image&)> lay_out;
    std::vector<block_number> path;       // the blocks a reader goes through
    std::vector<block_number> other_kind; // those of them the map shows as the list's
    const char* map_token;
};

const path_case PATH_CASES[] = {
    {"a PART list through a block of another id (3 -> 5 -> 6, a partition of 100 blocks)",
     [](const disk_image& disk) {
         disk.put(0, rdsk_naming(28, 3));
         disk.put(3, test::part_block(5, {1, 1, 300, 349}));
         disk.put(5, carrier(6));
         disk.put(6, test::part_block(END_OF_CHAIN, {1, 1, 400, 499}));
     },
     {3, 5, 6},
     {5},
     "part_list"},
    {"a bad-block list through a free-by-id block (7 -> 5)",
     [](const disk_image& disk) {
         disk.put(0, rdsk_naming(24, 7));
         disk.put(7, linked(ID_BADB, 5));
         disk.put(5, carrier(END_OF_CHAIN));
     },
     {7, 5},
     {5},
     "bad_block_list"},
    {"a file-system header whose LSEG list runs through a free-by-id block (4, LSEG 5 -> 6)",
     [](const disk_image& disk) {
         disk.put(0, rdsk_naming(32, 4));
         disk.put(4, linked(ID_FSHD, END_OF_CHAIN, 72, 5));
         disk.put(5, carrier(6));
         disk.put(6, linked(ID_LSEG, END_OF_CHAIN));
     },
     {4, 5, 6},
     {5},
     "segment_list"},
    {"a file-system list through an erased BOOT block (5 -> 8, LSEG 9)",
     [](const disk_image& disk) {
         disk.put(0, rdsk_naming(32, 5));
         disk_block erased = carrier(8);
         store_be32(erased, 0, END_OF_CHAIN);
         disk.put(5, test::sealed(erased));
         disk.put(8, linked(ID_FSHD, END_OF_CHAIN, 72, 9));
         disk.put(9, linked(ID_LSEG, END_OF_CHAIN));
     },
     {5, 8, 9},
     {5},
     "file_system_list"},
    {"a drive-init list of one free-by-id block (5), then one past the device's end",
     [](const disk_image& disk) {
         disk.put(0, rdsk_naming(36, 5));
         disk.put(5, carrier(0x7FFFFFF0));
     },
     {5},
     {5},
     "drive_init_list"},
};

TEST(ReaderPaths, AnInstallLeavesEveryBlockOnAReadersWayToTheTableAlone) {
    for (const path_case& c : PATH_CASES) {
        SCOPED_TRACE(c.what);
        const disk_image disk(512);
        c.lay_out(disk);
        std::vector<disk_block> before;
        for (const block_number n : c.path) {
            before.push_back(disk.get(n));
        }
        const table_views views = views_of(disk);

        // The map shows the block of another id as the list's, and the room leaves it out.
        const nlohmann::json map = inspect_json(disk)["map"]["runs"];
        for (const block_number n : c.other_kind) {
            bool shown = false;
            for (const auto& run : map) {
                if (run["first"].get<block_number>() <= n && n <= run["last"].get<block_number>()) {
                    EXPECT_EQ(run["kind"], c.map_token) << "block " << n;
                    shown = true;
                }
            }
            EXPECT_TRUE(shown) << "block " << n;
        }

        // Seven blocks: the chain would have taken block 5 among the first free ones.
        const auto image = test::pattern_bytes(7 * 492, 9);
        const install_run r = install(disk, image);
        ASSERT_EQ(r.status, EXIT_INSTALLED) << r.err;
        for (std::size_t i = 0; i < c.path.size(); ++i) {
            EXPECT_FALSE(r.written.contains(c.path[i])) << "block " << c.path[i] << " written";
            EXPECT_EQ(disk.get(c.path[i]), before[i]) << "block " << c.path[i];
        }
        EXPECT_EQ(test::chain_payload(disk, 0), image);
        EXPECT_EQ(views_of(disk), views);
    }
}

// An RDSK block valid by both sums whose summed_longs has low seven bits 3 to 10: Linux's sum
// covers the checksum but not boot_chain, so no rewrite with another boot_chain keeps it valid
// by both rules.
disk_block resealed_rdsk(longword summed_longs) {
    disk_block rdsk = test::rdsk_block(0, 63, END_OF_CHAIN);
    store_be32(rdsk, 4, summed_longs);
    store_be32(rdsk, 8, 0);
    store_be32(rdsk, 8, 0u - test::kernel_rule_sum(rdsk));
    store_be32(rdsk, 480, 0u - test::tool_rule_sum(rdsk));
    return rdsk;
}

// The block with one field changed and valid by both sums again: Linux's checksum at 8, and
// a longword at 480 that only the tool's sum covers.
disk_block reset_field(disk_block rdsk, std::size_t field, longword value) {
    store_be32(rdsk, field, value);
    store_be32(rdsk, 8, 0);
    store_be32(rdsk, 480, 0);
    store_be32(rdsk, 8, 0u - test::kernel_rule_sum(rdsk));
    store_be32(rdsk, 480, 0u - test::tool_rule_sum(rdsk));
    return rdsk;
}

TEST(ReaderViews, AnRdskBlockThatARewriteWouldSealForOneReaderOnlyIsRefusedBeforeAnyWrite) {
    for (const longword summed : {0x83u, 0x8Au, 0x105u, 0xFFFFFF85u}) {
        SCOPED_TRACE(summed);
        const disk_image disk(512);
        const disk_block rdsk = resealed_rdsk(summed);
        ASSERT_EQ(test::kernel_rule_sum(rdsk), 0u);
        ASSERT_EQ(test::tool_rule_sum(rdsk), 0u);
        disk.put(0, rdsk);
        disk.put(1, test::part_block(END_OF_CHAIN, {1, 1, 300, 349}));
        disk.put(0, reset_field(rdsk, rdsk_field::partition_list, 1));
        const auto bytes = disk.bytes();

        test::scratch_dir dir;
        const auto image = dir / "slb";
        test::write_file(image, test::pattern_bytes(1000, 3));
        const nlohmann::json plan = inspect_json(disk, image.c_str(), INSPECT_DIFFERENT)["plan"];
        EXPECT_EQ(plan["would_install"], false);
        EXPECT_EQ(plan["refusal_token"], "table_would_change");
        EXPECT_EQ(plan["refusal"],
                  "kestrovane-install: Linux would read other partitions after the install!");

        const install_run r = install(disk, test::pattern_bytes(1000, 3));
        EXPECT_EQ(r.status, EXIT_REFUSED);
        EXPECT_EQ(r.err,
                  "kestrovane-install: Linux would read other partitions after the install!\n");
        EXPECT_TRUE(r.written.empty());
        EXPECT_EQ(disk.bytes(), bytes);
    }
}

// The same kind of RDSK block naming an old chain at 1 and 2 that a reinstall of two blocks
// takes again: the RDSK block is cleared first and relinked to block 1 at the end, as it was.
// The disk after the install would read as before, but the cleared block in between fails
// Linux's sum: a crash there would leave Linux no table.
TEST(ReaderViews, AnRdskBlockThatClearingWouldSealForOneReaderOnlyIsRefusedBeforeAnyWrite) {
    const disk_image disk(512);
    const disk_block rdsk = reset_field(reset_field(resealed_rdsk(0x83), rdsk_field::boot_chain, 1),
                                        rdsk_field::partition_list, 3);
    ASSERT_EQ(test::kernel_rule_sum(rdsk), 0u);
    ASSERT_EQ(test::tool_rule_sum(rdsk), 0u);
    disk.put(0, rdsk);
    disk.put(1, test::boot_block(2, {0x11111111}));
    disk.put(2, test::boot_block(END_OF_CHAIN, {0x22222222}));
    disk.put(3, test::part_block(END_OF_CHAIN, {1, 1, 300, 349}));
    ASSERT_EQ(test::chain_payload(disk, 0).size(), 8u);
    const auto bytes = disk.bytes();

    const install_run r = install(disk, test::pattern_bytes(2 * 492, 3));
    EXPECT_EQ(r.status, EXIT_REFUSED);
    EXPECT_EQ(r.err, "kestrovane-install: Linux would read other partitions after the install!\n");
    EXPECT_TRUE(r.written.empty());
    EXPECT_EQ(disk.bytes(), bytes);
}

// Linux rejected the RDSK block before the install (its sum is wrong by Linux's rule only):
// the rewrite changes nothing Linux reads, and the install goes ahead.
TEST(ReaderViews, AnRdskBlockLinuxAlreadyRejectsIsNoReasonToRefuse) {
    const disk_image disk(512);
    disk_block rdsk = test::rdsk_block(0, 63, END_OF_CHAIN);
    store_be32(rdsk, 4, 200);
    store_be32(rdsk, 8, 0);
    store_be32(rdsk, 8, 0u - test::tool_rule_sum(rdsk));
    ASSERT_NE(test::kernel_rule_sum(rdsk), 0u);
    disk.put(0, rdsk);
    const table_views views = views_of(disk);
    const install_run r = install(disk, test::pattern_bytes(1000, 3));
    EXPECT_EQ(r.status, EXIT_INSTALLED) << r.err;
    EXPECT_EQ(views_of(disk), views);
}

TEST(BlockSource, ReadsTheLastLayerThatHoldsABlockAndTheDeviceElsewhere) {
    disk_image disk(8);
    for (block_number n = 0; n < 8; ++n) {
        disk.put(n, test::block_with_id(0x100 + n));
    }
    const device dev = disk.open();
    const block_number low[] = {1, 3, 5};
    const disk_block low_bytes[] = {test::block_with_id(ID_BOOT), test::block_with_id(ID_BOOT),
                                    test::block_with_id(ID_BOOT)};
    const block_number high[] = {3, 9}; // 9 lies past the device's end and is never read
    const disk_block high_bytes[] = {test::block_with_id(ID_RDSK), test::block_with_id(ID_RDSK)};
    const block_source src(dev, {{low, low_bytes}, {high, high_bytes}});
    const longword expected[] = {0x100, ID_BOOT, 0x102, ID_RDSK, 0x104, ID_BOOT, 0x106, 0x107};
    disk_block block{};
    for (block_number n = 0; n < 8; ++n) {
        EXPECT_EQ(src.read(n, block), read_status::valid) << "block " << n;
        EXPECT_EQ(block_id(block), expected[n]) << "block " << n;
    }
    EXPECT_EQ(src.read(9, block), read_status::unreadable);
}

} // namespace
} // namespace kestrovane
