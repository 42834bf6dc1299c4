// SPDX-License-Identifier: GPL-2.0-or-later
// Byte order, the sum rule and whole-block device access.
#include "disk/device.hpp"
#include "disk/disk_block.hpp"
#include "support/device_calls.hpp"
#include "support/disk_image.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrovane {
namespace {

using test::disk_image;

// Checks the block layer beneath the installer: big-endian field access, the sum rule, and the
// device handle that reads and writes whole 512-byte blocks of a disk image. The sum covers the
// first summed_longs longwords, clamped to 128, with longword 1 counted as the clamped count.
// set_checksum stores the value that brings this sum to zero. Device tests open disk_image files
// and compare read_block, write_blocks and read_block_id against the file's bytes. They use
// device_calls, dev.record and dev.window to see how reads are grouped into a read-ahead window
// and how writes are split, recorded and flushed. Tests that change process limits or close
// standard descriptors do so in a forked child, so the test process keeps its own.
TEST(ByteOrder, FieldsAreBigEndianWhateverTheHost) {
    disk_block block{};
    block[0] = 'R';
    block[1] = 'D';
    block[2] = 'S';
    block[3] = 'K';
    EXPECT_EQ(block_id(block), ID_RDSK);

    // Offset 508 is the block's last longword; the most significant byte lands first, on the
    // lowest address.
    store_be32(block, 508, 0x01020304);
    EXPECT_EQ(block[508], 0x01);
    EXPECT_EQ(block[509], 0x02);
    EXPECT_EQ(block[510], 0x03);
    EXPECT_EQ(block[511], 0x04);
    EXPECT_EQ(load_be32(block, 508), 0x01020304u);
}

TEST(SumRule, KnownVectors) {
    // BOOT, 6 summed longs, next END_OF_CHAIN, one data longword 1: the sum of the other
    // longwords is 0x424F4F5A, so the checksum is its negation.
    disk_block block{};
    store_be32(block, 0, ID_BOOT);
    store_be32(block, 4, 6);
    store_be32(block, 16, END_OF_CHAIN);
    store_be32(block, 20, 1);
    EXPECT_EQ(block_sum(block), 0x424F4F5Au);
    set_checksum(block);
    // 0xBDB0B0A6 is 2^32 minus 0x424F4F5A, so the stored field cancels the rest and the block sums
    // to zero.
    EXPECT_EQ(load_be32(block, 8), 0xBDB0B0A6u);
    EXPECT_EQ(block_sum(block), 0u);

    // set_checksum starts from whatever the field held.
    store_be32(block, 8, 0x12345678);
    set_checksum(block);
    // The same result after a stale field shows that the old checksum value does not enter the new
    // one.
    EXPECT_EQ(load_be32(block, 8), 0xBDB0B0A6u);
}

TEST(SumRule, CountEdgeCases) {
    struct sum_case {
        const char* what;
        longword summed_longs;
        longword expected_sum; // with longword 0 = 7 and every other longword 1
    };
    // Count 64, for example: longword 0 adds 7, longword 1 adds the count 64, and longwords 2 to
    // 63 add 62 ones. Counts above 128 are clamped, so 129 and 0xFFFFFFFF sum like 128.
    const sum_case cases[] = {
        {"zero count sums nothing", 0, 0},
        {"count 1 sums longword 0 only", 1, 7},
        {"count 2 adds the count itself", 2, 7 + 2},
        {"count 64 stops at longword 63", 64, 7 + 64 + 62},
        {"count 128 covers the block", 128, 7 + 128 + 126},
        {"count 129 is summed as 128", 129, 7 + 128 + 126},
        {"count 0xFFFFFFFF is summed as 128", 0xFFFFFFFF, 7 + 128 + 126},
    };
    for (const auto& c : cases) {
        disk_block block{};
        // Every longword, the checksum field included, starts as 1, so each summed longword after
        // the first two adds exactly one.
        for (std::size_t i = 0; i < LONGS_PER_BLOCK; ++i) {
            store_be32(block, i * 4, 1);
        }
        store_be32(block, 0, 7);
        store_be32(block, 4, c.summed_longs);
        EXPECT_EQ(block_sum(block), c.expected_sum) << c.what;
        // block_sum must not write its clamped count back into the block.
        EXPECT_EQ(load_be32(block, 4), c.summed_longs) << c.what << ": count must stay stored";
    }
}

TEST(SumRule, EveryCountSumsExactlyItsLongwords) {
    const auto pattern = test::pattern_bytes(BLOCK_SIZE, 9);
    // Counts 0 to 131 run three past the clamp at 128.
    for (longword count = 0; count <= 131; ++count) {
        disk_block block{};
        std::copy(pattern.begin(), pattern.end(), block.begin());
        store_be32(block, block_header::summed_longs, count);
        // Summed the slow way: longword by longword from the bytes, the count for longword 1.
        const longword clamped = std::min<longword>(count, LONGS_PER_BLOCK);
        longword expected = 0;
        for (std::size_t i = 0; i < clamped; ++i) {
            longword value = 0;
            for (std::size_t b = 0; b < 4; ++b) {
                value = value << 8 | block[i * 4 + b];
            }
            // For count 130, longword 1 adds 128, not the 130 stored there.
            expected += i == 1 ? clamped : value;
        }
        EXPECT_EQ(block_sum(block), expected) << "summed_longs " << count;
    }
}

TEST(SumRule, ChecksumCoversExactlyTheSummedLongwords) {
    disk_block zero{};
    // A count of 0 sums nothing, so the zero block meets the rule.
    EXPECT_EQ(block_sum(zero), 0u) << "an all-zero block is valid";

    const auto pattern = test::pattern_bytes(BLOCK_SIZE);
    disk_block block{};
    std::copy(pattern.begin(), pattern.end(), block.begin());
    // A count of 64 covers longwords 0 to 63, bytes 0 to 255; set_checksum then makes those sum to
    // zero.
    store_be32(block, block_header::summed_longs, 64);
    set_checksum(block);

    // Each case writes its changed block to block 2 and reads it back through the device, so
    // read_block's own check decides the status.
    disk_image disk(4);
    const device dev = disk.open();
    disk_block read{};
    struct change_case {
        const char* what;
        std::size_t offset;
        longword new_value;
        read_status expected;
    };
    // Changing a covered longword breaks the sum. Offset 256 lies just past the covered range.
    // Storing 0 in the count at offset 4 leaves nothing summed.
    const change_case cases[] = {
        {"unchanged", 0, load_be32(block, 0), read_status::valid},
        {"covered id", 0, 0x11111111, read_status::bad_checksum},
        {"covered host_id", 12, 1, read_status::bad_checksum},
        {"last covered longword", 63 * 4, load_be32(block, 63 * 4) + 1, read_status::bad_checksum},
        {"first longword beyond the sum", 64 * 4, 0xDEADBEEF, read_status::valid},
        {"summed_longs 0 makes any block valid", 4, 0, read_status::valid},
    };
    for (const auto& c : cases) {
        disk_block changed = block;
        store_be32(changed, c.offset, c.new_value);
        ASSERT_TRUE(write_block(dev, 2, changed)) << c.what;
        EXPECT_EQ(read_block(dev, 2, read), c.expected) << c.what;
        // Even a bad_checksum result hands back the block's bytes.
        EXPECT_EQ(read, changed) << c.what << ": the buffer holds the block as read";
    }
}

TEST(Device, BlocksAreAddressedAtNumberTimes512) {
    disk_image disk(8);
    const device dev = disk.open();
    EXPECT_EQ(dev.block_count, 8u);
    // Block 5 starts at byte 2560; every other byte of the 8-block image must stay zero.
    const disk_block block = test::block_with_id(ID_PART);
    ASSERT_TRUE(write_block(dev, 5, block));
    std::vector<std::uint8_t> expected(8 * BLOCK_SIZE, 0);
    std::copy(block.begin(), block.end(), expected.begin() + 5 * BLOCK_SIZE);
    EXPECT_EQ(disk.bytes(), expected);
}

TEST(Device, NothingPastTheEndIsReadOrWritten) {
    disk_image disk(3);
    // A trailing partial block does not count as a block.
    std::filesystem::resize_file(disk.path(), 3 * BLOCK_SIZE + 100);
    const device dev = disk.open();
    // 3 * 512 + 100 bytes round down to 3 whole blocks.
    EXPECT_EQ(dev.block_count, 3u);

    disk_block buffer{};
    // The 0xAA fill shows that a failed read zeroes the buffer instead of leaving it as it was.
    buffer.fill(0xAA);
    EXPECT_EQ(read_block(dev, 3, buffer), read_status::unreadable);
    EXPECT_EQ(buffer, disk_block{}) << "an unreadable block leaves nothing stale behind";
    // 0xFFFFFFFF, the largest block number, lies far past the end.
    EXPECT_EQ(read_block(dev, 0xFFFFFFFF, buffer), read_status::unreadable);

    EXPECT_FALSE(write_block(dev, 3, test::block_with_id(ID_BOOT)));
    EXPECT_FALSE(write_block(dev, 0xFFFFFFFF, test::block_with_id(ID_BOOT)));
    // An unchanged file size shows that a refused write never extends the file.
    EXPECT_EQ(std::filesystem::file_size(disk.path()), 3 * BLOCK_SIZE + 100);
}

TEST(Device, OpenNeverCreatesAndFailedWritesNameTheFirstBlockNotWritten) {
    test::scratch_dir dir;
    // Opening a missing path fails and leaves no file behind.
    EXPECT_FALSE(open_device((dir / "missing").c_str()).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // A descriptor opened read-only stands in for a device that refuses writes.
    disk_image disk(4);
    // Built directly from a read-only descriptor, with a block count of 4 given by hand.
    device read_only{unique_fd{::open(disk.path().c_str(), O_RDONLY)}, 4};
    EXPECT_FALSE(write_block(read_only, 1, test::block_with_id(ID_BOOT)));
    const std::vector<std::uint8_t> two(2 * BLOCK_SIZE, 0x42);
    // write_blocks returns nullopt on success, or else the number of the first block not written.
    // Here blocks 2 and 3 both lie within the device, so the failure names block 2.
    EXPECT_EQ(write_blocks(read_only, 2, two), 2u)
        << "the first block of the run names the failure";
    // Blocks 3 and 4 would run past the 4-block count, so the call reports block 3 without writing
    // anything.
    EXPECT_EQ(write_blocks(read_only, 3, two), 3u) << "a run past the end is not started";
    EXPECT_EQ(disk.bytes(), std::vector<std::uint8_t>(4 * BLOCK_SIZE, 0));
}

TEST(Device, ReadsSeeEveryWriteMadeThroughTheHandle) {
    const disk_block boot = test::boot_block(END_OF_CHAIN, {7});
    const disk_block erased = test::block_with_id(END_OF_CHAIN, 9);
    struct write_case {
        const char* what;
        block_number read; // before the writes, which reads ahead from there
        std::vector<std::pair<block_number, std::vector<disk_block>>> writes;
    };
    // Each case first reads one block, so the handle holds a read-ahead window there. Later writes
    // fall inside, across or beyond that window, and every read afterwards must return the written
    // bytes, not the window's older copy.
    const write_case cases[] = {
        {"a run that starts inside the window, and a block far past it",
         10,
         {{11, {erased, boot, erased}}, {40, {erased}}}},
        {"a run that starts before the window and ends inside it",
         20,
         {{18, {boot, erased, boot, erased}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk_image disk(64);
        std::vector<disk_block> want;
        for (block_number n = 0; n < 64; ++n) {
            // Each block gets a distinct id value, so reading the wrong block shows.
            want.push_back(test::block_with_id(ID_PART, 3 + n));
            disk.put(n, want.back());
        }
        const device dev = disk.open();
        disk_block block{};
        ASSERT_EQ(read_block(dev, c.read, block), read_status::valid);
        for (const auto& [first, run] : c.writes) {
            // The run is passed as one span of run.size() * 512 bytes, starting at the first
            // block's data.
            ASSERT_EQ(write_blocks(dev, first, {run.front().data(), run.size() * BLOCK_SIZE}),
                      std::nullopt);
            // want mirrors every write, so the file and the handle's reads are checked against one
            // expectation.
            std::copy(run.begin(), run.end(), want.begin() + static_cast<std::ptrdiff_t>(first));
        }
        ASSERT_TRUE(flush_device(dev));
        // The block read first, before any other read could move the window away.
        ASSERT_EQ(read_block(dev, c.read, block), read_status::valid);
        EXPECT_EQ(block, want[c.read]) << c.read;
        for (block_number n = 0; n < 64; ++n) {
            // disk.get reads the file itself; read_block and read_block_id go through the handle.
            EXPECT_EQ(disk.get(n), want[n]) << n;
            ASSERT_EQ(read_block(dev, n, block), read_status::valid);
            EXPECT_EQ(block, want[n]) << n;
            EXPECT_EQ(read_block_id(dev, n), block_id(want[n])) << n;
        }
    }
}

TEST(Device, WritesRecordEachBlockAndFlushInOrder) {
    disk_image disk(16);
    device dev = disk.open();
    device_record record;
    // With a record attached, the handle logs each block it writes and each flush.
    dev.record = &record;
    std::vector<disk_block> blocks;
    for (longword n = 1; n < 8; ++n) {
        // blocks[i] holds ID_BOOT with value 4 + i, and block n is written from blocks[n − 1].
        blocks.push_back(test::block_with_id(ID_BOOT, 3 + n));
    }
    ASSERT_EQ(write_blocks(dev, 5, {blocks[4].data(), 3 * BLOCK_SIZE}), std::nullopt);
    ASSERT_EQ(write_blocks(dev, 1, {blocks[0].data(), 2 * BLOCK_SIZE}), std::nullopt);
    ASSERT_TRUE(flush_device(dev));
    // Writes are logged block by block, in call order: the run at 5 (5, 6, 7) before the run at 1
    // (1, 2), then the flush, six events in all.
    const block_number order[] = {5, 6, 7, 1, 2};
    ASSERT_EQ(record.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(record[i].what, device_event::kind::write);
        EXPECT_EQ(record[i].block, order[i]);
        EXPECT_EQ(record[i].bytes, blocks[order[i] - 1]);
        EXPECT_EQ(disk.get(order[i]), record[i].bytes);
    }
    EXPECT_EQ(record[5].what, device_event::kind::flush);
    EXPECT_EQ(disk.get(3), disk_block{}) << "never written";
}

TEST(Device, WritesGoOutInCallsOfAtMostOneMebibyte) {
    // 3 MiB and 3 blocks from block 1: three calls of 1 MiB and one of the 3 blocks, in order.
    constexpr std::size_t MIB = std::size_t{1} << 20;
    // 3 * 2048 + 8 blocks is 3 MiB plus 8 blocks, room for 3 MiB and 3 blocks written from block
    // 1.
    disk_image disk(3 * 2048 + 8);
    const device dev = disk.open();
    const auto bytes = test::pattern_bytes(3 * MIB + 3 * BLOCK_SIZE, 7);
    // Collects the calls on the image's path from here on as (offset, length) pairs.
    const test::device_calls calls(disk.path());
    ASSERT_EQ(write_blocks(dev, 1, bytes), std::nullopt);
    // Block 1 starts at byte 512, so each 1 MiB call starts 512 bytes past a MiB boundary, and the
    // last call carries the remaining 1536 bytes.
    const std::vector<test::device_call> expected = {{BLOCK_SIZE, MIB},
                                                     {BLOCK_SIZE + MIB, MIB},
                                                     {BLOCK_SIZE + 2 * MIB, MIB},
                                                     {BLOCK_SIZE + 3 * MIB, 3 * BLOCK_SIZE}};
    EXPECT_EQ(calls.writes(), expected);
    const auto after = disk.bytes();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), after.begin() + BLOCK_SIZE));
}

TEST(Device, AJumpStartsTheReadAheadAgainFromOnePage) {
    // A long walk reads ahead in large runs; the block it jumps to is read with one page, not
    // with a share of the walk before the jump.
    disk_image disk(8192);
    const device dev = disk.open();
    disk_block block{};
    // A sequential walk of 4096 blocks lets the window grow large before the jump.
    for (block_number n = 0; n < 4096; ++n) {
        ASSERT_EQ(read_block(dev, n, block), read_status::valid) << n;
    }
    // Created after the walk, so only the read at the jump is seen.
    const test::device_calls calls(disk.path());
    ASSERT_EQ(read_block(dev, 6000, block), read_status::valid);
    // One 4096-byte page: 8 blocks from byte 6000 * 512 = 3072000.
    const std::vector<test::device_call> expected = {{6000 * BLOCK_SIZE, 8 * BLOCK_SIZE}};
    EXPECT_EQ(calls.reads(), expected);
}

TEST(Device, ReadAheadStaysWithinAThirtySecondOfAWalkPastItsEnd) {
    // Read ahead grows with a run of reads, but never so far that a walk which stops reads
    // much more than it used.
    for (const block_number walk : {10u, 100u, 1000u, 5000u}) {
        disk_image disk(8192);
        const device dev = disk.open();
        disk_block block{};
        for (block_number n = 0; n < walk; ++n) {
            ASSERT_EQ(read_block(dev, n, block), read_status::valid);
        }
        // One past the last block the window holds, that is, how far the walk has read.
        const std::uint64_t read = dev.window.first + dev.window.blocks.size();
        // For a walk of 1000 this allows at most 1000 + 31 + 8 = 1039.
        EXPECT_LE(read, walk + walk / 32 + 8) << "a walk of " << walk << " blocks";
    }
}

TEST(Device, ExpectedBlocksAreReadInLongRunsEachOnceAndNonePast) {
    // The reads each order of block reads makes, as the window's first block and length after
    // each read that moved it. The blocks expected are 1 to 3000 of 8192.
    struct read_case {
        const char* what;
        std::vector<block_number> order;
        std::vector<std::pair<block_number, std::size_t>> reads;
    };
    // Every block from first to last, both included.
    const auto run = [](block_number first, block_number last) {
        std::vector<block_number> blocks;
        for (block_number n = first; n <= last; ++n) {
            blocks.push_back(n);
        }
        return blocks;
    };
    const auto joined = [](std::vector<block_number> a, const std::vector<block_number>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // While inside the expected blocks, windows stop at block 3000: 2049 + 952 − 1 = 3000 and 2500
    // + 501 − 1 = 3000. Below and past that range the window grows as it would without expected
    // blocks.
    const read_case cases[] = {
        {"a walk up through them", run(1, 3000), {{1, 2048}, {2049, 952}}},
        {"a jump into them, then up from the first",
         joined(run(2500, 2600), run(1, 2499)),
         {{2500, 501}, {1, 2048}, {2049, 451}}},
        {"a walk on past the last: read ahead as before",
         run(1, 3009),
         {{1, 2048}, {2049, 952}, {3001, 93}}},
        {"blocks below them, as before", run(0, 10), {{0, 8}, {8, 2048}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk_image disk(8192);
        const device dev = disk.open();
        expect_reads(dev, 1, 3000);
        std::vector<std::pair<block_number, std::size_t>> reads;
        disk_block block{};
        for (const block_number n : c.order) {
            const auto before = std::make_pair(dev.window.first, dev.window.blocks.size());
            ASSERT_EQ(read_block(dev, n, block), read_status::valid) << n;
            const auto after = std::make_pair(dev.window.first, dev.window.blocks.size());
            // Only reads that moved or resized the window are listed; reads served from it are
            // left out.
            if (after != before) {
                reads.push_back(after);
            }
        }
        EXPECT_EQ(reads, c.reads);
    }
}

TEST(Device, LocksAreExclusiveOrSharedAndWaitOnlySoLong) {
    disk_image disk(4);
    const device holder = disk.open();
    const device other = disk.open();
    using std::chrono::milliseconds;
    // The holder takes the exclusive lock with no wait.
    ASSERT_TRUE(lock_device(holder, device_lock::exclusive, milliseconds(0)));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock_device(other, device_lock::shared, milliseconds(300)));
    // The refused shared request must have waited out its full 300 ms rather than giving up at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));
    // Dropping the lock with flock lets the other handle's shared lock succeed at once.
    ASSERT_EQ(::flock(holder.fd.get(), LOCK_UN), 0);
    EXPECT_TRUE(lock_device(other, device_lock::shared, milliseconds(0)));
    EXPECT_TRUE(lock_device(holder, device_lock::shared, milliseconds(0))) << "readers share";
    // The holder cannot turn its shared lock into an exclusive one while the other handle shares
    // the file, and gives up after 100 ms.
    EXPECT_FALSE(lock_device(holder, device_lock::exclusive, milliseconds(100)));
}

TEST(Device, AFileSizeLimitRefusesOnlyADiskImageItWouldCutShort) {
    // A write cut at the limit would leave half a block; refusing at open keeps the disk whole.
    // A limit at the image's very end cuts nothing: the last block ends on it, and an install
    // whose chain reaches that block goes through.
    constexpr rlim_t length = 16 * BLOCK_SIZE;
    struct limit_case {
        const char* what;
        rlim_t limit;
        bool installs;
    };
    const limit_case cases[] = {
        {"a limit at the image's end", length, true},
        {"a limit one byte short of it", length - 1, false},
        {"a limit of one block", BLOCK_SIZE, false},
    };
    for (const auto& c : cases) {
        disk_image disk(16);
        disk.put(0, test::rdsk_block(0, 15, END_OF_CHAIN));
        test::scratch_dir dir;
        const std::string image_path = (dir / "slb").string();
        // 15 * 492 bytes fill blocks 1 to 15, so the chain's last block ends exactly at byte 8192.
        const auto image = test::pattern_bytes(15 * 492, 6); // blocks 1 to 15, the last one
        test::write_file(image_path, image);
        const auto before = disk.bytes();
        const std::string refusal =
            "kestrovane-install: Cannot open " + disk.path().string() + "!\n";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Soft limit from the case, hard limit unlimited.
            const struct rlimit limit { c.limit, RLIM_INFINITY };
            ::signal(SIGXFSZ, SIG_IGN);
            // Exit 100 when the limit cannot be set or the image does not open read-only; every
            // case here needs that read-only open to succeed.
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
                !open_device(disk.path().c_str(), device_access::read_only)) {
                ::_exit(100);
            }
            std::ostringstream out;
            std::ostringstream err;
            const char* args[] = {"kestrovane-install", image_path.c_str()};
            // The installer runs in the child, under the limit, with the image as its device.
            const int status = run_installer(args, disk.path().c_str(), out, err);
            // 100 and 101, a failed setup and a message not expected, are no status of a run.
            ::_exit(err.str() == (c.installs ? "" : refusal) ? status : 101);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), c.installs ? EXIT_INSTALLED : EXIT_REFUSED) << c.what;
        if (c.installs) {
            EXPECT_EQ(test::chain_payload(disk, 0), image) << c.what;
        } else {
            // A refused install leaves every byte as it was.
            EXPECT_EQ(disk.bytes(), before) << c.what;
        }
    }
}

TEST(Device, NeverOpensOnAStandardDescriptor) {
    // With a standard stream closed, a plain open would hand the device that descriptor, and
    // progress text meant for the terminal would land on the disk. The opens are all held, so
    // that each closed descriptor in turn is the lowest free one.
    disk_image disk(4);
    // From all three closed down to stderr alone, so the open must avoid whichever low descriptors
    // are free.
    const std::vector<std::vector<int>> closed_sets = {
        {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO},
        {STDOUT_FILENO, STDERR_FILENO},
        {STDERR_FILENO},
    };
    for (const auto& closed : closed_sets) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (const int fd : closed) {
                ::close(fd);
            }
            // With the listed descriptors closed, each would be the lowest free number for a plain
            // open.
            const auto dev = open_device(disk.path().c_str());
            std::vector<unique_fd> files;
            for (std::size_t i = 0; i < closed.size(); ++i) {
                // One more open per closed descriptor; these must also land above 2.
                files.push_back(open_file(disk.path().c_str(), O_RDONLY));
            }
            bool above = dev && dev->fd.get() > STDERR_FILENO;
            for (const auto& file : files) {
                above = above && file.get() > STDERR_FILENO;
            }
            // The low descriptors are given back, not kept open behind the caller's back.
            for (const int fd : closed) {
                // F_GETFD fails on a closed descriptor, so −1 shows the low numbers were given
                // back.
                above = above && ::fcntl(fd, F_GETFD) == -1;
            }
            ::_exit(above ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << closed.size() << " standard descriptor(s) closed, from " << closed.front();
    }
}

TEST(Device, ReadingAheadNeverHidesABlockThatCanBeRead) {
    // The handle claims 16 blocks over a file of 5 and a half: blocks 0 to 4 read whole
    // however the reads are grouped, and every block from 5 on is unreadable.
    disk_image disk(5);
    for (block_number n = 0; n < 5; ++n) {
        disk.put(n, test::block_with_id(ID_PART, 10 + n));
    }
    // 5.5 blocks: blocks 0 to 4 whole, then 256 bytes of block 5.
    std::filesystem::resize_file(disk.path(), 5 * BLOCK_SIZE + 256);
    // Starting at 0, 3, 4 and 5 puts the first window before, near and at the cut.
    for (const block_number first : {0u, 3u, 4u, 5u}) {
        // A block count of 16 claims more than the file holds, so reads from block 5 on reach past
        // its end.
        const device dev{disk.open().fd, 16};
        disk_block block{};
        for (block_number n = first; n < 16; ++n) {
            const read_status status = read_block(dev, n, block);
            if (n < 5) {
                EXPECT_EQ(status, read_status::valid) << "from " << first << ", block " << n;
                EXPECT_EQ(block, test::block_with_id(ID_PART, 10 + n));
            } else {
                EXPECT_EQ(status, read_status::unreadable) << "from " << first << ", block " << n;
                EXPECT_EQ(block, disk_block{});
            }
        }
    }
}

} // namespace
} // namespace kestrovane
