// SPDX-License-Identifier: GPL-2.0-or-later
// The readers' ways to the table: lists that run through blocks of other ids are left alone by
// an install, shown as the list's by the inspector, and an install that would change what a
// reader reads of the table is refused before its first write.
#include "bootchain/install.hpp"
#include "disk/guarded_blocks.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/failing_reads.hpp"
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

// Blocks of the disk's own size: a list's links count them, and a reader loads each whole.
// The RDSK block of these disks: bounds 0 to `hi`, `block_bytes`, and its lists as given
// (the others end). With `for_linux` it goes to block 0 and is summed so that Linux takes it
// and this tool does not; this tool's own RDSK block then lies at 1 and names no list.
struct rdsk_lists {
    longword block_bytes = 1024;
    longword bad_blocks = END_OF_CHAIN;
    longword part = END_OF_CHAIN;
    longword file_systems = END_OF_CHAIN;
    longword drive_init = END_OF_CHAIN;
    longword boot_chain = END_OF_CHAIN;
};

void put_rdsk(const disk_image& disk, const rdsk_lists& lists, bool for_linux, longword hi = 1023) {
    disk_block rdsk = test::rdsk_block(0, hi, END_OF_CHAIN);
    store_be32(rdsk, 16, lists.block_bytes);
    store_be32(rdsk, 24, lists.bad_blocks);
    store_be32(rdsk, 28, lists.part);
    store_be32(rdsk, 32, lists.file_systems);
    store_be32(rdsk, 36, lists.drive_init);
    if (!for_linux) {
        store_be32(rdsk, 40, lists.boot_chain);
        disk.put(0, test::sealed(rdsk));
        return;
    }
    // Linux sums 64 longwords, this tool 128: a longword past the 64th spoils the tool's sum.
    store_be32(rdsk, 4, 0xC0);
    store_be32(rdsk, 8, 0);
    store_be32(rdsk, 8, 0u - test::kernel_rule_sum(rdsk));
    store_be32(rdsk, 400, 1);
    ASSERT_EQ(test::kernel_rule_sum(rdsk), 0u);
    ASSERT_NE(test::tool_rule_sum(rdsk), 0u);
    disk.put(0, rdsk);
    disk_block own = test::rdsk_block(0, hi, lists.boot_chain);
    store_be32(own, 16, lists.block_bytes);
    for (const std::size_t field :
         {std::size_t{24}, std::size_t{28}, std::size_t{32}, std::size_t{36}}) {
        store_be32(own, field, END_OF_CHAIN);
    }
    disk.put(1, test::sealed(own));
}

// The sectors past the first of a block at `sector`: something a write would change.
void fill_rest(const disk_image& disk, std::uint64_t sector, std::uint64_t sectors) {
    for (std::uint64_t s = sector + 1; s < sector + sectors; ++s) {
        const auto bytes = test::pattern_bytes(512, static_cast<std::uint8_t>(s));
        disk_block b{};
        std::copy(bytes.begin(), bytes.end(), b.begin());
        store_be32(b, 0, 0x12345678); // no structure's id
        disk.put(static_cast<block_number>(s), b);
    }
}

// The map's kind of each sector from `first` to `last`, from the inspector's JSON.
std::vector<std::string> map_kinds(const nlohmann::json& runs, std::uint64_t first,
                                   std::uint64_t last) {
    std::vector<std::string> kinds;
    for (std::uint64_t n = first; n <= last; ++n) {
        std::string kind = "(not mapped)";
        for (const auto& run : runs) {
            if (run["first"].get<std::uint64_t>() <= n && n <= run["last"].get<std::uint64_t>()) {
                kind = run["kind"].get<std::string>();
            }
        }
        kinds.push_back(kind);
    }
    return kinds;
}

// What an install on a disk laid out for it must leave alone, and how the map shows it.
struct guarded_case {
    std::string what;
    std::function<void(const disk_image&)> lay_out;
    std::uint64_t first, last;      // the sectors it must leave alone
    std::vector<std::string> kinds; // the map's kind of each of them
    std::size_t image_blocks;       // an image that needs the sectors below and some of these
};

