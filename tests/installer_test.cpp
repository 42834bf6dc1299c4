// SPDX-License-Identifier: GPL-2.0-or-later
// The installer's whole run on disk-image files: the typical run byte for byte, every refusal
// made before writing, and the messages and exit status of each.
#include "bootchain/boot_block.hpp"
#include "bootchain/write.hpp"
#include "disk/rigid_disk_block.hpp"
#include "prepare/prepare.hpp"
#include "support/disk_image.hpp"
#include "support/failing_reads.hpp"
#include "support/file_modes.hpp"
#include "tool/installer.hpp"
#include "words/refusal_words.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace kestrovane {
namespace {

using test::boot_block;
using test::disk_image;
using test::scratch_dir;

// Standard output of a successful run: the erase line comes before the write line. Refusals leave
// standard output empty unless a bad-checksum line was printed first.
constexpr const char* SUCCESS_OUTPUT = "kestrovane-install: Erasing old slb ... done!\n"
                                       "kestrovane-install: Writing new slb ... done!\n";

// The exit status and everything the installer wrote to standard output and standard error during
// one call.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

// Runs the installer in-process against the given device path. Both streams go to string buffers,
// so tests can compare the exact text.
run_result run(const std::vector<const char*>& args, const std::filesystem::path& device_path) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_installer(args, device_path.c_str(), out, err);
    return {status, out.str(), err.str()};
}

// The typical run: a 1,000-byte image over a three-block old chain, a partition block at 4.
TEST(Installer, TypicalRunLeavesExactlyTheExpectedDisk) {
    // The RDSK block gives an area of blocks 0 to 63 and puts the old chain's head at block 1. The
    // old chain runs 1 → 2 → 3 → end.
    disk_image disk(80);
    disk.put(0, test::rdsk_block(0, 63, 1));
    disk.put(1, boot_block(2, {0x11111111, 0x11111112}));
    disk.put(2, boot_block(3, {0x22222222}));
    disk.put(3, boot_block(END_OF_CHAIN, {0x33333333, 0x33333334, 0x33333335}));
    disk.put(4, test::block_with_id(ID_PART, 64));
    scratch_dir dir;
    // 1,000 bytes split as 492 + 492 + 16, so the new chain also takes three blocks. It reuses
    // blocks 1, 2 and 3, and the partition block at 4 stays as it was.
    const auto image = test::pattern_bytes(1000, 42);
    test::write_file(dir / "slb", image);

    const run_result r = run({"kestrovane-install", (dir / "slb").c_str()}, disk.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, SUCCESS_OUTPUT);
    EXPECT_EQ(r.err, "");

    // Built field by field: what each block of the disk must now hold.
    std::vector<std::uint8_t> expected(80 * BLOCK_SIZE, 0);
    // Copies a block into the expected image at that block's byte offset. Blocks never placed stay
    // all zero, as the 80-block image must.
    auto place = [&](block_number n, const disk_block& block) {
        std::copy(block.begin(), block.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(n * BLOCK_SIZE));
    };
    place(0, test::rdsk_block(0, 63, 1));
    const longword links[] = {2, 3, END_OF_CHAIN};
    // Each value is the number of longwords the block counts. A full block counts 512 / 4 = 128.
    // The last block counts 20 header bytes plus 16 data bytes, which is 36 / 4 = 9.
    const longword summed[] = {128, 128, 9};
    for (std::size_t i = 0; i < 3; ++i) {
        disk_block block{};
        // Header layout as the test builds it: the ID at offset 0, the count at 4, the next-block
        // link at 16 and payload from byte 20.
        store_be32(block, 0, ID_BOOT);
        store_be32(block, 4, summed[i]);
        store_be32(block, 16, links[i]);
        // Blocks 0 and 1 of the chain take 492 bytes each, starting at image offsets 0 and 492.
        // The last takes the remaining 1000 − 984 = 16.
        const std::size_t bytes = i < 2 ? 492 : 16;
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(i * 492), bytes,
                    block.begin() + 20);
        // test::sealed runs only after every field and the payload are in place.
        place(static_cast<block_number>(i + 1), test::sealed(block));
    }
    place(4, test::block_with_id(ID_PART, 64));
    const auto after = disk.bytes();
    ASSERT_EQ(after.size(), expected.size());
    // Compared one block at a time, so a mismatch reports which block differs rather than one huge
    // buffer.
    for (std::size_t n = 0; n < 80; ++n) {
        const auto from = static_cast<std::ptrdiff_t>(n * BLOCK_SIZE);
        EXPECT_TRUE(std::equal(after.begin() + from, after.begin() + from + BLOCK_SIZE,
                               expected.begin() + from))
            << "block " << n;
    }
    // Following the chain from the RDSK block at block 0 must give back the image byte for byte.
    EXPECT_EQ(test::chain_payload(disk, 0), image);
}

