// SPDX-License-Identifier: GPL-2.0-or-later
// The inspector on disk-image files: the map and chain listing of an installed disk, how it
// names each way a chain can end, the verdict of --verify on each way a chain can differ
// from the image, its command line, and that it never changes the disk.
#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/unwrapped.hpp"
#include "tool/inspect.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// A JSON document with its keys in the order given: two compare equal when they hold the same
// keys in the same order with the same values, however they are laid out.
nlohmann::ordered_json parsed(const std::string& text) {
    return nlohmann::ordered_json::parse(text);
}

// Lines of the text that hold `part`.
std::size_t lines_with(const std::string& text, const std::string& part) {
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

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
        // Block 0 becomes the RDSK block; the listing shows it puts the area at blocks 0 to 63 and
        // starts the boot chain at block 1. Tests call SetUp again to reset the disk. It rewrites
        // blocks 0 to 4, 6 and 10 to 13 and the image file, then installs again. A case that
        // changes only those blocks therefore leaves nothing behind for the next case, but a
        // change to any other block would carry over.
        disk.put(0, test::rdsk_block(0, 63, 1));
        // The old chain runs 1 → 2 → 3 with one marker longword each. The install below writes the
        // new chain over these same blocks.
        disk.put(1, boot_block(2, {0x11111111}));
        disk.put(2, boot_block(3, {0x22222222}));
        disk.put(3, boot_block(END_OF_CHAIN, {0x33333333}));
        // These non-BOOT blocks inside the area are never room for a chain. The 63 blocks above
        // block 0, minus blocks 4, 6, 12 and 13, give the 59 blocks of the listing.
        disk.put(4, test::block_with_id(ID_PART, 64));
        disk.put(6, test::with_bad_sum(test::block_with_id(ID_FSHD, 64)));
        // A whole BOOT block that no chain reaches. The listing calls it stranded and counts it as
        // free room.
        disk.put(10, boot_block(END_OF_CHAIN, {0x44444444}));
        // Its id is END_OF_CHAIN. The map lists such a block as an erased BOOT block and counts it
        // as free.
        disk.put(11, test::block_with_id(END_OF_CHAIN, 9));
        disk.put(12, test::block_with_id(ID_LSEG, 128));
        disk.put(13, test::block_with_id(ID_BADB, 128));
        // The same arguments to pattern_bytes give the same bytes, so later tests rebuild the
        // installed image with (IMAGE_BYTES, 31) to predict what the chain holds.
        test::write_file(image, test::pattern_bytes(IMAGE_BYTES, 31));
        const char* args[] = {"kestrovane-install", image.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        // The installer gets the image path in its arguments and the device path apart from them.
        // Status 0 here is the installed state every Installed test starts from.
        ASSERT_EQ(run_installer(args, disk.path().c_str(), out, err), 0) << err.str();
    }

    // Changes block n in place; `reseal` gives it a fresh, valid sum afterwards.
    void change(block_number n, const std::function<void(disk_block&)>& edit, bool reseal = true) {
        // The block is read, edited as a copy and written back whole. With reseal the sum is made
        // valid again, so only the edited field differs. Without it, the sum is whatever the edit
        // left.
        disk_block block = disk.get(n);
        edit(block);
        disk.put(n, reseal ? test::sealed(block) : block);
    }

    // Both helpers read the live disk file. verify() checks it against the installed image in
    // `image`, and map() prints the plain listing.
    run_result verify() { return inspect({"--verify", image.string(), disk.path().string()}); }
    run_result map() { return inspect({disk.path().string()}); }

    // dir must stay declared before image, because image's initialiser uses dir and members are
    // initialised in declaration order.
    scratch_dir dir;
    // The device has 80 blocks, more than the 64-block area the RDSK block describes. The map
    // therefore stops at alloc_limit 63, not at the device's end.
    disk_image disk{80};
    std::filesystem::path image = dir / "slb";
};

TEST_F(Installed, MapsTheAreaAndListsTheChain) {
    const run_result r = map();
    EXPECT_EQ(r.status, INSPECT_OK);
    EXPECT_EQ(r.err, "");
    // The numbers follow from 1003 bytes. Those bytes hold 250 whole longwords, split 123 + 123 +
    // 4. Block 3's summed_longs is 9, which is its 4 data longwords plus the same 5 that make a
    // full block's 128 from 123. The chain's byte count is 1000 because only whole longwords are
    // counted. The room is 59 blocks × 492 bytes = 29028.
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
                         "         14-63          50  free\n"
                         "Stranded       BOOT blocks not in the chain were left by an "
                         "interrupted install\n"
                         "               or lie behind a damaged block of the chain; an "
                         "install takes them\n"
                         "               only when it needs the room\n"
                         "Room for an image of up to 29028 bytes\n"
                         "  (59 blocks, the old chain's and 1 stranded counted as free)\n");
}

TEST_F(Installed, NamesEachWayTheChainCanEnd) {
    // Each case gives how to damage the installed disk and the summary line the listing must then
    // hold. When the walk stopped on a block that is listed without being counted, the case also
    // gives that block's row.
    struct end_case {
        const char* what;
        std::function<void(Installed&)> damage;
        std::string summary;
        std::string extra_row; // the block the walk stopped at, when it is listed
    };
    // Builds an edit that points a BOOT block's next field at `to`. change() reseals the block, so
    // only the link differs.
    const auto link = [](block_number to) {
        return [to](disk_block& b) { store_be32(b, boot_field::next, to); };
    };
    // The counts follow where the walk stops. Stopping at block 2 leaves block 1 alone: 123
    // longwords, 492 bytes. Stopping after block 2 gives 246 longwords and 984 bytes.
    const end_case cases[] = {
        {"cut short", [&](Installed& t) { t.change(2, link(END_OF_CHAIN)); },
         "Boot chain: 2 blocks, 246 longwords, 984 bytes; ends with END_OF_CHAIN", ""},
        {"a bad sum", [](Installed& t) { t.disk.put(2, test::with_bad_sum(t.disk.get(2))); },
         "Boot chain: 1 block, 123 longwords, 492 bytes;\n"
         "            ends at block 2, whose checksum is wrong",
         "           2             3           128  bad    (not part of the chain)\n"},
        {"another kind",
         [](Installed& t) {
             // Block 2 is retyped as PART and resealed, so its row still says valid while it is
             // shown as not part of the chain.
             t.change(2, [](disk_block& b) { store_be32(b, block_header::id, ID_PART); });
         },
         "Boot chain: 1 block, 123 longwords, 492 bytes;\n"
         "            ends at block 2, a PART block, not BOOT",
         "           2             3           128  valid  (not part of the chain)\n"},
        {"an RDSK block",
         [](Installed& t) {
             // An RDSK id on a chain block gets its own wording, "an RDSK block", rather than the
             // generic kind name.
             t.change(2, [](disk_block& b) { store_be32(b, block_header::id, ID_RDSK); });
         },
         "Boot chain: 1 block, 123 longwords, 492 bytes;\n"
         "            ends at block 2, an RDSK block, not BOOT",
         "           2             3           128  valid  (not part of the chain)\n"},
        {"a cycle", [&](Installed& t) { t.change(2, link(1)); },
         "Boot chain: 2 blocks, 246 longwords, 984 bytes;\n"
         "            ends at a link back to block 1, a cycle",
         ""},
        {"a link above the area", [](Installed& t) { t.disk.put(0, test::rdsk_block(0, 2, 1)); },
         "Boot chain: 2 blocks, 246 longwords, 984 bytes;\n"
         "            ends at a link to block 3, above rdb_blocks_hi",
         ""},
        {"a link past the device",
         [&](Installed& t) {
             // Raising rdb_blocks_hi to 5000 keeps block 900 inside the area but past the 80-block
             // device. The summary must then name the device's end, not rdb_blocks_hi.
             t.disk.put(0, test::rdsk_block(0, 5000, 1));
             t.change(2, link(900));
         },
         "Boot chain: 2 blocks, 246 longwords, 984 bytes;\n"
         "            ends at a link to block 900, past the end of the device",
         ""},
    };
    for (const auto& c : cases) {
        // SetUp rebuilds the installed disk before each case, so no damage from an earlier case
        // remains.
        SetUp();
        c.damage(*this);
        const run_result r = map();
        EXPECT_EQ(r.status, INSPECT_OK) << c.what;
        // The summary is matched together with its newline, so a summary that goes on past the
        // expected words fails the case.
        EXPECT_NE(r.out.find(c.summary + "\n"), std::string::npos) << c.what << "\n" << r.out;
        // An empty extra_row means the block the walk stopped at gets no row of its own, and
        // nothing more is checked.
        if (!c.extra_row.empty()) {
            EXPECT_NE(r.out.find(c.extra_row), std::string::npos) << c.what << "\n" << r.out;
        }
    }
}