std::vector<std::string>
repeated(std::initializer_list<std::pair<const char*, std::size_t>> kinds) {
    std::vector<std::string> all;
    for (const auto& [kind, count] : kinds) {
        all.insert(all.end(), count, kind);
    }
    return all;
}

// The lists of blocks of `bytes`: BADB at link 1, FSHD at 2 naming the LSEG list 3 -> 4,
// drive-init at 5 and PART at 6, whose partition takes the second half of the disk; every
// sector of each block but the first holds data.
guarded_case whole_blocks(longword bytes, bool for_linux) {
    const longword u = bytes / 512;
    guarded_case c;
    c.what = std::to_string(bytes) + "-byte list blocks of the RDSK block " +
             (for_linux ? "Linux picks" : "this tool picks");
    c.lay_out = [=](const disk_image& disk) {
        rdsk_lists lists;
        lists.block_bytes = bytes;
        lists.bad_blocks = 1;
        lists.file_systems = 2;
        lists.drive_init = 5;
        lists.part = 6;
        put_rdsk(disk, lists, for_linux);
        disk.put(1 * u, linked(ID_BADB, END_OF_CHAIN));
        disk.put(2 * u, linked(ID_FSHD, END_OF_CHAIN, 72, 3));
        disk.put(3 * u, linked(ID_LSEG, 4));
        disk.put(4 * u, linked(ID_LSEG, END_OF_CHAIN));
        disk.put(5 * u, carrier(END_OF_CHAIN));
        // Cylinders of 16 blocks of `bytes`, from the middle of the 4,096-sector disk on.
        disk.put(6 * u,
                 test::part_block(END_OF_CHAIN, {1, 16, 2048 / (16 * u), 4096 / (16 * u) - 1}));
        for (longword link = 1; link <= 6; ++link) {
            fill_rest(disk, link * u, u);
        }
    };
    c.first = u;
    c.last = 7 * u - 1;
    const auto rest = static_cast<std::size_t>(u - 1);
    c.kinds = repeated({{"badb", 1},
                        {"bad_block_list", rest},
                        {"fshd", 1},
                        {"file_system_list", rest},
                        {"lseg", 1},
                        {"segment_list", rest},
                        {"lseg", 1},
                        {"segment_list", rest},
                        {"drive_init_list", u},
                        {"part", 1},
                        {"part_list", rest}});
    // The sectors below the first list block, and as many again as those past the first sectors.
    c.image_blocks = static_cast<std::size_t>(u - 1 + 6 * rest);
    return c;
}

// A BADB block at link 2 whose pairs say that the data of bad blocks in the partition lives
// in good blocks of the area: `good` (one pair, or the 70th of 70, which lies in the block's
// second sector when blocks are 1024 bytes).
guarded_case replacement(longword bytes, longword good, bool seventieth, bool for_linux) {
    const longword u = bytes / 512;
    guarded_case c;
    c.what = "replacement data at " + std::to_string(good) + " in blocks of " +
             std::to_string(bytes) + (seventieth ? ", the 70th pair" : "") +
             (for_linux ? ", of the RDSK block Linux picks" : "");
    c.lay_out = [=](const disk_image& disk) {
        rdsk_lists lists;
        lists.block_bytes = bytes;
        lists.bad_blocks = 2;
        lists.part = 3;
        put_rdsk(disk, lists, for_linux);
        disk_block badb = test::block_with_id(ID_BADB, 64);
        store_be32(badb, 4, 6 + 2 * (seventieth ? 70 : 1));
        store_be32(badb, 16, END_OF_CHAIN);
        disk_block second{};
        if (!seventieth) {
            store_be32(badb, 24, 2000 / u);
            store_be32(badb, 28, good);
        } else {
            for (std::size_t i = 0; i < 69; ++i) {
                const std::size_t at = 24 + 8 * i;
                if (at + 8 <= 512) {
                    store_be32(badb, at, 1);
                    store_be32(badb, at + 4, 0); // block 0: the RDSK block's
                } else {
                    store_be32(second, at - 512, 1);
                }
            }
            store_be32(second, 24 + 8 * 69 - 512, 2000 / u);
            store_be32(second, 24 + 8 * 69 + 4 - 512, good);
        }
        disk.put(2 * u, test::sealed(badb));
        disk.put(2 * u + 1, second);
        disk.put(3 * u,
                 test::part_block(END_OF_CHAIN, {1, 16, 1024 / (16 * u), 4096 / (16 * u) - 1}));
        for (std::uint64_t s = good * u; s < (good + 1) * u; ++s) {
            const auto bytes_there = test::pattern_bytes(512, static_cast<std::uint8_t>(s + 1));
            disk_block b{};
            std::copy(bytes_there.begin(), bytes_there.end(), b.begin());
            store_be32(b, 0, 0x12345678); // no structure's id: free by its id alone
            disk.put(static_cast<block_number>(s), b);
        }
    };
    c.first = good * u;
    c.last = (good + 1) * u - 1;
    c.kinds = repeated({{"bad_block_replacement", u}});
    c.image_blocks = static_cast<std::size_t>(good * u + u);
    return c;
}

