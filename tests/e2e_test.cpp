// SPDX-License-Identifier: GPL-2.0-or-later
// The real binary as users run it: as root, on /dev/sda, here a disk-image file or a loop
// device put in place inside a private mount namespace. The host's disks are never touched.
#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/environment.hpp"
#include "support/namespace_run.hpp"
#include "support/unwrapped.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace kestrovane {
namespace {

using test::boot_block;
using test::disk_image;
using test::process_result;
using test::run_with_private_dev;
using test::scratch_dir;
using test::typical_disk;

// Runs the built installer and inspector binaries against disk images made to appear as /dev/sda
// inside a private mount namespace, through run_with_private_dev. That call takes a setup shell
// text, a shell text that creates /dev/sda, the command, and, where given, a shell text that
// copies the device file out. Installs are compared with expected_after_install, which runs the
// library's run_installer on a copy. Refusals are held to status 255, exact messages and unchanged
// bytes. Other tests parse strace logs with device_accesses to bound the byte ranges touched. They
// also use a full tmpfs and loop devices to make writes and flushes fail, and parted-made tables
// to check that the chain and the partitions leave each other intact.
const std::string BINARY = KESTROVANE_INSTALL_BINARY;
const std::string INSPECT = KESTROVANE_INSPECT_BINARY;
// What a successful install prints on stdout: the erase step, then the write step, each ending
// with done.
constexpr const char* SUCCESS_OUTPUT = "kestrovane-install: Erasing old slb ... done!\n"
                                       "kestrovane-install: Writing new slb ... done!\n";

// What the library's own run makes of the same disk and image: the bytes the binary must
// leave, whatever device node it reached them through.
std::vector<std::uint8_t> expected_after_install(const disk_image& disk,
                                                 const std::filesystem::path& image) {
    // A copy with the same block count under its own name, so the disk under test is left as it
    // was.
    disk_image copy(disk.bytes().size() / BLOCK_SIZE, "expected.img");
    test::write_file(copy.path(), disk.bytes());
    std::ostringstream out;
    std::ostringstream err;
    // Arguments as the binary would get them: the program name, then the image path.
    const char* args[] = {"kestrovane-install", image.c_str()};
    // run_installer runs in this process, with the copy's path as the device.
    EXPECT_EQ(run_installer(args, copy.path().c_str(), out, err), 0) << err.str();
    return copy.bytes();
}

class EndToEnd : public ::testing::Test {
protected:
    // Every test here needs a private namespace and is skipped without one.
    void SetUp() override { REQUIRE_ENVIRONMENT(test::namespace_unavailable()); }
    scratch_dir dir;
};

TEST_F(EndToEnd, InstallsOnADiskImageFileBoundAsDevSda) {
    disk_image disk(80);
    typical_disk(disk);
    const auto image = test::pattern_bytes(1000, 11);
    test::write_file(dir / "slb", image);
    const auto expected = expected_after_install(disk, dir / "slb");

    // The binary reaches the image only as /dev/sda; the file's bytes must then equal those of the
    // in-process run.
    const process_result r =
        run_with_private_dev("", test::sda_bound_to(disk.path()), {BINARY, (dir / "slb").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, SUCCESS_OUTPUT);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(disk.bytes(), expected);
    EXPECT_EQ(test::chain_payload(disk, 0), image);
}

TEST_F(EndToEnd, InstallsOnALoopBlockDeviceAsDevSda) {
    disk_image disk(2048);
    typical_disk(disk);
    const auto image = test::pattern_bytes(20000, 12);
    // boot_chain 1: this install starts from an RDSK block that already names block 1 as its
    // chain.
    disk.put(0, test::rdsk_block(0, 2047, 1));
    test::write_file(dir / "slb", image);
    const auto expected = expected_after_install(disk, dir / "slb");

    process_result r;
    {
        // The loop device exists only around the run, so it is gone before the image is read back.
        const test::loop_device loop(disk.path());
        r = run_with_private_dev("", test::sda_block_node(loop.number()),
                                 {BINARY, (dir / "slb").string()});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, SUCCESS_OUTPUT);
    EXPECT_EQ(disk.bytes(), expected);
    EXPECT_EQ(test::chain_payload(disk, 0), image);
}

TEST_F(EndToEnd, ABlockDeviceOpenedAsTheInstallerOpensItReadsTheDiskNotTheKernelsCache) {
    // Another holder keeps the loop device open, its block 0 in the kernel's cache; then the
    // disk's block 0 changes beneath that cache (as it does the other way round when Linux's
    // partition scan zeroes a longword of the cached copy only).
    disk_image disk(64);
    const disk_block was = test::rdsk_block(0, 63, END_OF_CHAIN);
    const disk_block is = test::rdsk_block(0, 63, 1);
    disk.put(0, was);
    const test::loop_device loop(disk.path());
    // A second opener reads block 0 through the loop device, so the kernel caches the old bytes.
    const unique_fd holder = open_file(loop.path().c_str(), O_RDONLY);
    ASSERT_GE(holder.get(), 0);
    disk_block cached{};
    ASSERT_EQ(::pread(holder.get(), cached.data(), BLOCK_SIZE, 0), ssize_t{BLOCK_SIZE});
    ASSERT_EQ(cached, was);
    {
        // The new block goes straight into the backing file, bypassing the loop device.
        const unique_fd backing = open_file(disk.path().c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(backing.get(), is.data(), BLOCK_SIZE, 0), ssize_t{BLOCK_SIZE});
        ASSERT_EQ(::fsync(backing.get()), 0);
    }
    // Reading through the holder must still show the old block; otherwise the cache hides nothing
    // and the test proves nothing.
    ASSERT_EQ(::pread(holder.get(), cached.data(), BLOCK_SIZE, 0), ssize_t{BLOCK_SIZE});
    ASSERT_EQ(cached, was) << "the cache did not keep the old block; nothing to test";

    const std::optional<device> dev = open_device(loop.path().c_str());
    ASSERT_TRUE(dev.has_value());
    disk_block read{};
    EXPECT_EQ(read_block(*dev, 0, read), read_status::valid);
    // boot_chain 1 exists only in the new block, so reading it shows the open went past the stale
    // cache.
    EXPECT_EQ(load_be32(read, rdsk_field::boot_chain), 1u) << "boot_chain as the cache held it";
    EXPECT_EQ(read, is);
}

TEST_F(EndToEnd, RefusalsNameDevSdaAndLeaveTheDiskAlone) {
    struct refusal_case {
        const char* what;
        // The shell text that creates /dev/sda; ":" does nothing, so no /dev/sda exists.
        std::string make_sda;
        std::vector<std::string> command;
        std::string err;
    };
    disk_image disk(80);
    typical_disk(disk);
    test::write_file(dir / "slb", test::pattern_bytes(1000));
    // 80 * 492 bytes need 80 blocks, the whole 80-block disk, leaving no room beside its RDSK
    // block.
    test::write_file(dir / "huge", test::pattern_bytes(80 * 492));
    // An all-zero image with no RDSK block anywhere.
    disk_image no_rdb(80, "blank.img");
    const refusal_case cases[] = {
        {"no argument",
         test::sda_bound_to(disk.path()),
         {BINARY},
         "kestrovane-install: Usage: " + BINARY + " /path/to/Kestrovane!\n"},
        {"no /dev/sda at all",
         ":",
         {BINARY, (dir / "slb").string()},
         "kestrovane-install: Cannot open /dev/sda!\n"},
        {"a read-only /dev/sda",
         test::sda_bound_to(disk.path(), true),
         {BINARY, (dir / "slb").string()},
         "kestrovane-install: Cannot open /dev/sda!\n"},
        {"a disk without an RDSK block",
         test::sda_bound_to(no_rdb.path()),
         {BINARY, (dir / "slb").string()},
         "kestrovane-install: Cannot find RDB!\n"},
        {"an image too large for the area",
         test::sda_bound_to(disk.path()),
         {BINARY, (dir / "huge").string()},
         "kestrovane-install: Not enough free blocks!\n"},
    };
    // One before image for all cases: no refusal may change the disk.
    const auto before = disk.bytes();
    for (const auto& c : cases) {
        const process_result r = run_with_private_dev("", c.make_sda, c.command);
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(disk.bytes(), before) << c.what;
        // The blank disk stays zero after every case, whichever disk the case used.
        EXPECT_EQ(no_rdb.bytes(), std::vector<std::uint8_t>(80 * BLOCK_SIZE, 0)) << c.what;
    }
}

// Shell text: mounts a 64 KiB tmpfs on `small`, puts a sparse copy of the disk there as
// sda.img and fills the rest, so that any block written into a hole of the copy has no room.
std::string disk_on_full_tmpfs(const disk_image& disk, const std::filesystem::path& small) {
    std::filesystem::create_directory(small);
    const std::string q = test::shell_quote(small.string());
    // dd always ends on a full tmpfs, so its status is dropped and test -s decides: setup fails
    // only if no filler was written at all.
    return "mount -t tmpfs -o size=64k kestrovane-small " + q + " && cp --sparse=always " +
           test::shell_quote(disk.path().string()) + " " + q +
           "/sda.img && { dd if=/dev/zero of=" + q + "/filler bs=4k 2>/dev/null; test -s " + q +
           "/filler; }";
}

TEST_F(EndToEnd, AFailedWriteStopsAtOnceAndTheRdskBlockNamesNoChain) {
    // Blocks 0 to 7 share the one page of the copy that exists, so the chain can be written
    // up to block 7 and block 8 has no room. The new chain reuses the old one's blocks, so
    // the RDSK block was cleared before any of them changed.
    disk_image disk(64);
    typical_disk(disk);
    const auto before = disk.bytes();
    test::write_file(dir / "slb", test::pattern_bytes(10 * 492, 13));
    const auto small = dir / "small";
    // The fourth shell text copies the device file out, because the tmpfs holding it is mounted
    // inside the namespace.
    const process_result r =
        run_with_private_dev(disk_on_full_tmpfs(disk, small), test::sda_bound_to(small / "sda.img"),
                             {BINARY, (dir / "slb").string()},
                             "cp " + test::shell_quote((small / "sda.img").string()) + " " +
                                 test::shell_quote((dir / "after.img").string()));
    EXPECT_EQ(r.status, 255);
    // The write step prints its line, but no done.
    EXPECT_EQ(r.out, "kestrovane-install: Erasing old slb ... done!\n"
                     "kestrovane-install: Writing new slb ...\n");
    EXPECT_EQ(r.err, "kestrovane-install: Cannot write block 8!\n");
    const auto after = test::read_file(dir / "after.img");
    ASSERT_EQ(after.size(), before.size());
    disk_block rdsk{};
    std::copy_n(after.begin(), BLOCK_SIZE, rdsk.begin());
    EXPECT_EQ(rdsk, test::rdsk_block(0, 63, END_OF_CHAIN))
        << "the RDSK block must name no chain, never one that was cut short";
    // Blocks below 8 may change; everything from byte 8 * 512 on must match the original.
    EXPECT_TRUE(
        std::equal(before.begin() + 8 * BLOCK_SIZE, before.end(), after.begin() + 8 * BLOCK_SIZE))
        << "nothing is written at or after the block that failed";
}

TEST_F(EndToEnd, AFlushThatFailsIsReported) {
    // A loop device over the copy takes the writes into its cache; they fail only when they
    // are pushed to the file, which the final sync does. Blocks 0 to 15 are taken, so the
    // chain starts in a page of its own: the loop driver passes a write that lands only in
    // part as a success, and one that shares a page run with the RDSK block would be cut
    // short silently instead of failing.
    disk_image disk(64);
    disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
    for (block_number n = 1; n < 16; ++n) {
        disk.put(n, test::block_with_id(ID_PART, 64));
    }
    test::write_file(dir / "slb", test::pattern_bytes(10 * 492, 14));
    const auto small = dir / "small";
    // The loop device is attached inside the namespace, so the trap detaches it on every path.
    const process_result r = run_with_private_dev(
        disk_on_full_tmpfs(disk, small) + " && loop=$(losetup --find --show " +
            test::shell_quote((small / "sda.img").string()) +
            ") && trap 'grep -q \"^kestrovane-dev /dev \" /proc/self/mounts && umount /dev;"
            " losetup --detach $loop' EXIT" +
            " && node=$(stat -c '%t %T' $loop)",
        "mknod /dev/sda b $((0x${node% *})) $((0x${node#* }))", {BINARY, (dir / "slb").string()},
        "cp " + test::shell_quote((small / "sda.img").string()) + " " +
            test::shell_quote((dir / "after.img").string()));
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    // The chain's flush failed, so the RDSK block was never pointed at it.
    EXPECT_EQ(r.out, "kestrovane-install: Erasing old slb ... done!\n"
                     "kestrovane-install: Writing new slb ...\n");
    // A failed flush names the device, not a block.
    EXPECT_EQ(r.err, "kestrovane-install: Cannot write /dev/sda!\n");
    const auto after = test::read_file(dir / "after.img");
    // Only block 0 is checked, and it must still name no chain.
    ASSERT_GE(after.size(), BLOCK_SIZE);
    disk_block rdsk{};
    std::copy_n(after.begin(), BLOCK_SIZE, rdsk.begin());
    EXPECT_EQ(rdsk, test::rdsk_block(0, 63, END_OF_CHAIN));
}

// Every pread64, pwrite64 and pwritev on /dev/sda that strace logged, as (offset, length)
// pairs. A line reads: pread64(3</dev/sda>, ""..., LENGTH, OFFSET) = RESULT, or for a
// gathered write pwritev(3</dev/sda>, [...], COUNT, OFFSET) = BYTES WRITTEN.
std::vector<std::pair<std::uint64_t, std::uint64_t>> device_accesses(const std::string& log) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> accesses;
    std::istringstream lines(log);
    for (std::string text; std::getline(lines, text);) {
        // pwritev's third argument counts buffers, not bytes, so its length is taken from the
        // result.
        const bool gathered = text.starts_with("pwritev(");
        const bool device_io =
            (text.starts_with("pread64(") || text.starts_with("pwrite64(") || gathered) &&
            text.find("</dev/sda>") != std::string::npos;
        // strace pads short calls before their result: "..., 0)    = 4096".
        const std::size_t equals = text.rfind(" = ");
        const std::size_t close = equals == std::string::npos ? equals : text.rfind(')', equals);
        // Lines for other calls or other files, and lines without a result after a closing
        // parenthesis, are skipped.
        if (!device_io || close == std::string::npos) {
            continue;
        }
        // The offset is the last argument and the length the one before it; "pread64(3</dev/sda>,
        // ""..., 4096, 0) = 4096" gives (0, 4096).
        const std::size_t offset_at = text.rfind(", ", close);
        const std::size_t length_at = text.rfind(", ", offset_at - 1);
        // std::stoull reads the leading digits and ignores whatever follows them on the line.
        const std::string length = gathered ? text.substr(equals + 3)
                                            : text.substr(length_at + 2, offset_at - length_at - 2);
        accesses.emplace_back(std::stoull(text.substr(offset_at + 2, close - offset_at - 2)),
                              std::stoull(length));
    }
    return accesses;
}

TEST_F(EndToEnd, ADeviceShorterThanItsAreaIsNeverReadOrWrittenPastItsEnd) {
    REQUIRE_ENVIRONMENT(test::run_process({"strace", "-V"}).status == 0
                            ? std::nullopt
                            : std::optional<std::string>("strace is not installed"));
    // The RDSK block claims blocks 0 to 1000; the device has 40.
    disk_image disk(40);
    typical_disk(disk);
    disk.put(0, test::rdsk_block(0, 1000, 1));
    const auto device_bytes = 40 * BLOCK_SIZE;
    struct shorter_case {
        const char* what;
        std::size_t image_bytes;
        int status;
        std::string err;
    };
    // 50 * 492 bytes need 50 blocks, more than the device's 40; 30 * 492 bytes need 30, which fit.
    const shorter_case cases[] = {
        {"a chain that would run past the end", 50 * 492, 255,
         "kestrovane-install: Not enough free blocks!\n"},
        {"a chain that fits before the end", 30 * 492, 0, ""},
    };
    for (const auto& c : cases) {
        const auto before = disk.bytes();
        const auto image = test::pattern_bytes(c.image_bytes, 17);
        test::write_file(dir / "slb", image);
        const auto log = dir / "strace.log";
        const process_result r = run_with_private_dev(
            "", test::sda_bound_to(disk.path()),
            // Under strace a sanitizer build's leak check cannot run, so it is turned off.
            {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-y", "-s", "0", "-e",
             "trace=pread64,pwrite64,pwritev", "-o", log.string(), BINARY, (dir / "slb").string()});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << "\n" << r.err;
        // An unchanged file size shows that no write went past the image's end.
        EXPECT_EQ(std::filesystem::file_size(disk.path()), device_bytes) << c.what;
        const auto accesses = device_accesses([&] {
            const auto bytes = test::read_file(log);
            return std::string(bytes.begin(), bytes.end());
        }());
        EXPECT_FALSE(accesses.empty()) << c.what << ": strace saw no access to /dev/sda";
        for (const auto& [offset, length] : accesses) {
            // Each access must end within the device's 40 * 512 = 20480 bytes.
            EXPECT_LE(offset + length, device_bytes) << c.what << ": access at " << offset;
        }
        if (c.status == 0) {
            EXPECT_EQ(test::chain_payload(disk, 0), image) << c.what;
        } else {
            EXPECT_EQ(disk.bytes(), before) << c.what;
        }
    }
}

TEST_F(EndToEnd, AHopelessImageIsRefusedWithoutReadingTheArea) {
    REQUIRE_ENVIRONMENT(test::run_process({"strace", "-V"}).status == 0
                            ? std::nullopt
                            : std::optional<std::string>("strace is not installed"));
    // A sparse disk of 2,000,000 blocks whose RDSK block claims 2^32 blocks, and a sparse image
    // that would need more blocks than the whole device has.
    disk_image disk(2000000);
    disk.put(0, test::rdsk_block(0, 0xFFFFFFFF, END_OF_CHAIN));
    const auto image = dir / "huge.slb";
    { std::ofstream create(image); }
    // 2,000,000 * 492 bytes need 2,000,000 blocks, every block the device has, and block 0 already
    // holds the RDSK block.
    std::filesystem::resize_file(image, std::uint64_t{2000000} * 492);
    const auto log = dir / "strace.log";
    const process_result r = run_with_private_dev(
        "", test::sda_bound_to(disk.path()),
        {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-y", "-s", "0", "-e",
         "trace=pread64,read", "-o", log.string(), BINARY, image.string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrovane-install: Not enough free blocks!\n");
    std::uint64_t read = 0;
    for (const auto& [offset, length] : device_accesses([&] {
             const auto bytes = test::read_file(log);
             return std::string(bytes.begin(), bytes.end());
         }())) {
        read += length;
    }
    // 16 blocks is 8192 bytes, all of it left to the RDSK search.
    EXPECT_LE(read, 16 * BLOCK_SIZE) << "only the RDSK search reads the device";
}

TEST_F(EndToEnd, ADeviceTheInstallerCannotOpenIsRefusedAndPlanSaysSo) {
    // The inspector opens the device read-only, as it always does, and still tells that the
    // installer could not open it for writing.
    disk_image disk(64);
    typical_disk(disk);
    const auto before = disk.bytes();
    test::write_file(dir / "slb", test::pattern_bytes(1000));
    const std::string refusal = "kestrovane-install: Cannot open /dev/sda!";
    struct read_only_case {
        const char* what;
        std::string setup;
        std::string make_sda;
    };
    const read_only_case cases[] = {
        {"a read-only loop device",
         "loop=$(losetup --read-only --find --show " + test::shell_quote(disk.path().string()) +
             ") && trap 'grep -q \"^kestrovane-dev /dev \" /proc/self/mounts && umount /dev;"
             " losetup --detach $loop' EXIT && node=$(stat -c '%t %T' $loop)",
         "mknod /dev/sda b $((0x${node% *})) $((0x${node#* }))"},
        {"a read-only mount", "", test::sda_bound_to(disk.path(), true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const process_result r =
            run_with_private_dev(c.setup, c.make_sda, {BINARY, (dir / "slb").string()});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal + "\n");
        // --plan reports what the installer would do and exits 1 when it would refuse.
        const process_result plan =
            run_with_private_dev(c.setup, c.make_sda, {INSPECT, "--plan", (dir / "slb").string()});
        EXPECT_EQ(plan.status, 1) << plan.err;
        EXPECT_NE(plan.out.find("\nIt would       refuse: " + refusal + "\n"), std::string::npos)
            << plan.out;
        // A refusing plan has no "It would say" line.
        EXPECT_EQ(plan.out.find("It would say"), std::string::npos) << plan.out;
        const process_result json = run_with_private_dev(
            c.setup, c.make_sda, {INSPECT, "--json", "--plan", (dir / "slb").string()});
        EXPECT_EQ(json.status, 1) << json.err;
        EXPECT_NE(json.out.find("\"refusal\": \"" + refusal + "\""), std::string::npos) << json.out;
        EXPECT_EQ(disk.bytes(), before);
    }
}

TEST_F(EndToEnd, ABlockDeviceAsTheImageIsRefusedBeforeItIsRead) {
    disk_image disk(64);
    typical_disk(disk);
    const auto before = disk.bytes();
    disk_image image_disk(64, "image-disk.img");
    test::write_file(image_disk.path(), test::pattern_bytes(64 * BLOCK_SIZE));
    const test::loop_device loop(image_disk.path());
    // The loop device's major and minor numbers make /dev/slb a block-device node over the
    // patterned image.
    const dev_t number = loop.number();
    const process_result r = run_with_private_dev(
        "",
        test::sda_bound_to(disk.path()) + " && mknod /dev/slb b " + std::to_string(major(number)) +
            " " + std::to_string(minor(number)),
        {BINARY, "/dev/slb"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // Refused by type alone, with nothing on stdout and the disk untouched.
    EXPECT_EQ(r.err, "kestrovane-install: /dev/slb is not a regular file!\n");
    EXPECT_EQ(disk.bytes(), before);
}

TEST_F(EndToEnd, NoBlockOfAPartitionIsWrittenWhenTheAreaReachesIntoIt) {
    REQUIRE_ENVIRONMENT(test::parted_unavailable());
    // A partition from 2 MiB (block 4096) to 8 MiB, full of data, under an RDSK block whose
    // rdb_blocks_hi was raised to 8000: blocks 4096 to 8000 lie in both.
    const disk_image disk(32768, "parted.img");
    ASSERT_EQ(test::run_process({"parted", "-s", disk.path().string(), "mklabel", "amiga", "mkpart",
                                 "primary", "2MiB", "8MiB"})
                  .status,
              0);
    disk_block rdsk = disk.get(2);
    ASSERT_EQ(block_id(rdsk), ID_RDSK);
    store_be32(rdsk, rdsk_field::rdb_blocks_hi, 8000);
    disk.put(2, test::sealed(rdsk));
    // 12288 blocks fill the partition, from block 4096 to the image's end at block 16384 (8 MiB).
    const auto data = test::pattern_bytes(12288 * BLOCK_SIZE, 23);
    {
        std::fstream file(disk.path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(4096 * BLOCK_SIZE);
        file.write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
    }
    // Blocks 4096 to 16383: the whole partition as it stands on the disk.
    const auto partition = [&] {
        const auto bytes = disk.bytes();
        return std::vector<std::uint8_t>(bytes.begin() + 4096 * BLOCK_SIZE,
                                         bytes.begin() + 16384 * BLOCK_SIZE);
    };
    ASSERT_EQ(partition(), data);
    struct partition_case {
        std::size_t image_bytes;
        int status;
    };
    // 4,472 blocks do not fit below the partition; 3,049 do.
    for (const auto& c : {partition_case{2200000, 255}, partition_case{1500000, 0}}) {
        SCOPED_TRACE(c.image_bytes);
        // 2200000 / 492 rounds up to 4472 blocks and 1500000 / 492 to 3049.
        const auto image = test::pattern_bytes(c.image_bytes, 24);
        test::write_file(dir / "slb", image);
        const process_result r = run_with_private_dev("", test::sda_bound_to(disk.path()),
                                                      {BINARY, (dir / "slb").string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(partition() == data) << "a partition block changed";
        if (c.status == 0) {
            // The chain is read from parted's RDSK block at block 2.
            EXPECT_EQ(test::chain_payload(disk, 2), image);
        } else {
            EXPECT_EQ(r.err, "kestrovane-install: Not enough free blocks!\n");
        }
    }
    const process_result map = test::run_process({INSPECT, disk.path().string()});
    // 8000 − 4096 + 1 = 3905 blocks lie in both the area and the partition, and the inspector's
    // map must show them as partition data.
    EXPECT_NE(map.out.find("4096-8000        3905  partition data\n"), std::string::npos)
        << map.out;
}

TEST_F(EndToEnd, PartedStillReadsTheTableAndKeepsTheChainWhenItWritesIt) {
    REQUIRE_ENVIRONMENT(test::parted_unavailable());
    // One to three partitions of 3 MiB each, from 1 MiB up: 1–4, 4–7 and 7–10 MiB.
    for (int partitions = 1; partitions <= 3; ++partitions) {
        SCOPED_TRACE(std::to_string(partitions) + " partition(s)");
        const disk_image disk(32768, "parted.img"); // 16 MiB
        const auto parted = [&](std::vector<std::string> words) {
            words.insert(words.begin(), {"parted", "-s", disk.path().string()});
            return test::run_process(words);
        };
        std::vector<std::string> make{"mklabel", "amiga"};
        for (int p = 0; p < partitions; ++p) {
            const std::vector<std::string> part{"mkpart", "primary",
                                                std::to_string(1 + 3 * p) + "MiB",
                                                std::to_string(4 + 3 * p) + "MiB"};
            make.insert(make.end(), part.begin(), part.end());
        }
        ASSERT_EQ(parted(make).status, 0);
        const std::string table_before = parted({"unit", "s", "print"}).out;
        // 31000, 32000 or 33000 bytes, one image size for each partition count.
        const auto image =
            test::pattern_bytes(30000 + 1000 * static_cast<std::size_t>(partitions), 15);
        test::write_file(dir / "slb", image);

        const auto install = [&] {
            return run_with_private_dev("", test::sda_bound_to(disk.path()),
                                        {BINARY, (dir / "slb").string()});
        };
        // parted keeps its RDSK block at block 2 and reserves every block up to it.
        const auto payload = [&] {
            EXPECT_EQ(block_id(disk.get(2)), ID_RDSK);
            std::vector<block_number> blocks;
            // Reads at most 1 MiB of chain from block 2 and lists the blocks it passed through.
            auto bytes = test::chain_payload(disk, 2, 1u << 20, &blocks);
            EXPECT_FALSE(blocks.empty());
            for (const block_number n : blocks) {
                EXPECT_GT(n, 2u) << "the chain lies above parted's RDSK block";
            }
            return bytes;
        };
        // The rows of parted's table that list partitions, as their words: a number, then
        // start, end and size in sectors.
        const auto partition_lines = [](const std::string& table) {
            const auto is_number = [](const std::string& word, bool sectors) {
                // A sector value ends in "s", which the digit check leaves out.
                const std::size_t digits = word.size() - (sectors ? 1 : 0);
                return digits > 0 && (!sectors || word.back() == 's') &&
                       std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(digits),
                                   [](char c) { return c >= '0' && c <= '9'; });
            };
            std::vector<std::string> rows;
            std::istringstream lines(table);
            for (std::string line; std::getline(lines, line);) {
                std::istringstream words(line);
                std::vector<std::string> row{std::istream_iterator<std::string>(words), {}};
                // A partition row starts with four numbers: the partition number, then its start,
                // end and size in sectors.
                if (row.size() >= 4 && is_number(row[0], false) && is_number(row[1], true) &&
                    is_number(row[2], true) && is_number(row[3], true)) {
                    std::string joined;
                    for (const auto& word : row) {
                        joined += word + " ";
                    }
                    rows.push_back(joined);
                }
            }
            return rows;
        };
        // The filter must find exactly the partitions made, so later row comparisons are
        // meaningful.
        ASSERT_EQ(partition_lines(table_before).size(), static_cast<std::size_t>(partitions))
            << table_before;

        process_result r = install();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, SUCCESS_OUTPUT);
        EXPECT_EQ(payload(), image);
        // The install leaves parted's printed table exactly as it was.
        EXPECT_EQ(parted({"unit", "s", "print"}).out, table_before);

        // parted rewrites its whole table here; the chain must come through untouched.
        ASSERT_EQ(parted({"mkpart", "primary", "12MiB", "15MiB"}).status, 0);
        const auto table_after = parted({"unit", "s", "print"}).out;
        const auto rows_after = partition_lines(table_after);
        ASSERT_EQ(rows_after.size(), static_cast<std::size_t>(partitions + 1)) << table_after;
        // Every row but the new last one must equal the old table's rows.
        EXPECT_EQ(std::vector<std::string>(rows_after.begin(), rows_after.end() - 1),
                  partition_lines(table_before))
            << "the partitions that were there stay as they were";
        EXPECT_EQ(payload(), image);

        // A second install, over a chain that parted's rewrite has just left in place.
        r = install();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(payload(), image);
        EXPECT_EQ(parted({"unit", "s", "print"}).out, table_after);
    }
}

TEST_F(EndToEnd, InspectReadsDevSdaReadOnlyBeforeAndAfterAnInstall) {
    REQUIRE_ENVIRONMENT(test::parted_unavailable());
    const disk_image disk(32768, "parted.img"); // 16 MiB
    ASSERT_EQ(test::run_process({"parted", "-s", disk.path().string(), "mklabel", "amiga", "mkpart",
                                 "primary", "1MiB", "4MiB"})
                  .status,
              0);
    const auto image = dir / "slb";
    test::write_file(image, test::pattern_bytes(20001, 16));
    // A read-only bind: a device opened for writing would fail with EROFS.
    const auto inspect = [&](std::vector<std::string> args) {
        args.insert(args.begin(), INSPECT);
        return run_with_private_dev("", test::sda_bound_to(disk.path(), true), args);
    };

    const auto before = disk.bytes();
    process_result r = inspect({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The inspector names /dev/sda, its 32768 blocks, and parted's RDSK block at 2.
    EXPECT_NE(r.out.find("Device         /dev/sda, 32768 blocks of 512 bytes\n"
                         "RDSK block     2\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Boot chain: none\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("             2           1  RDSK\n"
                         "             3           1  PART\n"),
              std::string::npos)
        << r.out;
    // Before the install, --verify exits 1: there is no chain, and the 20001-byte image needs 41
    // blocks (40 * 492 = 19680 is too few).
    r = inspect({"--verify", image.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: the chain ends after 0 blocks; the image needs 41\n");
    EXPECT_EQ(disk.bytes(), before);

    r = run_with_private_dev("", test::sda_bound_to(disk.path()), {BINARY, image.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto installed = disk.bytes();

    r = inspect({});
    EXPECT_EQ(r.status, 0) << r.err;
    // For the 20001-byte image the test expects 5000 longwords and 20000 bytes in the chain.
    EXPECT_NE(r.out.find("Boot chain: 41 blocks, 5000 longwords, 20000 bytes; ends with "
                         "END_OF_CHAIN\n"),
              std::string::npos)
        << r.out;
    // The 41 chain blocks are 4 to 44, just above the PART block at 3.
    EXPECT_NE(r.out.find("          4-44          41  BOOT, in the chain\n"), std::string::npos)
        << r.out;
    r = inspect({"--verify", image.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: the boot chain holds the image exactly: 41 blocks, 5000 "
              "longwords\n");
    // Inspecting leaves the installed bytes unchanged.
    EXPECT_EQ(disk.bytes(), installed);
}

} // namespace
} // namespace kestrovane