TEST_F(Installed, ABlockOfOver128SummedLongsCarriesOnly123Longwords) {
    // Block 2 ends the chain with summed_longs 200, sealed as the tool sums it (its first 128
    // longwords): it holds 123 longwords of image like any full block, and no more.
    change(2, [](disk_block& b) {
        // 200 is more than the 128 longwords a 512-byte block has. Even so, the walk takes only
        // 123 data longwords from the block, like any full block.
        store_be32(b, block_header::summed_longs, 200);
        store_be32(b, boot_field::next, END_OF_CHAIN);
    });
    const run_result listing = map();
    EXPECT_EQ(listing.status, INSPECT_OK) << listing.err;
    // Two blocks × 123 longwords give 246 longwords and 984 bytes. The row shows the stored
    // summed_longs of 200 as it stands.
    EXPECT_NE(listing.out.find("Boot chain: 2 blocks, 246 longwords, 984 bytes; ends with "
                               "END_OF_CHAIN\n"
                               "       block          next  summed_longs  sum\n"
                               "           1             2           128  valid\n"
                               "           2  END_OF_CHAIN           200  valid\n"),
              std::string::npos)
        << listing.out;

    const auto saved = dir / "saved.slb";
    // --save writes the bytes the chain holds. These are 123 longwords each from blocks 1 and 2,
    // and nothing past them.
    const run_result save = inspect({"--save", saved.string(), disk.path().string()});
    EXPECT_EQ(save.status, INSPECT_OK) << save.out << save.err;
    const auto installed = test::pattern_bytes(IMAGE_BYTES, 31);
    const auto kept = test::read_file(saved);
    // This size check comes first so that std::equal, which reads `installed` for as many bytes as
    // `kept` has, never runs past the 1003 bytes of `installed`.
    ASSERT_EQ(kept.size(), 984u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), installed.begin()))
        << "the saved bytes are the image's first 984";
}

TEST_F(Installed, SavesAChainOfOneOrThreeLongwords) {
    // A single BOOT block carrying a longword or three: the smallest images the installer
    // takes, saved whole.
    struct short_case {
        std::initializer_list<longword> longs;
        std::vector<std::uint8_t> bytes;
        std::string counts;
    };
    // Longwords are stored big-endian, so 0x01020304 is saved as the bytes 1, 2, 3, 4.
    const short_case cases[] = {
        {{0x01020304}, {1, 2, 3, 4}, "1 block, 1 longword, 4 bytes"},
        {{0x0A0B0C0D, 0x11121314, 0xF1F2F3F4},
         {10, 11, 12, 13, 0x11, 0x12, 0x13, 0x14, 0xF1, 0xF2, 0xF3, 0xF4},
         "1 block, 3 longwords, 12 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counts);
        // Block 1 is overwritten with a lone chain end. The RDSK block still points at block 1, so
        // the chain is this one block, whatever blocks 2 and 3 hold.
        disk.put(1, boot_block(END_OF_CHAIN, c.longs));
        const auto saved = dir / "saved.slb";
        // Removing the file first makes the existence check below prove that this run wrote it.
        std::filesystem::remove(saved);
        const run_result r = inspect({"--save", saved.string(), disk.path().string()});
        EXPECT_EQ(r.status, INSPECT_OK) << r.err;
        // test::unwrapped rejoins the message into one line, because where it breaks depends on
        // the length of the scratch path.
        EXPECT_EQ(test::unwrapped(r.out),
                  "kestrovane-inspect: saved the image the boot chain holds to " + saved.string() +
                      ": " + c.counts + "\n");
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(std::filesystem::exists(saved));
        EXPECT_EQ(test::read_file(saved), c.bytes);
    }
}

TEST_F(Installed, VerifyAcceptsTheInstalledImageOnly) {
    run_result r = verify();
    // The installed image must pass with INSPECT_OK and a one-line verdict that counts blocks and
    // longwords.
    EXPECT_EQ(r.status, INSPECT_OK) << r.out << r.err;
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: the boot chain holds the image exactly: 3 blocks, 250 "
              "longwords\n");
    EXPECT_EQ(r.err, "");

    // Another image of the same size differs from its first byte.
    const auto other = test::pattern_bytes(IMAGE_BYTES, 32);
    // The image made with seed 32 has the same size as the installed one. The expected message
    // shows the first difference at image byte 0, which lies at offset 20 of block 1, where the
    // data starts.
    test::write_file(dir / "other", other);
    r = inspect({"--verify", (dir / "other").string(), disk.path().string()});
    // A readable image that does not match gives INSPECT_DIFFERENT; INSPECT_CANNOT_RUN is kept for
    // a run that cannot be done at all.
    EXPECT_EQ(r.status, INSPECT_DIFFERENT);
    EXPECT_EQ(test::unwrapped(r.out), "kestrovane-inspect: block 1 (piece 1 of 3): byte 20 is " +
                                          std::to_string(test::pattern_bytes(IMAGE_BYTES, 31)[0]) +
                                          ", expected " + std::to_string(other[0]) +
                                          " (byte 0 of the image)\n");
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
    // Toggles the top bit of one byte, at an offset counted from the start of the block.
    const auto flip = [](std::size_t at) { return [at](disk_block& b) { b[at] ^= 0x80; }; };
    // The offsets are worked out from the image. The image's last 19 bytes (4 longwords and 3
    // bytes) lie in block 3 at data+0 to data+18. data+17 falls after the summed longwords, so it
    // is flipped without resealing and the sum stays valid. data+19 is past the image, where the
    // block must hold zeros. Block 2's first data byte is image byte 123 × 4 = 492.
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
             // Block 3 carries 4 data longwords, so the expected summed_longs is 9. The wrong
             // value and the expected one are both shown in hex.
             t.change(3, [](disk_block& b) { store_be32(b, block_header::summed_longs, 10); });
         },
         "block 3 (piece 3 of 3): summed_longs is 0x0000000A, expected 0x00000009"},
        {"host_id",
         [](Installed& t) {
             // An install writes host_id 0 into each block, so any other value is reported as a
             // difference.
             t.change(1, [](disk_block& b) { store_be32(b, block_header::host_id, 7); });
         },
         "block 1 (piece 1 of 3): host_id is 0x00000007, expected 0x00000000"},
        {"a bad sum", [](Installed& t) { t.disk.put(2, test::with_bad_sum(t.disk.get(2))); },
         "block 2 (piece 2 of 3): its checksum is wrong"},
        {"another kind",
         [](Installed& t) {
             // Retyping block 2 as PART is reported against piece 2, before the chain's length is
             // ever compared.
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
             // Here block 900 is inside the raised area but past the 80-block device, so the
             // finding names the device's end.
             t.disk.put(0, test::rdsk_block(0, 5000, 1));
             t.change(2, link(900));
         },
         "block 900 (piece 3 of 3): lies past the end of the device"},
        {"no RDSK block", [](Installed& t) { t.disk.put(0, disk_block{}); },
         "no valid RDSK block among blocks 0 to 15 of "},
    };
    for (const auto& c : cases) {
        // SetUp rebuilds the installed disk before each case, so exactly one difference is present
        // each time.
        SetUp();
        c.damage(*this);
        const run_result r = verify();
        EXPECT_EQ(r.status, INSPECT_DIFFERENT) << c.what << "\n" << r.out << r.err;
        // One finding, which goes on to further lines only when it would pass 80 columns.
        const std::string finding = test::unwrapped(r.out);
        // rfind with position 0 checks for a prefix: the finding must begin with the program's
        // name.
        EXPECT_EQ(finding.rfind("kestrovane-inspect: ", 0), 0u) << c.what;
        EXPECT_NE(finding.find(c.line), std::string::npos) << c.what << "\n" << r.out;
        // After unwrapping, exactly one newline means the run gave a single finding rather than a
        // list.
        EXPECT_EQ(std::count(finding.begin(), finding.end(), '\n'), 1) << c.what << "\n" << r.out;
        EXPECT_EQ(r.err, "") << c.what;
    }
}

