// The inspector on disk-image files: the map and chain listing of an installed disk, how it
// names each way a chain can end, the verdict of --verify on each way a chain can differ
// from the image, its command line, and that it never changes the disk.
#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "tool/inspect.hpp"
#include "tool/installer.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrovane {
namespace {

using test::boot_block;
using test::disk_image;
using test::scratch_dir;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

run_result inspect(const std::vector<std::string>& words) {
    std::vector<const char*> args{"kestrovane-inspect"};
    for (const auto& w : words) {
        args.push_back(w.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_inspect(args, out, err);
    return {status, out.str(), err.str()};
}

// 1,003 bytes: 250 whole longwords in three blocks of 123, 123 and 4, then three bytes more.
constexpr std::size_t IMAGE_BYTES = 1003;

// A disk after a real install over the typical old chain 1, 2, 3: the new chain takes the
// same blocks. Around it: a partition block, an FSHD block with a bad sum, a stale BOOT
// block, an erased one, an LSEG and a BADB block.
class Installed : public ::testing::Test {
public:
    // Also called again by table tests, to start each case from the freshly installed disk.
    void SetUp() override {
        disk.put(0, test::rdsk_block(0, 63, 1));
        disk.put(1, boot_block(2, {0x11111111}));
        disk.put(2, boot_block(3, {0x22222222}));
        disk.put(3, boot_block(END_OF_CHAIN, {0x33333333}));
        disk.put(4, test::block_with_id(ID_PART, 64));
        disk.put(6, test::with_bad_sum(test::block_with_id(ID_FSHD, 64)));
        disk.put(10, boot_block(END_OF_CHAIN, {0x44444444}));
        disk.put(11, test::block_with_id(END_OF_CHAIN, 9));
        disk.put(12, test::block_with_id(ID_LSEG, 128));
        disk.put(13, test::block_with_id(ID_BADB, 128));
        test::write_file(image, test::pattern_bytes(IMAGE_BYTES, 31));
        const char* args[] = {"kestrovane-install", image.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(run_installer(args, disk.path().c_str(), out, err), 0) << err.str();
    }

    // Changes block n in place; `reseal` gives it a fresh, valid sum afterwards.
    void change(block_number n, const std::function<void(disk_block&)>& edit, bool reseal = true) {
        disk_block block = disk.get(n);
        edit(block);
        disk.put(n, reseal ? test::sealed(block) : block);
    }

    run_result verify() { return inspect({"--verify", image.string(), disk.path().string()}); }
    run_result map() { return inspect({disk.path().string()}); }

    scratch_dir dir;
    disk_image disk{80};
    std::filesystem::path image = dir / "slb";
};

TEST_F(Installed, MapsTheAreaAndListsTheChain) {
    const run_result r = map();
    EXPECT_EQ(r.status, INSPECT_OK);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Device         " + disk.path().string() +
                         ", 80 blocks of 512 bytes\n"
                         "RDSK block     0\n"
                         "rdb_blocks_lo  0\n"
                         "rdb_blocks_hi  63\n"
                         "alloc_limit    63\n"
                         "boot_chain     1\n"
                         "\n"
                         "Boot chain: 3 blocks, 250 longwords, 1000 bytes; ends with END_OF_CHAIN\n"
                         "       block          next  summed_longs  sum\n"
                         "           1             2           128  valid\n"
                         "           2             3           128  valid\n"
                         "           3  END_OF_CHAIN             9  valid\n"
                         "\n"
                         "Map of blocks 0 to 63:\n"
                         "        blocks       count  kind\n"
                         "             0           1  RDSK\n"
                         "           1-3           3  BOOT, in the chain\n"
                         "             4           1  PART\n"
                         "             5           1  free\n"
                         "             6           1  FSHD, bad checksum\n"
                         "           7-9           3  free\n"
                         "            10           1  BOOT, not in the chain\n"
                         "            11           1  erased BOOT, free\n"
                         "            12           1  LSEG\n"
                         "            13           1  BADB\n"
                         "         14-63          50  free\n");
}

TEST_F(Installed, NamesEachWayTheChainCanEnd) {
    struct end_case {
        const char* what;
        std::function<void(Installed&)> damage;
        std::string summary;
        std::string extra_row; // the block the walk stopped at, when it is listed
    };
    const auto link = [](block_number to) {
        return [to](disk_block& b) { store_be32(b, boot_field::next, to); };
    };
    const end_case cases[] = {
        {"cut short", [&](Installed& t) { t.change(2, link(END_OF_CHAIN)); },
         "Boot chain: 2 blocks, 246 longwords, 984 bytes; ends with END_OF_CHAIN", ""},
        {"a bad sum", [](Installed& t) { t.disk.put(2, test::with_bad_sum(t.disk.get(2))); },
         "Boot chain: 1 block, 123 longwords, 492 bytes; ends at block 2, whose checksum is wrong",
         "           2             3           128  bad    (not part of the chain)\n"},
        {"another kind",
         [](Installed& t) {
             t.change(2, [](disk_block& b) { store_be32(b, block_header::id, ID_PART); });
         },
         "Boot chain: 1 block, 123 longwords, 492 bytes; ends at block 2, a PART block, not BOOT",
         "           2             3           128  valid  (not part of the chain)\n"},
        {"a cycle", [&](Installed& t) { t.change(2, link(1)); },
         "Boot chain: 2 blocks, 246 longwords, 984 bytes; ends at a link back to block 1, a cycle",
         ""},
        {"a link above the area", [](Installed& t) { t.disk.put(0, test::rdsk_block(0, 2, 1)); },
         "Boot chain: 2 blocks, 246 longwords, 984 bytes; ends at a link to block 3, above "
         "rdb_blocks_hi",
         ""},
        {"a link past the device",
         [&](Installed& t) {
             t.disk.put(0, test::rdsk_block(0, 5000, 1));
             t.change(2, link(900));
         },
         "Boot chain: 2 blocks, 246 longwords, 984 bytes; ends at a link to block 900, past the "
         "end of the device",
         ""},
    };
    for (const auto& c : cases) {
        SetUp();
        c.damage(*this);
        const run_result r = map();
        EXPECT_EQ(r.status, INSPECT_OK) << c.what;
        EXPECT_NE(r.out.find(c.summary + "\n"), std::string::npos) << c.what << "\n" << r.out;
        if (!c.extra_row.empty()) {
            EXPECT_NE(r.out.find(c.extra_row), std::string::npos) << c.what << "\n" << r.out;
        }
    }
}

TEST_F(Installed, VerifyAcceptsTheInstalledImageOnly) {
    run_result r = verify();
    EXPECT_EQ(r.status, INSPECT_OK) << r.out << r.err;
    EXPECT_EQ(r.out, "kestrovane-inspect: the boot chain holds the image exactly: 3 blocks, 250 "
                     "longwords\n");
    EXPECT_EQ(r.err, "");

    // Another image of the same size differs from its first byte.
    const auto other = test::pattern_bytes(IMAGE_BYTES, 32);
    test::write_file(dir / "other", other);
    r = inspect({"--verify", (dir / "other").string(), disk.path().string()});
    EXPECT_EQ(r.status, INSPECT_DIFFERENT);
    EXPECT_EQ(r.out, "kestrovane-inspect: block 1 (piece 1 of 3): byte 20 is " +
                         std::to_string(test::pattern_bytes(IMAGE_BYTES, 31)[0]) + ", expected " +
                         std::to_string(other[0]) + " (byte 0 of the image)\n");
}

TEST_F(Installed, VerifyNamesTheFirstDifference) {
    struct difference_case {
        const char* what;
        std::function<void(Installed&)> damage;
        std::string line; // what the one line of output says after "kestrovane-inspect: "
    };
    const auto link = [](block_number to) {
        return [to](disk_block& b) { store_be32(b, boot_field::next, to); };
    };
    const auto flip = [](std::size_t at) { return [at](disk_block& b) { b[at] ^= 0x80; }; };
    const difference_case cases[] = {
        {"a data byte", [&](Installed& t) { t.change(2, flip(boot_field::data)); },
         "(byte 492 of the image)"},
        {"a trailing byte, outside the sum",
         [&](Installed& t) { t.change(3, flip(boot_field::data + 17), false); },
         "block 3 (piece 3 of 3): byte 37 is"},
        {"a byte after the image's end",
         [&](Installed& t) { t.change(3, flip(boot_field::data + 19)); },
         "(past the image's end, where the block holds zeros)"},
        {"summed_longs",
         [](Installed& t) {
             t.change(3, [](disk_block& b) { store_be32(b, block_header::summed_longs, 10); });
         },
         "block 3 (piece 3 of 3): summed_longs is 0x0000000A, expected 0x00000009"},
        {"host_id",
         [](Installed& t) {
             t.change(1, [](disk_block& b) { store_be32(b, block_header::host_id, 7); });
         },
         "block 1 (piece 1 of 3): host_id is 0x00000007, expected 0x00000000"},
        {"a bad sum", [](Installed& t) { t.disk.put(2, test::with_bad_sum(t.disk.get(2))); },
         "block 2 (piece 2 of 3): its checksum is wrong"},
        {"another kind",
         [](Installed& t) {
             t.change(2, [](disk_block& b) { store_be32(b, block_header::id, ID_PART); });
         },
         "block 2 (piece 2 of 3): is a PART block, not BOOT"},
        {"cut short", [&](Installed& t) { t.change(2, link(END_OF_CHAIN)); },
         "the chain ends after 2 blocks; the image needs 3"},
        {"no chain at all",
         [](Installed& t) { t.disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN)); },
         "the chain ends after 0 blocks; the image needs 3"},
        {"a chain that goes on", [&](Installed& t) { t.change(3, link(10)); },
         "the chain goes on to block 10 after the image's last piece; expected END_OF_CHAIN"},
        {"a cycle", [&](Installed& t) { t.change(2, link(1)); },
         "block 1 (piece 3 of 3): is already in the chain: a cycle"},
        {"a link above the area", [](Installed& t) { t.disk.put(0, test::rdsk_block(0, 2, 1)); },
         "block 3 (piece 3 of 3): lies above rdb_blocks_hi 2"},
        {"a link past the device",
         [&](Installed& t) {
             t.disk.put(0, test::rdsk_block(0, 5000, 1));
             t.change(2, link(900));
         },
         "block 900 (piece 3 of 3): lies past the end of the device"},
        {"no RDSK block", [](Installed& t) { t.disk.put(0, disk_block{}); },
         "no valid RDSK block among blocks 0 to 15 of "},
    };
    for (const auto& c : cases) {
        SetUp();
        c.damage(*this);
        const run_result r = verify();
        EXPECT_EQ(r.status, INSPECT_DIFFERENT) << c.what << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.rfind("kestrovane-inspect: ", 0), 0u) << c.what;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.what << "\n" << r.out;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST_F(Installed, NeverChangesTheDisk) {
    ASSERT_EQ(::chmod(disk.path().c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::stat(disk.path().c_str(), &before), 0);
    const auto bytes = disk.bytes();
    EXPECT_EQ(map().status, INSPECT_OK);
    EXPECT_EQ(verify().status, INSPECT_OK);
    EXPECT_EQ(inspect({"--verify", "/nonexistent", disk.path().string()}).status,
              INSPECT_CANNOT_RUN);
    struct stat after {};
    ASSERT_EQ(::stat(disk.path().c_str(), &after), 0);
    EXPECT_EQ(disk.bytes(), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(Inspect, MapsWhatItCanOfShortAndUnpartitionedDisks) {
    // The RDSK block claims 64 blocks; the device has 20.
    disk_image short_disk(20);
    short_disk.put(0, test::with_bad_sum(test::rdsk_block(0, 63, END_OF_CHAIN)));
    short_disk.put(1, test::rdsk_block(0, 63, END_OF_CHAIN));
    run_result r = inspect({short_disk.path().string()});
    EXPECT_EQ(r.status, INSPECT_OK);
    EXPECT_NE(r.out.find("Bad checksum   block 0 says RDSK but its checksum is wrong\n"
                         "RDSK block     1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Boot chain: none\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Map of blocks 0 to 19 (the device ends there; alloc_limit is 63):\n"
                         "        blocks       count  kind\n"
                         "             0           1  RDSK, bad checksum\n"
                         "             1           1  RDSK\n"
                         "          2-19          18  free\n"),
              std::string::npos)
        << r.out;

    disk_image blank(20);
    r = inspect({blank.path().string()});
    EXPECT_EQ(r.status, INSPECT_DIFFERENT);
    EXPECT_NE(r.out.find("RDSK block     none among blocks 0 to 15\n"), std::string::npos);
}

TEST(Inspect, CommandLine) {
    scratch_dir dir;
    disk_image disk(20);
    test::write_file(dir / "tiny", test::pattern_bytes(3));
    struct usage_case {
        std::vector<std::string> words;
        int status;
        std::string err_start;
    };
    const std::string d = disk.path().string();
    const usage_case cases[] = {
        {{"--verify"}, INSPECT_CANNOT_RUN, "kestrovane-inspect: --verify needs an image\nUsage:"},
        {{"--verify", "a", "b", "c"}, INSPECT_CANNOT_RUN, "kestrovane-inspect: too many arguments"},
        {{d, d}, INSPECT_CANNOT_RUN, "kestrovane-inspect: too many arguments"},
        {{"--frobnicate"}, INSPECT_CANNOT_RUN, "kestrovane-inspect: unknown option --frobnicate"},
        {{"--help", d}, INSPECT_CANNOT_RUN, "kestrovane-inspect: --help takes no arguments"},
        {{(dir / "missing").string()},
         INSPECT_CANNOT_RUN,
         "kestrovane-inspect: cannot open " + (dir / "missing").string() +
             ": No such file or directory\n"},
        {{"--verify", (dir / "missing").string(), d},
         INSPECT_CANNOT_RUN,
         "kestrovane-inspect: cannot open " + (dir / "missing").string() +
             ": No such file or directory\n"},
        {{"--verify", dir.path().string(), d},
         INSPECT_CANNOT_RUN,
         "kestrovane-inspect: cannot read " + dir.path().string() + "\n"},
        {{"--verify", (dir / "tiny").string(), d},
         INSPECT_CANNOT_RUN,
         "kestrovane-inspect: " + (dir / "tiny").string() + " is too small to install"},
    };
    for (const auto& c : cases) {
        const run_result r = inspect(c.words);
        EXPECT_EQ(r.status, c.status) << c.err_start;
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "") << c.err_start;
    }
    const run_result help = inspect({"--help"});
    EXPECT_EQ(help.status, INSPECT_OK);
    EXPECT_EQ(help.out.rfind("Usage: kestrovane-inspect [DEVICE]\n"
                             "       kestrovane-inspect --verify IMAGE [DEVICE]\n",
                             0),
              0u);
    EXPECT_EQ(help.err, "");
}

} // namespace
} // namespace kestrovane