// Every sector of a list block of the disk's block size and the replacement data that a
// bad-block list points at are left alone by an install (never written, never taken), shown
// as what they are by the map and left out of the room, for both readers' RDSK blocks.
TEST(ReaderPaths, AnInstallLeavesWholeListBlocksAndReplacementDataAlone) {
    std::vector<guarded_case> cases;
    for (const bool for_linux : {false, true}) {
        cases.push_back(whole_blocks(1024, for_linux));
        cases.push_back(whole_blocks(2048, for_linux));
        cases.push_back(replacement(512, 5, false, for_linux));
        cases.push_back(replacement(1024, 8, true, for_linux));
    }
    for (const guarded_case& c : cases) {
        SCOPED_TRACE(c.what);
        const disk_image disk(4096);
        c.lay_out(disk);
        std::vector<disk_block> before;
        for (std::uint64_t n = c.first; n <= c.last; ++n) {
            before.push_back(disk.get(static_cast<block_number>(n)));
        }
        const table_views views = views_of(disk);

        const nlohmann::json inspected = inspect_json(disk);
        EXPECT_EQ(map_kinds(inspected["map"]["runs"], c.first, c.last), c.kinds);
        // The room: the area's 1023 sectors above the RDSK block, less every one in use.
        std::uint64_t in_use = 0;
        for (const auto& run : inspected["map"]["runs"]) {
            const auto kind = run["kind"].get<std::string>();
            const auto first = std::max<std::uint64_t>(run["first"].get<std::uint64_t>(),
                                                       views.tool_rdsk.value() + 1);
            const auto last = run["last"].get<std::uint64_t>();
            if (kind != "free" && last >= first) {
                in_use += last - first + 1;
            }
        }
        EXPECT_EQ(inspected["room"]["blocks"], 1023 - views.tool_rdsk.value() - in_use);

        const auto image = test::pattern_bytes(c.image_blocks * 492, 7);
        const install_run r = install(disk, image);
        ASSERT_EQ(r.status, EXIT_INSTALLED) << r.err;
        for (std::uint64_t n = c.first; n <= c.last; ++n) {
            const auto number = static_cast<block_number>(n);
            EXPECT_FALSE(r.written.contains(number)) << "sector " << n << " written";
            EXPECT_EQ(disk.get(number), before[static_cast<std::size_t>(n - c.first)])
                << "sector " << n;
        }
        EXPECT_EQ(test::chain_payload(disk, views.tool_rdsk.value()), image);
        EXPECT_EQ(views_of(disk), views);
    }
}