TEST_F(Installed, NeverChangesTheDisk) {
    // The disk file is made read-only, yet mapping and verifying must still succeed on it.
    ASSERT_EQ(::chmod(disk.path().c_str(), 0444), 0);
    struct stat before {};
    ASSERT_EQ(::stat(disk.path().c_str(), &before), 0);
    // The bytes and modification time are taken before three runs and compared after them. One of
    // those runs stops early on a missing image.
    const auto bytes = disk.bytes();
    EXPECT_EQ(map().status, INSPECT_OK);
    EXPECT_EQ(verify().status, INSPECT_OK);
    EXPECT_EQ(inspect({"--verify", "/nonexistent", disk.path().string()}).status,
              INSPECT_CANNOT_RUN);
    struct stat after {};
    ASSERT_EQ(::stat(disk.path().c_str(), &after), 0);
    EXPECT_EQ(disk.bytes(), bytes);
    // The modification time is compared down to the nanosecond, so even a write that put back the
    // same bytes would show.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The map rows of a text: the last block of the last row under the map's heading, and
// whether a line that is no row followed them (the map had ended).
struct map_rows {
    // Stays empty when no map row has arrived yet.
    std::optional<std::uint64_t> last;
    bool ended = false;
};

map_rows rows_of(const std::string& text) {
    // The map's heading. The chain table's heading is different, so only the map is found.
    const std::string heading = "        blocks       count  kind\n";
    map_rows rows;
    const auto at = text.find(heading);
    if (at == std::string::npos) {
        return rows;
    }
    std::istringstream lines(text.substr(at + heading.size()));
    // Reading stops at the first line not indented two spaces, such as the "Stranded" or "Room"
    // line after the map. Rows start with right-aligned block numbers, so they always begin with
    // spaces.
    for (std::string line; !rows.ended && std::getline(lines, line);) {
        rows.ended = !line.starts_with("  ");
        if (!rows.ended) {
            std::istringstream words(line);
            std::string blocks;
            words >> blocks;
            const auto dash = blocks.find('-');
            // For example, the row "         14-63          50  free" has first word "14-63", so
            // last is 63. A one-block row "             0" gives 0.
            rows.last = std::stoull(dash == std::string::npos ? blocks : blocks.substr(dash + 1));
        }
    }
    return rows;
}

// An output buffer that keeps what had arrived at each flush; given a pipe's reading end, it
// closes that at the first flush that carries a row of the map, as a reader that leaves then.
class flush_record : public std::stringbuf {
public:
    // Each entry is the whole text written up to that flush, since str() returns everything the
    // buffer holds.
    std::vector<std::string> flushed;
    // A value of -1 means there is no pipe end to close.
    int reader = -1;

protected:
    // sync is called each time the ostream on this buffer is flushed, with str() holding all
    // output so far.
    int sync() override {
        flushed.push_back(str());
        // The reader is closed at most once. Setting it to -1 keeps later flushes from closing the
        // descriptor again.
        if (reader >= 0 && rows_of(str()).last) {
            ::close(reader);
            reader = -1;
        }
        return std::stringbuf::sync();
    }
};

// The last block of the last map row that had arrived at each flush made within the map.
std::vector<std::uint64_t> map_flushes(const std::vector<std::string>& flushed) {
    // A flush counts only if it holds at least one row and the map had not yet ended in it. The
    // final flush, with the finished map, is left out.
    std::vector<std::uint64_t> lasts;
    for (const std::string& text : flushed) {
        const map_rows rows = rows_of(text);
        if (rows.last && !rows.ended) {
            lasts.push_back(*rows.last);
        }
    }
    return lasts;
}

TEST(Inspect, TheMapIsFlushedAndItsReaderLookedForEveryThousandBlocks) {
    // Runs of one block each, free and stale BOOT blocks in turn, over 3,000 blocks: a run
    // closes at every block, so each flush shows exactly how far the map had got. The flush
    // as block 1000 is reached holds the runs up to 998; the run of 999 is still open then.
    disk_image disk(3000);
    // rdb_blocks_hi 2999 makes the whole device the area, and there is no chain.
    disk.put(0, test::rdsk_block(0, 2999, END_OF_CHAIN));
    // Odd blocks get stale BOOT blocks and even blocks stay free, so every run is one block long
    // and each flush shows exactly how far the map got.
    for (block_number n = 1; n < 3000; n += 2) {
        disk.put(n, boot_block(END_OF_CHAIN, {n}));
    }
    flush_record record;
    std::ostream out(&record);
    std::ostringstream err;
    const std::string path = disk.path().string();
    const char* args[] = {"kestrovane-inspect", path.c_str()};
    EXPECT_EQ(run_inspect(args, out, err), INSPECT_OK) << err.str();
    // Only two flushes fall within the map, at blocks 1000 and 2000, closing rows up to 998 and
    // 1998. None falls at 3000 because the map ends at block 2999.
    EXPECT_EQ(map_flushes(record.flushed), (std::vector<std::uint64_t>{998, 1998}));
    // The oracle itself: the whole map, once it has ended, is no flush within it.
    EXPECT_NE(record.str().find("          2999           1  BOOT"), std::string::npos)
        << record.str();
    EXPECT_EQ(rows_of(record.str()).last, 2999u);
    EXPECT_TRUE(rows_of(record.str()).ended);

    // The output's reader is looked for as often: on a pipe whose reader leaves at the map's
    // first flush, the map stops there, its last row the last one closed before block 1000.
    int ends[2];
    // The run writes to the pipe's writing end, and flush_record closes the reading end at the
    // first flush that carries a map row, as a reader would that leaves.
    ASSERT_EQ(::pipe(ends), 0);
    flush_record leaving;
    leaving.reader = ends[0];
    std::ostream cut(&leaving);
    inspect_settings settings;
    settings.output_fd = ends[1]; // closed by the run
    std::ostringstream cut_err;
    // The status is not checked; only where the map stopped matters here.
    run_inspect(args, cut, cut_err, settings);
    // A reader still open would mean no flush carried a row, and the check below would prove
    // nothing.
    EXPECT_EQ(leaving.reader, -1) << "the reader never left";
    // Nothing came after the reader left: the last row is still the one closed before block 1000.
    EXPECT_EQ(rows_of(leaving.str()).last, 998u) << leaving.str();
}

TEST(Inspect, MapsWhatItCanOfShortAndUnpartitionedDisks) {
    // The RDSK block claims 64 blocks; the device has 20.
    disk_image short_disk(20);
    // Block 0 looks like an RDSK block but its sum is wrong, so the search goes on and takes block
    // 1.
    short_disk.put(0, test::with_bad_sum(test::rdsk_block(0, 63, END_OF_CHAIN)));
    short_disk.put(1, test::rdsk_block(0, 63, END_OF_CHAIN));
    run_result r = inspect({short_disk.path().string()});
    EXPECT_EQ(r.status, INSPECT_OK);
    EXPECT_NE(r.out.find("Bad checksum   block 0 says RDSK but its checksum is wrong\n"
                         "RDSK block     1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Boot chain: none\n"), std::string::npos) << r.out;
    // The map is cut at the device's last block, 19, and the heading gives alloc_limit 63
    // alongside it.
    EXPECT_NE(r.out.find("Map of blocks 0 to 19 (the device ends there; alloc_limit is 63):\n"
                         "        blocks       count  kind\n"
                         "             0           1  RDSK, bad checksum\n"
                         "             1           1  RDSK\n"
                         "          2-19          18  free\n"),
              std::string::npos)
        << r.out;

    // The 20 blocks are left zeroed with no RDSK block. The run still reports, with
    // INSPECT_DIFFERENT rather than INSPECT_CANNOT_RUN.
    disk_image blank(20);
    r = inspect({blank.path().string()});
    EXPECT_EQ(r.status, INSPECT_DIFFERENT);
    EXPECT_NE(r.out.find("RDSK block     none among blocks 0 to 15\n"), std::string::npos);
}

TEST(Inspect, MapsPartitionDataByReaderAndTheRdskBlockInsideAPartition) {
    // Linux picks block 0 (a changed word at 0xdc, which it forgives): a partition at 50-59.
    // The tool uses block 1, inside its own list's partition at 0-9.
    disk_image disk(128);
    // Builds a sealed RDSK block for area 0 to 127 with no chain, whose PART list starts at
    // `list`.
    const auto listing = [](longword list) {
        disk_block rdsk = test::rdsk_block(0, 127, END_OF_CHAIN);
        store_be32(rdsk, rdsk_field::partition_list, list);
        return test::sealed(rdsk);
    };
    // Block 0's list starts at PART block 2, and block 1's at PART block 3.
    disk_block trashed = listing(2);
    // The word is stored after sealing, so block 0's sum no longer matches.
    store_be32(trashed, 0xdc, 0x57494E21);
    disk.put(0, trashed);
    disk.put(1, listing(3));
    // The expected map shows that these values give a partition at 50 to 59 for block 2 and at 0
    // to 9 for block 3.
    disk.put(2, test::part_block(END_OF_CHAIN, {1, 10, 5, 5}));
    disk.put(3, test::part_block(END_OF_CHAIN, {1, 10, 0, 0}));
    const std::string path = disk.path().string();
    const run_result text = inspect({path});
    EXPECT_EQ(text.status, INSPECT_OK);
    // Each partition's data is credited to the RDSK block whose list holds it. Block 1 lies inside
    // its own list's partition at 0 to 9, so it is shown as an RDSK block inside a partition.
    EXPECT_NE(
        text.out.find(
            "             0           1  partition data, of the PART list of RDSK 1\n"
            "             1           1  RDSK, inside a partition, of the PART list of RDSK 1\n"
            "           2-9           8  partition data, of the PART list of RDSK 1\n"
            "         10-49          40  free\n"
            "         50-59          10  partition data, of the PART list of RDSK 0\n"
            "        60-127          68  free\n"),
        std::string::npos)
        << text.out;
    // Blocks 2 to 127 lie above RDSK block 1, 126 in all. Removing the 8 partition blocks at 2 to
    // 9 and the 10 at 50 to 59 leaves 108.
    EXPECT_NE(text.out.find("Room for an image of up to " + std::to_string(108 * 492) + " bytes"),
              std::string::npos)
        << text.out;

    const run_result json_run = inspect({"--json", path});
    const auto json = nlohmann::json::parse(json_run.out);
    const auto& runs = json["map"]["runs"];
    // Six runs, in map order: index 1 is block 1, index 3 is the free run 10 to 49, which carries
    // no claimed_by_rdsk key, and index 4 is 50 to 59.
    ASSERT_EQ(runs.size(), 6u) << json_run.out;
    EXPECT_EQ(runs[1]["kind"], "rdsk_in_partition");
    EXPECT_EQ(runs[1]["claimed_by_rdsk"], nlohmann::json::array({1}));
    EXPECT_EQ(runs[4]["claimed_by_rdsk"], nlohmann::json::array({0}));
    EXPECT_FALSE(runs[3].contains("claimed_by_rdsk"));
    EXPECT_EQ(json["room"]["blocks"], 108);
}

TEST(Inspect, TextSaysWhatANewUserWouldAskAbout) {
    struct text_case {
        const char* what;
        std::function<void(const disk_image&)> lay_out;
        std::vector<std::string> lines; // each found in the text, whole
        std::vector<std::string> never; // none of them found
    };
    const std::string stranded_note = "Stranded       BOOT blocks not in the chain";
    const std::string below_note = "Below RDSK     BOOT blocks not in the chain at or below the "
                                   "RDSK block are never\n"
                                   "               taken nor erased: an install uses only blocks "
                                   "above the RDSK\n"
                                   "               block\n";
    // The case numbers work out as follows. An RDSK block at 0 leaves blocks 1 to 63, that is 63,
    // for an image. With rdb_blocks_hi below rdb_blocks_lo, alloc_limit drops to 0 and the map
    // covers block 0 alone. With the RDSK block at 2, blocks 3 to 63 leave 61, and the BOOT block
    // at 1 gets the "Below RDSK" note instead of the "Stranded" one.
    const text_case cases[] = {
        {"no chain, no stranded block: nothing else counted as free",
         [](const disk_image& d) { d.put(0, test::rdsk_block(0, 63, END_OF_CHAIN)); },
         {"\nRoom for an image of up to " + std::to_string(63 * 492) + " bytes (63 blocks)\n"},
         {"counted as free", stranded_note, below_note}},
        {"no chain, a stranded block",
         [](const disk_image& d) {
             d.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
             // Block 5 is a BOOT block no chain reaches, so it is stranded. The room stays at 63
             // blocks because block 5 was already among them.
             d.put(5, test::boot_block(END_OF_CHAIN, {1, 2}));
         },
         {"\nRoom for an image of up to " + std::to_string(63 * 492) +
          " bytes (63 blocks, 1 stranded counted as free)\n"},
         {"the old chain's", below_note}},
        {"rdb_blocks_hi below rdb_blocks_lo",
         [](const disk_image& d) { d.put(0, test::rdsk_block(10, 5, END_OF_CHAIN)); },
         {"\nalloc_limit    0: rdb_blocks_hi is below rdb_blocks_lo, so no block above the\n"
          "               RDSK block can be taken\n",
          "\nMap of blocks 0 to 0:\n",
          "\nRoom for no image: not one block would be free, even with the old chain erased.\n"},
         {}},
        {"a BOOT block below the RDSK block",
         [](const disk_image& d) {
             d.put(1, test::boot_block(END_OF_CHAIN, {1, 2}));
             // With the RDSK block at 2, alloc_limit 63 needs no note, so "alloc_limit    63:"
             // must not appear.
             d.put(2, test::rdsk_block(0, 63, END_OF_CHAIN));
         },
         {"\n             1           1  BOOT, not in the chain\n", below_note,
          "\nRoom for an image of up to " + std::to_string(61 * 492) + " bytes (61 blocks)\n"},
         {stranded_note, "\nalloc_limit    63:"}},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh 64-block disk, not the installed one.
        const disk_image disk(64);
        c.lay_out(disk);
        const run_result r = inspect({disk.path().string()});
        EXPECT_EQ(r.status, INSPECT_OK) << r.err;
        for (const std::string& line : c.lines) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        }
        for (const std::string& part : c.never) {
            EXPECT_EQ(r.out.find(part), std::string::npos) << part << "\n" << r.out;
        }
    }
}