// Replaces each "DIR" in the text with the scratch folder's path.
std::string in_dir(std::string text, const scratch_dir& dir) {
    for (auto at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at)) {
        text.replace(at, 3, dir.path().string());
    }
    return text;
}

// A valid disk whose area is blocks 0 to 63 and whose old two-block chain is 1 → 2. Any refusal on
// it must come from the arguments or the image.
void standard_disk(const disk_image& disk) {
    disk.put(0, test::rdsk_block(0, 63, 1));
    disk.put(1, boot_block(2, {1}));
    disk.put(2, boot_block(END_OF_CHAIN, {2}));
}

// Reads of a block that fail from the given one on (1: every one), as a bad sector's do.
struct failing_read {
    block_number block;
    // Read count from which reads fail. For example, 2 lets the first read of the block succeed
    // and makes the second and later ones fail.
    unsigned from;
};

struct refusal_case {
    // Label added to every failed expectation so the case can be identified.
    const char* what;
    std::vector<std::string> args; // "DIR" stands for the scratch folder
    std::function<void(const disk_image&, const scratch_dir&)> setup;
    std::string out;
    // Expected standard error. "DIR" is replaced here as in the arguments.
    std::string err;
    std::optional<failing_read> failing = std::nullopt;
};

TEST(Installer, RefusalsPrintOneLineAndWriteNothing) {
    // Builds a setup that lays down the standard disk and an image of the given size at DIR/slb.
    const auto image_of = [](std::size_t bytes) {
        return [bytes](const disk_image& disk, const scratch_dir& dir) {
            standard_disk(disk);
            test::write_file(dir / "slb", test::pattern_bytes(bytes));
        };
    };
    // Arguments for a normal call: the program name and one image path inside the scratch folder.
    const auto install = [](const char* name) {
        return std::vector<std::string>{"kestrovane-install", std::string("DIR/") + name};
    };
    // The usage cases show that the message repeats the first argument as given. With no first
    // argument, or an empty one, it falls back to "kestrovane-install".
    const refusal_case cases[] = {
        {"no argument",
         {"./kinst"},
         image_of(1000),
         "",
         "kestrovane-install: Usage: ./kinst /path/to/Kestrovane!\n"},
        {"two arguments",
         {"kinst", "DIR/slb", "DIR/slb"},
         image_of(1000),
         "",
         "kestrovane-install: Usage: kinst /path/to/Kestrovane!\n"},
        {"no words at all",
         {},
         image_of(1000),
         "",
         "kestrovane-install: Usage: kestrovane-install /path/to/Kestrovane!\n"},
        {"an empty program name",
         {""},
         image_of(1000),
         "",
         "kestrovane-install: Usage: kestrovane-install /path/to/Kestrovane!\n"},
        {"no RDSK block, and no image either", install("missing"),
         [](const disk_image& disk, const scratch_dir&) {
             // The RDSK block sits at block 16, where it is not found. The refusal names the
             // missing RDB, not the missing image, so the disk is examined before the image path.
             disk.put(16, test::rdsk_block(0, 63, 1));
         },
         "", "kestrovane-install: Cannot find RDB!\n"},
        {"only an RDSK block with a bad sum", install("slb"),
         [](const disk_image& disk, const scratch_dir& dir) {
             disk_block bad = test::rdsk_block(0, 63, 1);
             // Flipping one bit breaks the checksum. The candidate is reported on standard output,
             // and the run still ends with the RDB refusal on standard error.
             bad[100] ^= 1;
             disk.put(0, bad);
             test::write_file(dir / "slb", test::pattern_bytes(1000));
         },
         "kestrovane-install: Bad checksum at block 0\n", "kestrovane-install: Cannot find RDB!\n"},
        {"a missing image", install("missing"),
         [](const disk_image& disk, const scratch_dir&) { standard_disk(disk); }, "",
         "kestrovane-install: Cannot stat DIR/missing!\n"},
        {"a socket", install("socket"),
         [](const disk_image& disk, const scratch_dir& dir) {
             standard_disk(disk);
             // Binding creates a socket file at the path, and it stays after the descriptor is
             // closed. The copy leaves room for the terminating zero that the zeroed address
             // already holds.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             (dir / "socket").string().copy(address.sun_path, sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         "", "kestrovane-install: DIR/socket is not a regular file!\n"},
        {"a FIFO, reached through a link", install("link"),
         [](const disk_image& disk, const scratch_dir& dir) {
             standard_disk(disk);
             // The symlink points at a FIFO. The refusal names the link as given, so the type
             // check is made on what the link reaches.
             ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
             std::filesystem::create_symlink(dir / "fifo", dir / "link");
         },
         "", "kestrovane-install: DIR/link is not a regular file!\n"},
        {"a character device",
         {"kestrovane-install", "/dev/zero"},
         image_of(1000),
         "",
         "kestrovane-install: /dev/zero is not a regular file!\n"},
        {"a directory", install("folder"),
         [](const disk_image& disk, const scratch_dir& dir) {
             standard_disk(disk);
             std::filesystem::create_directory(dir / "folder");
         },
         "", "kestrovane-install: DIR/folder is not a regular file!\n"},
        {"a /proc file, which says it is empty",
         {"kestrovane-install", "/proc/self/status"},
         image_of(1000),
         "",
         "kestrovane-install: /proc/self/status is not a regular file!\n"},
        {"a sysfs file, which says it holds a page",
         {"kestrovane-install", "/sys/kernel/uevent_seqnum"},
         image_of(1000),
         "",
         "kestrovane-install: /sys/kernel/uevent_seqnum is not a regular file!\n"},
        {"an image of three bytes", install("slb"), image_of(3), "",
         "kestrovane-install: DIR/slb is too small!\n"},
        {"an empty image", install("slb"), image_of(0), "",
         "kestrovane-install: DIR/slb is too small!\n"},
        {"a chain one block too long for the area", install("slb"), image_of(63 * 492 + 4), "",
         "kestrovane-install: Not enough free blocks!\n"},
        {"a partition that takes the area's top blocks up to its limit", install("slb"),
         [](const disk_image& disk, const scratch_dir& dir) {
             // Blocks 60-63, right below block 64, which lies on the disk past the area.
             disk.put(0, test::rdsk_with_partitions(512, 1));
             disk.put(1, test::part_block(END_OF_CHAIN, {1, 4, 15, 15}));
             // 59 × 492 bytes need 59 blocks. Block 0 holds the RDSK, block 1 the partition and
             // blocks 60 to 63 are taken, which leaves 2 to 59: only 58.
             test::write_file(dir / "slb", test::pattern_bytes(59 * 492));
         },
         "", "kestrovane-install: Not enough free blocks!\n"},
        {"an area whose bounds are reversed", install("slb"),
         [](const disk_image& disk, const scratch_dir& dir) {
             // The lower bound is above the upper, so the area is empty. Even a 4-byte image,
             // which passes the size check, finds no block.
             disk.put(0, test::rdsk_block(40, 39, END_OF_CHAIN));
             test::write_file(dir / "slb", test::pattern_bytes(4));
         },
         "", "kestrovane-install: Not enough free blocks!\n"},
        {"an area larger than the device", install("slb"),
         [](const disk_image& disk, const scratch_dir& dir) {
             disk.put(0, test::rdsk_block(0, 0xFFFFFFF0, END_OF_CHAIN));
             // 80 blocks of payload would need 80 free blocks, but the 80-block device has only 79
             // besides the RDSK block. Area bounds past the device's end give no extra room.
             test::write_file(dir / "slb", test::pattern_bytes(80 * 492));
         },
         "", "kestrovane-install: Not enough free blocks!\n"},
        {"a block of the old chain that can no longer be read when it is to be erased",
         install("slb"),
         [](const disk_image& disk, const scratch_dir& dir) {
             // The new chain takes blocks 1 to 3; the old one, at 40 and 41, is read by the
             // erase, then again to be erased.
             disk.put(0, test::rdsk_block(0, 63, 40));
             disk.put(40, boot_block(41, {1}));
             disk.put(41, boot_block(END_OF_CHAIN, {2}));
             test::write_file(dir / "slb", test::pattern_bytes(1000));
         },
         "", "kestrovane-install: Cannot read block 40!\n", failing_read{40, 2}},
    };
    // Each case gets a fresh disk and scratch folder. The snapshot is taken after setup, so the
    // check compares against what the case itself laid down.
    for (const auto& c : cases) {
        disk_image disk(80);
        scratch_dir dir;
        c.setup(disk, dir);
        const auto before = disk.bytes();
        // The strings are kept in this vector because args holds pointers into them. The vector
        // must outlive the call to run.
        std::vector<std::string> words;
        for (const auto& arg : c.args) {
            words.push_back(in_dir(arg, dir));
        }
        std::vector<const char*> args;
        for (const auto& word : words) {
            args.push_back(word.c_str());
        }
        // Read failures are armed only after the snapshot, so that taking it does not use up or
        // trip the counted reads.
        std::optional<test::failing_reads> failing;
        if (c.failing) {
            failing.emplace(disk.path(), c.failing->block, c.failing->from);
        }
        const run_result r = run(args, disk.path());
        if (failing) {
            // At least `from` reads of the block means the run actually reached the failing read.
            // Otherwise the refusal would prove nothing about it.
            EXPECT_GE(failing->reads(), c.failing->from) << c.what;
        }
        // Disarmed before the disk is read back, so the comparison reads the whole image.
        failing.reset();
        // 255 is the status of every refusal in these tests. 0 is success.
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, in_dir(c.err, dir)) << c.what;
        EXPECT_EQ(disk.bytes(), before) << c.what;
    }
}

TEST(Installer, AnImageThatCannotBeOpenedIsNamed) {
    disk_image disk(80);
    standard_disk(disk);
    scratch_dir dir;
    test::write_file(dir / "slb", test::pattern_bytes(1000));
    // Mode 0 lets the stat and regular-file checks pass and makes the open itself fail. The
    // message must then name the image.
    ASSERT_EQ(::chmod((dir / "slb").c_str(), 0), 0);
    const auto before = disk.bytes();
    run_result r{};
    {
        // The guard is held only for the run, within this scope.
        const test::file_modes_obeyed obeyed;
        r = run({"kestrovane-install", (dir / "slb").c_str()}, disk.path());
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrovane-install: Cannot open " + (dir / "slb").string() + "!\n");
    EXPECT_EQ(disk.bytes(), before);
}

TEST(Installer, AMissingDeviceIsNotCreated) {
    scratch_dir dir;
    test::write_file(dir / "slb", test::pattern_bytes(1000));
    const auto device_path = dir / "sda";
    // The device path does not exist. The installer must refuse on open and must leave no file
    // behind.
    const run_result r = run({"kestrovane-install", (dir / "slb").c_str()}, device_path);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrovane-install: Cannot open " + device_path.string() + "!\n");
    EXPECT_FALSE(std::filesystem::exists(device_path));
}

TEST(LayOutBootChain, TakesExactlyTheMeasuredBytesOfAFileThatEndsThere) {
    scratch_dir dir;
    struct size_case {
        std::size_t file_bytes;
        std::size_t measured;
        bool read;
    };
    // Measured short, the file would be installed cut off; measured long, it came up short.
    // A full last block drops the one to three bytes past the last longword, which must still
    // be there, and nothing after them.
    const size_case cases[] = {
        {1000, 1000, true}, {1000, 999, false}, {1000, 1001, false}, {987, 987, true},
        {987, 986, false},  {987, 988, false},  {984, 984, true},    {985, 984, false},
    };
    for (const auto& c : cases) {
        const auto bytes = test::pattern_bytes(static_cast<std::size_t>(c.file_bytes), 4);
        test::write_file(dir / "slb", bytes);
        const int fd = ::open((dir / "slb").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<block_number> chain;
        for (block_number n = 0; n < chain_blocks(c.measured); ++n) {
            // Block numbers 10, 12, 14 and so on are not consecutive. A correct next-link must
            // therefore come from the chain list, not from n + 1.
            chain.push_back(10 + 2 * n);
        }
        // Returns nothing when the file's actual length differs from the measured one, whether the
        // file holds more bytes or fewer.
        const auto laid_out = lay_out_boot_chain(fd, c.measured, chain);
        ::close(fd);
        ASSERT_EQ(laid_out.has_value(), c.read) << c.file_bytes << " measured " << c.measured;
        if (!laid_out) {
            continue;
        }
        // Each block as the one rule lays it out, linked to the next and sealed.
        for (std::size_t i = 0; i < chain.size(); ++i) {
            const std::size_t from = i * BOOT_DATA_BYTES;
            disk_block expected{};
            // The payload of each block is laid out by the same piece rule the installer uses. For
            // a 1000-byte file, piece 2 starts at 984 and takes min(492, 16) = 16 bytes. The test
            // therefore checks reading, linking and sealing, not the piece format.
            lay_out_boot_piece(
                std::span(bytes).subspan(
                    from, std::min<std::size_t>(BOOT_DATA_BYTES, bytes.size() - from)),
                c.measured, i, expected);
            store_be32(expected, boot_field::next,
                       i + 1 < chain.size() ? chain[i + 1] : END_OF_CHAIN);
            expected = test::sealed(expected);
            EXPECT_EQ(laid_out->blocks[i], expected) << c.file_bytes << ", block " << i;
        }
    }
}

TEST(Installer, ASymbolicLinkIsFollowedToTheImage) {
    disk_image disk(80);
    standard_disk(disk);
    scratch_dir dir;
    const auto image = test::pattern_bytes(1000, 3);
    test::write_file(dir / "real.slb", image);
    std::filesystem::create_symlink(dir / "real.slb", dir / "link.slb");
    const run_result r = run({"kestrovane-install", (dir / "link.slb").c_str()}, disk.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, SUCCESS_OUTPUT);
    // Through the link, all 1000 bytes reach the chain, which is the 250 longwords the message
    // names.
    EXPECT_EQ(test::chain_payload(disk, 0), image) << "all 250 longwords stored";
}

TEST(Installer, TheOldChainIsRoomForTheNewOneAndReinstallsAreStable) {
    // Blocks 1 to 4 are the whole area above the RDSK block, and the old chain fills it.
    disk_image disk(16);
    // On a 16-block disk the area is blocks 0 to 4. The old chain fills 1 to 4, so a 4-block image
    // fits only if the old chain's blocks count as free.
    disk.put(0, test::rdsk_block(0, 4, 1));
    for (block_number n = 1; n <= 4; ++n) {
        disk.put(n, boot_block(n == 4 ? END_OF_CHAIN : n + 1, {n}));
    }
    scratch_dir dir;
    const auto image = test::pattern_bytes(4 * 492, 5);
    test::write_file(dir / "slb", image);
    const run_result first = run({"kestrovane-install", (dir / "slb").c_str()}, disk.path());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(test::chain_payload(disk, 0), image);
    const auto installed = disk.bytes();

    // A second install of the same image over its own chain must leave the disk exactly as the
    // first run did.
    const run_result again = run({"kestrovane-install", (dir / "slb").c_str()}, disk.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, SUCCESS_OUTPUT);
    EXPECT_EQ(disk.bytes(), installed) << "the same image lands on the same bytes";
}

TEST(Installer, BadChecksumLinesPrecedeAnInstallThatSucceeds) {
    disk_image disk(80);
    disk_block bad = test::rdsk_block(0, 63, END_OF_CHAIN);
    // The corrupted RDSK block at 0 is reported and skipped. The intact one at block 1, with no
    // old chain, is the one used.
    bad[8] ^= 0x80;
    disk.put(0, bad);
    disk.put(1, test::rdsk_block(0, 63, END_OF_CHAIN));
    scratch_dir dir;
    // 600 bytes = 492 + 108, a two-block chain. It lands on blocks 2 and 3, the first free blocks
    // above the RDSK block actually used.
    const auto image = test::pattern_bytes(600, 8);
    test::write_file(dir / "slb", image);
    const run_result r = run({"kestrovane-install", (dir / "slb").c_str()}, disk.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("kestrovane-install: Bad checksum at block 0\n") + SUCCESS_OUTPUT);
    EXPECT_EQ(disk.get(0), bad) << "a damaged candidate is left as it was";
    EXPECT_EQ(load_be32(disk.get(1), rdsk_field::boot_chain), 2u) << "the chain starts above it";
    EXPECT_EQ(test::chain_payload(disk, 1), test::pattern_bytes(600, 8));
}

TEST(Installer, BlocksThatCannotBeReadAreNamedWhenTheChainDoesNotFit) {
    // The handle claims 64 blocks over a file of 10 and a half, so reads from block 10 on come
    // up short, as they do on a failing disk; the area reaches block 63.
    disk_image disk(10);
    disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
    // Growing the file to 10.5 blocks makes a read of block 10 return only 256 bytes. Reads of
    // blocks 11 and later return nothing.
    std::filesystem::resize_file(disk.path(), 10 * BLOCK_SIZE + 256);
    scratch_dir dir;
    struct unreadable_case {
        std::size_t image_bytes;
        std::string err;
    };
    // 12 × 492 bytes need 12 blocks, but only blocks 1 to 9 can be read. Block 10 is named, then
    // the chain is refused.
    const unreadable_case cases[] = {
        {9 * 492, ""}, // fits in blocks 1 to 9: the unreadable ones do not matter
        {12 * 492, "kestrovane-install: Cannot read block 10!\nkestrovane-install: Not enough free "
                   "blocks!\n"},
    };
    for (const auto& c : cases) {
        test::write_file(dir / "slb", test::pattern_bytes(c.image_bytes, 5));
        // The device is given 64 blocks regardless of the file's real length. This is why the test
        // calls prepare_install directly instead of run_installer.
        device failing{disk.open().fd, 64};
        std::ostringstream err;
        const preparation prepared = prepare_install(failing, (dir / "slb").c_str());
        if (!prepared.install) {
            // The refusal is formatted the way the installer formats it, so the expected text
            // matches a full run's standard error.
            put_refusal(err, INSTALLER_PREFIX, prepared.refused);
        }
        EXPECT_EQ(prepared.install.has_value(), c.err.empty()) << c.image_bytes;
        EXPECT_EQ(err.str(), c.err) << c.image_bytes;
    }
}

} // namespace
} // namespace kestrovane