// An old chain that runs into the second sector of a 1024-byte bad-block block, which holds
// a valid BOOT block: the erase stops there and leaves it whole; boot firmware goes on
// through it to sector 9, which the new chain takes, so the RDSK block names no chain while
// the chain is written.
TEST(ReaderPaths, AnOldChainIntoAListBlockStopsThereAndFirmwaresWayOnIsCleared) {
    const disk_image disk(4096);
    rdsk_lists lists;
    lists.bad_blocks = 1; // sectors 2 and 3
    lists.boot_chain = 40;
    put_rdsk(disk, lists, false, 63);
    // No pairs: nothing of the area is replacement data.
    disk_block badb = test::block_with_id(ID_BADB, 6);
    store_be32(badb, 16, END_OF_CHAIN);
    disk.put(2, test::sealed(badb));
    disk.put(3, test::boot_block(9, {0x33333333}));
    disk.put(40, test::boot_block(3, {0x40404040}));
    const disk_block sector_3 = disk.get(3);

    // Seven blocks: 1 and 4 to 9.
    const auto image = test::pattern_bytes(7 * 492, 5);
    {
        const device dev = disk.open();
        const auto rdb = search_rdb(dev).found;
        ASSERT_TRUE(rdb);
        const auto plan = plan_install(dev, *rdb, image.size());
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->old_chain.blocks, std::vector<block_number>{40});
        EXPECT_EQ(plan->old_chain.end, chain_end::on_list_path);
        EXPECT_EQ(plan->chain, (std::vector<block_number>{1, 4, 5, 6, 7, 8, 9}));
        EXPECT_TRUE(plan->clear_rdsk_first);
    }
    const install_run r = install(disk, image);
    ASSERT_EQ(r.status, EXIT_INSTALLED) << r.err;
    EXPECT_FALSE(r.written.contains(3));
    EXPECT_EQ(disk.get(3), sector_3);
    EXPECT_EQ(test::chain_payload(disk, 0), image);
}

// A bad-block block among the blocks the free-block search reads: the list's walk reads it,
// and nothing reads it again, the read-ahead of the search included. The drive-init list is
// walked after it, far away, so that the block is no longer at hand when the search begins.
TEST(ReaderPaths, AListBlockInTheSearchsWayIsReadOnce) {
    const disk_image disk(4096);
    rdsk_lists lists;
    lists.block_bytes = 512;
    lists.bad_blocks = 10;
    lists.drive_init = 300;
    put_rdsk(disk, lists, false, 63);
    disk.put(10, linked(ID_BADB, END_OF_CHAIN));
    disk.put(300, carrier(END_OF_CHAIN));
    const auto image = test::pattern_bytes(20 * 492, 5);
    const test::failing_reads counted(disk.path(), 10, 1000);
    const install_run r = install(disk, image);
    ASSERT_EQ(r.status, EXIT_INSTALLED) << r.err;
    EXPECT_EQ(counted.reads(), 1u);
    EXPECT_EQ(test::chain_payload(disk, 0), image);
}

TEST(ListRuns, BlocksOfTheDisksSizeAreWholeAndSharedListsAreWalkedOnce) {
    const disk_image disk(64);
    rdsk_lists lists; // blocks of 1024 bytes
    lists.bad_blocks = 6;
    lists.file_systems = 1;
    lists.drive_init = 7;
    put_rdsk(disk, lists, false, 63);
    // Three FSHD blocks, all naming the LSEG list 4 -> 5, which loops back to 4.
    disk.put(2, linked(ID_FSHD, 2, 72, 4));
    disk.put(4, linked(ID_FSHD, 3, 72, 4));
    disk.put(6, linked(ID_FSHD, END_OF_CHAIN, 72, 4));
    disk.put(8, linked(ID_LSEG, 5));
    disk.put(10, linked(ID_LSEG, 4));
    // One pair: the data of block 99 lives in block 10, sectors 20 and 21.
    disk_block badb = test::block_with_id(ID_BADB, 8);
    store_be32(badb, 16, END_OF_CHAIN);
    store_be32(badb, 24, 99);
    store_be32(badb, 28, 10);
    disk.put(12, test::sealed(badb));
    disk.put(14, carrier(8));
    disk.put(16, carrier(END_OF_CHAIN));
    const device dev = disk.open();
    const auto rdb = search_rdb(dev).found;
    ASSERT_TRUE(rdb);
    const std::vector<guarded_run> expected{{2, 6, list_kind::file_systems},
                                            {8, 4, list_kind::segments},
                                            {12, 2, list_kind::bad_blocks},
                                            {14, 4, list_kind::drive_init},
                                            {20, 2, list_kind::replacement}};
    EXPECT_EQ(list_runs(dev, partition_lists(dev, *rdb)), expected);
    const guarded_blocks guarded = guarded_blocks_of(dev, *rdb);
    EXPECT_EQ(guarded.on_path(21), list_kind::replacement);
    EXPECT_EQ(guarded.on_path(22), std::nullopt);
    EXPECT_EQ(guarded.on_path(1), std::nullopt);
    EXPECT_TRUE(guarded.contains(3));
}