// The text with each line that goes on a longer one (indented 12 columns or more under its
// label or its first words) joined to it again, for lines whose breaks depend on the scratch
// directory's name.
std::string unwrapped(const std::string& text) {
    // The text is copied character by character, replacing each break before a deeply indented
    // line with a single space.
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // At a newline, `word` is the index of the first non-space character after it. Anywhere
        // else it equals i, so the character is copied.
        const std::size_t word = text[i] == '\n' ? text.find_first_not_of(' ', i + 1) : i;
        // word - i - 1 counts the spaces after the newline, and only 12 or more join the lines.
        // For example, "a\n" followed by 15 spaces and "b" becomes "a b". A newline at the very
        // end stays, because the search finds nothing there. Map rows are indented 12 or more too,
        // so they would be joined as well.
        if (word != i && word != std::string::npos && word - i - 1 >= 12) {
            joined += ' ';
            // Setting i to word - 1 lets the loop's ++i resume at the word itself.
            i = word - 1;
        } else {
            joined += text[i];
        }
    }
    return joined;
}

TEST(Inspect, ShowsTheControlBytesOfANameEscaped) {
    // A name that would clear the terminal, end the line and ring the bell if printed raw.
    const disk_image disk(64, "disk\x1b[2J\n\a\x7f.img");
    disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
    const std::string dir = disk.path().parent_path().string();
    // Each control byte is shown as \x and two uppercase hex digits, while the rest of the path is
    // shown as it is.
    const std::string shown = dir + "/disk\\x1B[2J\\x0A\\x07\\x7F.img";
    run_result r = inspect({disk.path().string()});
    EXPECT_EQ(unwrapped(r.out).rfind("Device         " + shown + ", 64 blocks of 512 bytes\n", 0),
              0u)
        << r.out;
    // Appending "\r" names a file that does not exist, and it is shown as \x0D in the error.
    const auto missing = disk.path().string() + "\r";
    r = inspect({missing});
    // A device that cannot be opened gets the inspector's own "cannot open" wording.
    EXPECT_EQ(test::unwrapped(r.err), "kestrovane-inspect: cannot open " + shown +
                                          "\\x0D: No such file or "
                                          "directory\n");
    r = inspect({"--verify", missing, disk.path().string()});
    EXPECT_EQ(r.status, INSPECT_CANNOT_RUN);
    // An image that cannot be read gets the installer's wording, "Cannot stat ...!", with the name
    // escaped the same way.
    EXPECT_EQ(test::unwrapped(r.err), "kestrovane-inspect: Cannot stat " + shown + "\\x0D!\n");
    // --plan with a missing image escapes the name in both the plan line and the quoted refusal.
    r = inspect({"--plan", dir + "/none\x1b", disk.path().string()});
    EXPECT_NE(unwrapped(r.out).find("Plan           kestrovane-install " + dir + "/none\\x1B, on " +
                                    shown + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(unwrapped(r.out).find("It would       refuse: kestrovane-install: Cannot stat " +
                                    dir + "/none\\x1B!\n"),
              std::string::npos)
        << r.out;
}

TEST(Inspect, MapsAsFreeWhatAPartBlockOfNoValidSumDescribes) {
    // The PART block at 1 would claim blocks 10-19, but neither Linux's sum nor the tool's
    // takes it: no reader of the disk has a partition there.
    disk_image disk(64);
    // Block 0 is an RDSK block whose PART list, as the expected map shows, holds the block at 1.
    disk.put(0, test::rdsk_with_partitions(512, 1));
    // With the sum broken, neither Linux's sum nor the tool's accepts the PART block, so its
    // blocks 10 to 19 appear inside the free run 2 to 63.
    disk.put(1, test::with_bad_sum(test::part_block(END_OF_CHAIN, {1, 10, 1, 1})));
    const run_result r = inspect({disk.path().string()});
    EXPECT_EQ(r.status, INSPECT_OK) << r.err;
    // The 63 blocks above RDSK block 0, less the PART block at 1, leave 62.
    EXPECT_NE(r.out.find("             0           1  RDSK\n"
                         "             1           1  PART, bad checksum\n"
                         "          2-63          62  free\n"
                         "Room for an image of up to " +
                         std::to_string(62 * 492) + " bytes (62 blocks)\n"),
              std::string::npos)
        << r.out;
}

TEST(Inspect, CommandLine) {
    scratch_dir dir;
    disk_image disk(20);
    // Three bytes are less than one longword, which the installer refuses as too small.
    test::write_file(dir / "tiny", test::pattern_bytes(3));
    test::write_file(dir / "slb", test::pattern_bytes(600));
    struct usage_case {
        std::vector<std::string> words;
        std::string err_start;
    };
    const std::string d = disk.path().string();
    const std::string slb = (dir / "slb").string();
    // GNU-style usage errors end with this hint. Other refusals are checked only by how they
    // begin.
    const std::string try_help = "\nTry 'kestrovane-inspect --help' for more information.\n";
    const usage_case cases[] = {
        {{"--verify"}, "kestrovane-inspect: option '--verify' requires an argument" + try_help},
        {{"--verify", "a", "b", "c"}, "kestrovane-inspect: extra operand 'c'" + try_help},
        {{d, d}, "kestrovane-inspect: extra operand '" + d + "'" + try_help},
        {{"--frobnicate"}, "kestrovane-inspect: unrecognized option '--frobnicate'" + try_help},
        // glibc's wording names the whole word.
        {{d, "--frobnicate=1"},
         "kestrovane-inspect: unrecognized option '--frobnicate=1'" + try_help},
        {{"-x", d}, "kestrovane-inspect: invalid option -- 'x'" + try_help},
        {{"--json=yes", d}, "kestrovane-inspect: option '--json' doesn't allow an argument"},
        {{"--ver", d},
         "kestrovane-inspect: option '--ver' is ambiguous; possibilities: '--version' '--verify'"},
        {{"--verify", slb, "--verify", slb, d},
         "kestrovane-inspect: option '--verify' is given more than once"},
        {{"--json", "--verify", slb, d}, "kestrovane-inspect: --json shows the area; it cannot"},
        {{(dir / "missing").string()},
         "kestrovane-inspect: cannot open " + (dir / "missing").string() +
             ": No such file or directory\n"},
        // The image is refused as the installer refuses it, in its words.
        {{"--verify", (dir / "missing").string(), d},
         "kestrovane-inspect: Cannot stat " + (dir / "missing").string() + "!\n"},
        {{"--verify", dir.path().string(), d},
         "kestrovane-inspect: " + dir.path().string() + " is not a regular file!\n"},
        {{"--verify", (dir / "tiny").string(), d},
         "kestrovane-inspect: " + (dir / "tiny").string() + " is too small!\n"},
        {{"--save"}, "kestrovane-inspect: option '--save' requires an argument" + try_help},
        {{"--save", "a", "--save", "b", d},
         "kestrovane-inspect: option '--save' is given more than once"},
        {{"--save", "a", "--plan", slb, d},
         "kestrovane-inspect: --save cannot be combined with --json, --plan or --verify"},
        {{"--json", "--save", "a", d},
         "kestrovane-inspect: --save cannot be combined with --json, --plan or --verify"},
    };
    for (const auto& c : cases) {
        const run_result r = inspect(c.words);
        EXPECT_EQ(r.status, INSPECT_CANNOT_RUN) << c.err_start;
        // Only the start of the message is checked, so an err_start without the help hint still
        // matches its full message.
        EXPECT_EQ(test::unwrapped(r.err).rfind(c.err_start, 0), 0u) << r.err;
        // A refused command line writes nothing to standard output.
        EXPECT_EQ(r.out, "") << c.err_start;
    }
    // --help and --version print to standard output and end with 0, whatever follows them.
    for (const auto& words :
         {std::vector<std::string>{"--help"}, {"--help", d}, {d, "--he"}, {"-h"}, {d, "-h"}}) {
        // --help wins over everything else on the line, including a device given before it and the
        // abbreviation "--he".
        const run_result help = inspect(words);
        EXPECT_EQ(help.status, INSPECT_OK);
        EXPECT_EQ(help.out.rfind("Usage: kestrovane-inspect [--json] [DEVICE]\n"
                                 "       kestrovane-inspect [--json] --plan IMAGE [DEVICE]\n"
                                 "       kestrovane-inspect --verify IMAGE [DEVICE]\n"
                                 "       kestrovane-inspect --save FILE [DEVICE]\n",
                                 0),
                  0u)
            << help.out;
        EXPECT_EQ(help.err, "");
    }
    // It says what a careful user must know before pointing it at a disk: the streams rule and
    // the lock.
    const std::string help = inspect({"--help"}).out;
    // The help text is checked word for word, including where its lines break.
    EXPECT_NE(help.find("never written, not even through the\noutput: with standard output or "
                        "error on DEVICE"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("DEVICE is read under a shared\nlock, which waits up to 60 s"),
              std::string::npos)
        << help;
    // -V with a device prints the same as --version alone; the device is ignored.
    EXPECT_EQ(inspect({"-V", d}).out, inspect({"--version"}).out);
    const run_result version = inspect({"--version"});
    EXPECT_EQ(version.status, INSPECT_OK);
    EXPECT_EQ(version.out.rfind("kestrovane-inspect (kestrovane-install) ", 0), 0u) << version.out;
    // The version number is taken from after ") " to the end of the output.
    const std::string number = version.out.substr(version.out.find(") ") + 2);
    // The number must be three parts made only of digits and two dots, ending in a newline, such
    // as "1.2.3\n".
    EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << number;
    EXPECT_EQ(number.find_first_not_of("0123456789.\n"), std::string::npos) << number;
    EXPECT_EQ(number.back(), '\n');
    EXPECT_EQ(version.err, "");
}

TEST_F(Installed, OptionsFollowGnuConventions) {
    // The plain form's result is the baseline that every other spelling must match exactly.
    const run_result separate = verify();
    ASSERT_EQ(separate.status, INSPECT_OK) << separate.out << separate.err;
    // The image after "=", an unambiguous prefix, and the device before the option.
    for (const auto& words :
         {std::vector<std::string>{"--verify=" + image.string(), disk.path().string()},
          {"--verif", image.string(), disk.path().string()},
          {disk.path().string(), "--verify", image.string()},
          {"--verify", image.string(), "--", disk.path().string()}}) {
        const run_result r = inspect(words);
        EXPECT_EQ(r.status, separate.status) << words[0];
        EXPECT_EQ(r.out, separate.out) << words[0];
        EXPECT_EQ(r.err, "") << words[0];
    }
    // A long option given after the operand, as a prefix, gives the same output as its full form
    // given first.
    EXPECT_EQ(inspect({disk.path().string(), "--js"}).out,
              inspect({"--json", disk.path().string()}).out);

    // After "--" a word that looks like an option is a device.
    const auto dashed = dir / "-dashed.img";
    // The copy carries the installed chain, so verifying against it passes just as on the
    // original.
    std::filesystem::copy_file(disk.path(), dashed);
    const std::string name = dashed.filename().string();
    // Runs the inspector in the scratch directory, so the bare name refers to the copy. It then
    // goes back to the earlier working directory.
    const auto in_dir = [&](std::vector<std::string> words) {
        const auto here = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        const run_result r = inspect(words);
        std::filesystem::current_path(here);
        return r;
    };
    run_result r = in_dir({"--", name});
    EXPECT_EQ(r.status, INSPECT_OK) << r.err;
    EXPECT_EQ(r.out.rfind("Device         " + name + ", 80 blocks of 512 bytes\n", 0), 0u) << r.out;
    // Without "--", "-dashed.img" is read as short options, and the first, -d, is refused.
    r = in_dir({name});
    EXPECT_EQ(r.status, INSPECT_CANNOT_RUN);
    EXPECT_EQ(r.err.rfind("kestrovane-inspect: invalid option -- 'd'\n", 0), 0u) << r.err;
    r = in_dir({"--verify", image.string(), "--", name});
    EXPECT_EQ(r.status, INSPECT_OK) << r.out << r.err;
}

TEST(Inspect, RefusesADeviceThatIsNeitherAFileNorABlockDevice) {
    scratch_dir dir;
    // A FIFO that nothing writes to.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct refusal {
        std::string path;
        std::string why;
    };
    const refusal cases[] = {
        {dir.path().string(), "a directory"},
        // Opened plainly, a FIFO with no writer would block here for ever.
        {(dir / "fifo").string(), "a FIFO"},
        {"/dev/null", "a character device"},
    };
    for (const auto& c : cases) {
        // Each path is refused before anything is read from it, with the kind of file named.
        const run_result r = inspect({c.path});
        EXPECT_EQ(r.status, INSPECT_CANNOT_RUN) << c.path;
        EXPECT_EQ(test::unwrapped(r.err), "kestrovane-inspect: cannot open " + c.path + ": " +
                                              c.why + ", not a disk image file or block device\n");
        EXPECT_EQ(r.out, "");
        // A valid 600-byte image makes sure the refusal below comes from the device, not from the
        // image.
        test::write_file(dir / "slb", test::pattern_bytes(600));
        EXPECT_EQ(inspect({"--verify", (dir / "slb").string(), c.path}).status, INSPECT_CANNOT_RUN);
    }
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read_so_far() {
    // /proc/self/io lists one "key: value" pair per line, and rchar counts the bytes this process
    // has read.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    // Returns 0 when the file or its rchar line is missing; the caller's assertion catches that
    // case.
    return 0;
}

TEST_F(Installed, VerifyReadsNoMoreOfTheImageThanTheChainNeeds) {
    // A 1 GiB image, sparse, so zeros: it differs from the chain in its first byte, and on a
    // disk without a chain at all it needs no more than a glance either.
    const auto big = dir / "big";
    // An empty file resized to 1 GiB reads as zeros and takes no space.
    test::write_file(big, {});
    std::filesystem::resize_file(big, std::uint64_t{1} << 30);
    const std::uint64_t before = bytes_read_so_far();
    ASSERT_GT(before, 0u) << "no rchar in /proc/self/io";
    // 2^30 bytes are 268,435,456 longwords, which need 2,182,403 blocks of 123 longwords each, the
    // last one partly filled.
    run_result r = inspect({"--verify", big.string(), disk.path().string()});
    EXPECT_EQ(r.status, INSPECT_DIFFERENT) << r.err;
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: block 1 (piece 1 of 2182403): byte 20 is " +
                  std::to_string(test::pattern_bytes(IMAGE_BYTES, 31)[0]) +
                  ", expected 0 (byte 0 of the image)\n");
    // With no chain at all, the verdict needs only the image's size.
    disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
    r = inspect({"--verify", big.string(), disk.path().string()});
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: the chain ends after 0 blocks; the image needs 2182403\n");
    const std::uint64_t read = bytes_read_so_far() - before;
    // Both verdicts must come from under 1 MiB of reading, a small part of the 1 GiB image.
    EXPECT_LT(read, std::uint64_t{1} << 20) << read << " bytes read";
}

TEST_F(Installed, CountsOfOneAreSingular) {
    // A one-block device whose area is block 0 alone.
    disk_image one(1, "one.img");
    one.put(0, test::rdsk_block(0, 0, END_OF_CHAIN));
    run_result r = inspect({one.path().string()});
    EXPECT_EQ(r.out.rfind("Device         " + one.path().string() + ", 1 block of 512 bytes\n", 0),
              0u)
        << r.out;
    change(2, [](disk_block& b) { store_be32(b, boot_field::next, END_OF_CHAIN); });
    // With block 1 now ending the chain, verify sees one block where the image needs three.
    change(1, [](disk_block& b) { store_be32(b, boot_field::next, END_OF_CHAIN); });
    r = verify();
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: the chain ends after 1 block; the image needs 3\n");
    const auto four = dir / "four";
    // Four bytes make one longword, so the image fits in one block.
    test::write_file(four, test::pattern_bytes(4, 9));
    r = inspect({"--verify", four.string(), disk.path().string()});
    EXPECT_EQ(test::unwrapped(r.out).rfind("kestrovane-inspect: block 1 (piece 1 of 1): ", 0), 0u)
        << r.out;
    const char* args[] = {"kestrovane-install", four.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    // The four-byte image is installed over the chain just cut short.
    ASSERT_EQ(run_installer(args, disk.path().c_str(), out, err), 0) << err.str();
    r = inspect({"--verify", four.string(), disk.path().string()});
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: the boot chain holds the image exactly: 1 block, 1 "
              "longword\n");
    EXPECT_NE(map().out.find("Boot chain: 1 block, 1 longword, 4 bytes;"), std::string::npos);
}

TEST_F(Installed, VerifySaysWhichBytesOfAPartialLongwordTheChainHolds) {
    struct tail_case {
        std::size_t image_bytes;
        std::string verdict;
    };
    const tail_case cases[] = {
        // The last block has room: the two bytes past the last longword are stored and checked.
        {402, "the boot chain holds the image exactly: 1 block, 100 longwords"},
        // It is full: the three bytes past it are not stored, so "exactly" would be false.
        {495,
         "the boot chain holds 492 of the image's 495 bytes, as an install stores it: 1 block, "
         "123 longwords; the last 3 bytes, past the last whole longword, do not fit"},
        {493,
         "the boot chain holds 492 of the image's 493 bytes, as an install stores it: 1 block, "
         "123 longwords; the last byte, past the last whole longword, does not fit"},
    };
    for (const auto& c : cases) {
        // Each case installs over the previous one on the same disk.
        const auto bytes = test::pattern_bytes(c.image_bytes, 12);
        test::write_file(image, bytes);
        const char* args[] = {"kestrovane-install", image.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(run_installer(args, disk.path().c_str(), out, err), 0) << err.str();
        EXPECT_EQ(test::unwrapped(verify().out), "kestrovane-inspect: " + c.verdict + "\n");
        // An image that differs only in bytes the chain cannot hold gets the same verdict; one
        // that differs in a stored tail byte does not.
        auto other = bytes;
        // Flipping the image's last byte changes a stored byte only when the chain holds that
        // byte.
        other.back() ^= 0xFF;
        test::write_file(image, other);
        const run_result r = verify();
        // For 402 bytes, 100 longwords and 2 bytes fit in one block, so the flip is seen and
        // verify fails. For 493 and 495 bytes, the block is full at 123 longwords (492 bytes), the
        // last byte is never stored, and the verdict stays OK.
        EXPECT_EQ(r.status == INSPECT_OK, c.image_bytes > 492) << r.out;
    }
}

TEST_F(Installed, ListsEveryDamagedRdskCandidateAmongTheFirstSixteenBlocks) {
    // Before the RDSK block (the installer skips it) and after it (the installer never
    // looks): both are shown, up to the last block searched, 15. Block 16 is never searched,
    // so a damaged one there is no candidate.
    for (const block_number n : {5u, 15u, 16u}) {
        // Damaged RDSK copies go at 5, 15 and 16 of the installed disk.
        disk.put(n, test::with_bad_sum(test::rdsk_block(0, 63, 1)));
    }
    // The copy gets the same blocks, then a bad block 0 and a valid RDSK block at 7.
    disk_image moved(80, "moved.img");
    test::write_file(moved.path(), disk.bytes());
    moved.put(0, test::with_bad_sum(test::rdsk_block(0, 63, 1)));
    moved.put(7, test::rdsk_block(0, 63, 1));
    const run_result r = inspect({moved.path().string()});
    // Damaged candidates are listed both before and after the RDSK block found at 7, as far as
    // block 15.
    EXPECT_NE(r.out.find("Bad checksum   block 0 says RDSK but its checksum is wrong\n"
                         "Bad checksum   block 5 says RDSK but its checksum is wrong\n"
                         "Bad checksum   block 15 says RDSK but its checksum is wrong\n"
                         "RDSK block     7\n"),
              std::string::npos)
        << r.out;
    const std::string text = map().out;
    EXPECT_NE(text.find("Bad checksum   block 5 says RDSK but its checksum is wrong\n"
                        "Bad checksum   block 15 says RDSK but its checksum is wrong\n"
                        "RDSK block     0\n"),
              std::string::npos)
        << text;
    // Block 16 lies outside the search over blocks 0 to 15, so it is never named.
    EXPECT_EQ(text.find("block 16 says RDSK"), std::string::npos) << text;
    const std::string json = inspect({"--json", disk.path().string()}).out;
    EXPECT_EQ(parsed(json)["damaged_rdsk"], nlohmann::ordered_json({5, 15})) << json;
}

TEST_F(Installed, ShowsProgressWhenAskedOnlyOnTheErrorStreamAndWipesIt) {
    std::vector<const char*> args{"kestrovane-inspect", disk.path().c_str()};
    std::ostringstream out;
    std::ostringstream err;
    inspect_settings settings;
    settings.show_progress = true;
    // With a zero delay, progress is shown at the first chance.
    settings.progress_after = std::chrono::milliseconds(0);
    EXPECT_EQ(run_inspect(args, out, err, settings), INSPECT_OK);
    // Progress never reaches standard output, which matches the plain map exactly.
    EXPECT_EQ(out.str(), map().out);
    const std::string line = "kestrovane-inspect: mapping block 0 of 64 (0%)";
    // One report, then a carriage return, as many spaces as the report had and another carriage
    // return, which leaves the terminal line blank.
    EXPECT_EQ(err.str(), "\r" + line + "\r" + std::string(line.size(), ' ') + "\r");

    // Not before its time: a map this small is done long before a second has gone by.
    std::ostringstream quiet;
    // With a one-second delay, this small map ends before any report is due.
    settings.progress_after = std::chrono::milliseconds(1000);
    EXPECT_EQ(run_inspect(args, out, quiet, settings), INSPECT_OK);
    EXPECT_EQ(quiet.str(), "");
}

TEST_F(Installed, JsonHoldsTheAreaTheChainAndTheMap) {
    // The bad block 5 is listed under damaged_rdsk and as an rdsk run with checksum_valid false.
    disk.put(5, test::with_bad_sum(test::rdsk_block(0, 63, 1)));
    // Block 3 now links to the PART block at 4, so the chain ends "not_boot" with 3 blocks. The
    // room drops to 58 blocks, since block 5 no longer counts, and 58 × 492 = 28536.
    change(3, [](disk_block& b) { store_be32(b, boot_field::next, 4); });
    const run_result r = inspect({"--json", disk.path().string()});
    EXPECT_EQ(r.status, INSPECT_OK);
    EXPECT_EQ(r.err, "");
    // ordered_json compares key order as well, so the output must keep this order of keys.
    EXPECT_EQ(
        parsed(r.out),
        parsed(
            "{\n"
            "   \"device\": {\n"
            "      \"path\": \"" +
            disk.path().string() +
            "\",\n"
            "      \"block_size\": 512,\n"
            "      \"blocks\": 80\n"
            "   },\n"
            "   \"damaged_rdsk\": [5],\n"
            "   \"rdsk\": {\n"
            "      \"block\": 0,\n"
            "      \"rdb_blocks_lo\": 0,\n"
            "      \"rdb_blocks_hi\": 63,\n"
            "      \"alloc_limit\": 63,\n"
            "      \"boot_chain\": 1\n"
            "   },\n"
            "   \"chain\": {\n"
            "      \"blocks\": 3,\n"
            "      \"longwords\": 250,\n"
            "      \"bytes\": 1000,\n"
            "      \"end\": \"not_boot\",\n"
            "      \"end_link\": 4,\n"
            "      \"end_block\": {\"block\": 4, \"id\": \"PART\", \"next\": 0, "
            "\"summed_longs\": 64, \"checksum_valid\": true},\n"
            "      \"list\": [\n"
            "         {\"block\": 1, \"next\": 2, \"summed_longs\": 128, \"checksum_valid\": "
            "true},\n"
            "         {\"block\": 2, \"next\": 3, \"summed_longs\": 128, \"checksum_valid\": "
            "true},\n"
            "         {\"block\": 3, \"next\": 4, \"summed_longs\": 9, \"checksum_valid\": true}\n"
            "      ]\n"
            "   },\n"
            "   \"map\": {\n"
            "      \"first\": 0,\n"
            "      \"last\": 63,\n"
            "      \"device_ends_before_alloc_limit\": false,\n"
            "      \"runs\": [\n"
            "         {\"first\": 0, \"last\": 0, \"count\": 1, \"kind\": \"rdsk\", "
            "\"checksum_valid\": true},\n"
            "         {\"first\": 1, \"last\": 3, \"count\": 3, \"kind\": \"boot_in_chain\", "
            "\"checksum_valid\": true},\n"
            "         {\"first\": 4, \"last\": 4, \"count\": 1, \"kind\": \"part\", "
            "\"checksum_valid\": true},\n"
            "         {\"first\": 5, \"last\": 5, \"count\": 1, \"kind\": \"rdsk\", "
            "\"checksum_valid\": false},\n"
            "         {\"first\": 6, \"last\": 6, \"count\": 1, \"kind\": \"fshd\", "
            "\"checksum_valid\": false},\n"
            "         {\"first\": 7, \"last\": 9, \"count\": 3, \"kind\": \"free\", "
            "\"checksum_valid\": null},\n"
            "         {\"first\": 10, \"last\": 10, \"count\": 1, \"kind\": \"boot_not_in_chain\", "
            "\"checksum_valid\": true},\n"
            "         {\"first\": 11, \"last\": 11, \"count\": 1, \"kind\": \"erased_boot\", "
            "\"checksum_valid\": true},\n"
            "         {\"first\": 12, \"last\": 12, \"count\": 1, \"kind\": \"lseg\", "
            "\"checksum_valid\": true},\n"
            "         {\"first\": 13, \"last\": 13, \"count\": 1, \"kind\": \"badb\", "
            "\"checksum_valid\": true},\n"
            "         {\"first\": 14, \"last\": 63, \"count\": 50, \"kind\": \"free\", "
            "\"checksum_valid\": null}\n"
            "      ]\n"
            "   },\n"
            "   \"room\": {\"blocks\": 58, \"stranded_blocks\": 1, \"largest_image_bytes\": "
            "28536},\n"
            "   \"plan\": null\n"
            "}\n"))
        << r.out;
    // Each entry of the chain's list and of the map's runs on a line of its own.
    EXPECT_EQ(lines_with(r.out, "\"summed_longs\""), 4u) << r.out;
    // 4 lines hold summed_longs: end_block and the 3 entries of the list. 11 lines hold a kind,
    // one for each run.
    EXPECT_EQ(lines_with(r.out, "\"kind\""), 11u) << r.out;
}

TEST(Inspect, JsonWithoutAnRdskBlockKeepsEveryKey) {
    disk_image blank(20);
    const run_result r = inspect({"--json", blank.path().string()});
    // With no RDSK block the status is INSPECT_DIFFERENT, yet every top-level key is still
    // present, set to null or an empty list.
    EXPECT_EQ(r.status, INSPECT_DIFFERENT);
    EXPECT_EQ(parsed(r.out), parsed("{\n"
                                    "   \"device\": {\n"
                                    "      \"path\": \"" +
                                    blank.path().string() +
                                    "\",\n"
                                    "      \"block_size\": 512,\n"
                                    "      \"blocks\": 20\n"
                                    "   },\n"
                                    "   \"damaged_rdsk\": [],\n"
                                    "   \"rdsk\": null,\n"
                                    "   \"chain\": null,\n"
                                    "   \"map\": null,\n"
                                    "   \"room\": null,\n"
                                    "   \"plan\": null\n"
                                    "}\n"))
        << r.out;
}

} // namespace
} // namespace kestrovane
