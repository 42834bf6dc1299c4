// Byte order, the sum rule and whole-block device access.
#include "disk/device.hpp"
#include "disk/disk_block.hpp"
#include "support/disk_image.hpp"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

namespace kestrovane {
namespace {

using test::disk_image;

TEST(ByteOrder, FieldsAreBigEndianWhateverTheHost) {
    disk_block block{};
    block[0] = 'R';
    block[1] = 'D';
    block[2] = 'S';
    block[3] = 'K';
    EXPECT_EQ(block_id(block), ID_RDSK);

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
    EXPECT_EQ(load_be32(block, 8), 0xBDB0B0A6u);
    EXPECT_EQ(block_sum(block), 0u);

    // set_checksum starts from whatever the field held.
    store_be32(block, 8, 0x12345678);
    set_checksum(block);
    EXPECT_EQ(load_be32(block, 8), 0xBDB0B0A6u);
}

TEST(SumRule, CountEdgeCases) {
    struct sum_case {
        const char* what;
        longword summed_longs;
        longword expected_sum; // with longword 0 = 7 and every other longword 1
    };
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
        for (std::size_t i = 0; i < LONGS_PER_BLOCK; ++i) {
            store_be32(block, i * 4, 1);
        }
        store_be32(block, 0, 7);
        store_be32(block, 4, c.summed_longs);
        EXPECT_EQ(block_sum(block), c.expected_sum) << c.what;
        EXPECT_EQ(load_be32(block, 4), c.summed_longs) << c.what << ": count must stay stored";
    }
}

TEST(SumRule, ChecksumCoversExactlyTheSummedLongwords) {
    disk_block zero{};
    EXPECT_EQ(block_sum(zero), 0u) << "an all-zero block is valid";

    const auto pattern = test::pattern_bytes(BLOCK_SIZE);
    disk_block block{};
    std::copy(pattern.begin(), pattern.end(), block.begin());
    store_be32(block, block_header::summed_longs, 64);
    set_checksum(block);

    disk_image disk(4);
    const device dev = disk.open();
    disk_block read{};
    struct change_case {
        const char* what;
        std::size_t offset;
        longword new_value;
        read_status expected;
    };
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
        EXPECT_EQ(read, changed) << c.what << ": the buffer holds the block as read";
    }
}

TEST(Device, BlocksAreAddressedAtNumberTimes512) {
    disk_image disk(8);
    const device dev = disk.open();
    EXPECT_EQ(dev.block_count, 8u);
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
    EXPECT_EQ(dev.block_count, 3u);

    disk_block buffer{};
    buffer.fill(0xAA);
    EXPECT_EQ(read_block(dev, 3, buffer), read_status::unreadable);
    EXPECT_EQ(buffer, disk_block{}) << "an unreadable block leaves nothing stale behind";
    EXPECT_EQ(read_block(dev, 0xFFFFFFFF, buffer), read_status::unreadable);

    EXPECT_FALSE(write_block(dev, 3, test::block_with_id(ID_BOOT)));
    EXPECT_FALSE(write_block(dev, 0xFFFFFFFF, test::block_with_id(ID_BOOT)));
    EXPECT_EQ(std::filesystem::file_size(disk.path()), 3 * BLOCK_SIZE + 100);
}

TEST(Device, OpenNeverCreatesAndFailedWritesAreReported) {
    test::scratch_dir dir;
    EXPECT_FALSE(open_device((dir / "missing").c_str()).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // A descriptor opened read-only stands in for a device that refuses writes.
    disk_image disk(2);
    device read_only{unique_fd{::open(disk.path().c_str(), O_RDONLY)}, 2};
    EXPECT_FALSE(write_block(read_only, 1, test::block_with_id(ID_BOOT)));
    EXPECT_EQ(disk.get(1), disk_block{});
}

} // namespace
} // namespace kestrovane