TEST(ListRuns, ABadBlockBlocksPairsEndWithItAndEachListKindWalksASharedBlock) {
    struct shared_case {
        const char* what;
        std::function<void(const disk_image&)> lay_out;
        std::vector<guarded_run> expected;
        std::uint64_t unguarded;
    };
    const shared_case cases[] = {
        {"a BADB block of 512 bytes whose summed_longs (200) claims 97 pairs holds 61: the "
         "longwords of the sector after it are no pairs",
         [](const disk_image& disk) {
             rdsk_lists lists;
             lists.block_bytes = 512;
             lists.bad_blocks = 12;
             put_rdsk(disk, lists, false, 63);
             disk_block badb{};
             store_be32(badb, 0, ID_BADB);
             store_be32(badb, 4, 200);
             store_be32(badb, 16, END_OF_CHAIN);
             for (std::size_t pair = 0; pair < 61; ++pair) {
                 store_be32(badb, 24 + pair * 8, 99);
                 store_be32(badb, 28 + pair * 8, 20);
             }
             disk.put(12, test::sealed(badb));
             // Where the 62nd pair's good block would lie, one sector on.
             disk_block after{};
             store_be32(after, 4, 40);
             disk.put(13, after);
         },
         {{12, 1, list_kind::bad_blocks}, {20, 1, list_kind::replacement}},
         40},
        {"the bad-block list and the file-system list both name the FSHD block at 10: the "
         "file-system walk goes on to its LSEG list at 12",
         [](const disk_image& disk) {
             rdsk_lists lists;
             lists.block_bytes = 512;
             lists.bad_blocks = 10;
             lists.file_systems = 10;
             put_rdsk(disk, lists, false, 63);
             disk.put(10, linked(ID_FSHD, END_OF_CHAIN, 72, 12));
             disk.put(12, carrier(END_OF_CHAIN)); // no id: only the file-system list names it
         },
         {{10, 1, list_kind::bad_blocks}, {12, 1, list_kind::segments}},
         13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const disk_image disk(64);
        c.lay_out(disk);
        const device dev = disk.open();
        const auto rdb = search_rdb(dev).found;
        ASSERT_TRUE(rdb);
        EXPECT_EQ(list_runs(dev, partition_lists(dev, *rdb)), c.expected);
        EXPECT_EQ(guarded_blocks_of(dev, *rdb).on_path(c.unguarded), std::nullopt);
    }
    // The file-system list's LSEG block is left alone by an install that needs its room: 15
    // blocks from 1 take all but the lists' blocks up to 17.
    const disk_image disk(64);
    cases[1].lay_out(disk);
    const auto image = test::pattern_bytes(15 * BOOT_DATA_BYTES - 8, 71);
    const auto before = disk.get(12);
    EXPECT_EQ(install(disk, image).status, 0);
    EXPECT_TRUE(disk.get(12) == before) << "the LSEG block was written";
    EXPECT_TRUE(test::chain_payload(disk, 0) == image);
}

TEST(ListRuns, ABlockSizeOfNoWholeSectorsIsTakenBothWays) {
    const std::pair<longword, std::vector<list_units>> cases[] = {
        {512, {{1, 1}}},          {1024, {{2, 2}}},
        {1536, {{3, 3}}},         {0, {{0, 1}, {1, 1}}},
        {256, {{0, 1}, {1, 1}}},  {768, {{1, 2}, {2, 2}}},
        {3000, {{5, 6}, {6, 6}}}, {0xFFFFFFFF, {{0x7FFFFF, 0x800000}, {0x800000, 0x800000}}},
    };
    for (const auto& [bytes, ways] : cases) {
        EXPECT_EQ(units_of(bytes), ways) << bytes;
    }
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
