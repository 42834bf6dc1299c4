// SPDX-License-Identifier: GPL-2.0-or-later
// Installs on thousands of generated hostile RDB disks, judged by this file's own reading of
// what each reader sees: no block of any reader's partition written, nothing written but the
// old chain, the new chain and the RDSK block, and --plan naming exactly the writes made.
#include "inspect/plan.hpp"
#include "support/disk_image.hpp"
#include "support/hostile_rdb.hpp"
#include "tool/installer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace kestrovane {
namespace {

constexpr std::uint64_t WORD_MAX = 0xFFFFFFFF;

// The disk's blocks as a reader sees them: nothing past the device's last whole block.
struct disk_reader {
    int fd;
    std::uint64_t blocks;

    std::optional<disk_block> at(std::uint64_t n) const {
        disk_block b{};
        if (n >= blocks || ::pread(fd, b.data(), b.size(), static_cast<off_t>(n * BLOCK_SIZE)) !=
                               static_cast<ssize_t>(b.size())) {
            return std::nullopt;
        }
        return b;
    }
};

bool rdsk_id(const disk_block& b) {
    return load_be32(b, 0) == ID_RDSK;
}

// This tool's pick: the first RDSK block among 0 to 15 whose own sum is right.
std::optional<std::uint64_t> tool_pick(const disk_reader& disk) {
    for (std::uint64_t n = 0; n < 16; ++n) {
        const auto b = disk.at(n);
        if (b && rdsk_id(*b) && test::tool_rule_sum(*b) == 0) {
            return n;
        }
    }
    return std::nullopt;
}

// Linux's pick: its sum, or its sum with 0xdc zeroed; it gives up at a block it cannot read.
std::optional<std::uint64_t> kernel_pick(const disk_reader& disk) {
    for (std::uint64_t n = 0; n < 16; ++n) {
        auto b = disk.at(n);
        if (!b) {
            return std::nullopt;
        }
        if (!rdsk_id(*b)) {
            continue;
        }
        if (test::kernel_rule_sum(*b) == 0) {
            return n;
        }
        store_be32(*b, 0xdc, 0);
        if (test::kernel_rule_sum(*b) == 0) {
            return n;
        }
    }
    return std::nullopt;
}

// The partitions of an RDSK block's PART list, a PART block counting when either sum takes
// it, up to 16 list blocks, links times the block size in 64 bits: first and end.
void add_partitions(const disk_reader& disk, std::uint64_t rdsk,
                    std::vector<std::pair<std::uint64_t, std::uint64_t>>& into) {
    const disk_block r = *disk.at(rdsk);
    const std::uint64_t blksize = load_be32(r, 16) / BLOCK_SIZE;
    std::uint64_t link = load_be32(r, 28);
    for (int i = 0; i < 16 && link != 0 && link <= 0x7FFFFFFF; ++i) {
        const auto b = disk.at(link * blksize);
        if (!b) {
            return;
        }
        link = load_be32(*b, 16);
        if (load_be32(*b, 0) != ID_PART ||
            (test::kernel_rule_sum(*b) != 0 && test::tool_rule_sum(*b) != 0)) {
            continue;
        }
        std::uint64_t cylinder = std::uint64_t{load_be32(*b, 140)} * load_be32(*b, 148);
        if (cylinder > WORD_MAX || cylinder * blksize > WORD_MAX) {
            continue;
        }
        cylinder *= blksize;
        const std::uint64_t lo = load_be32(*b, 164);
        const std::uint64_t hi = load_be32(*b, 168);
        const std::uint64_t first = lo * cylinder;
        const std::uint64_t count = (hi - lo + 1) * cylinder;
        if (count != 0 && first + count >= first) {
            into.emplace_back(first, first + count);
        }
    }
}

// The blocks firmware would follow from a link, through anything, as long as they are valid
// BOOT blocks by this tool's sum.
std::set<std::uint64_t> chain_from(const disk_reader& disk, std::uint64_t n) {
    std::set<std::uint64_t> blocks;
    while (n != WORD_MAX && !blocks.contains(n) && blocks.size() < 100000) {
        const auto b = disk.at(n);
        if (!b || load_be32(*b, 0) != ID_BOOT || test::tool_rule_sum(*b) != 0) {
            break;
        }
        blocks.insert(n);
        n = load_be32(*b, 16);
    }
    return blocks;
}

TEST(HostileDisks, AnInstallWritesOnlyTheChainsAndTheRdskBlockAndNoReadersPartition) {
    constexpr std::uint64_t DISKS = 3000;
    test::scratch_dir dir;
    const std::string slb = (dir / "slb").string();
    // The disks lie in memory, sparse, where the installer's flushes cost nothing.
    const unique_fd memory{::memfd_create("hostile-disk", MFD_CLOEXEC)};
    ASSERT_GE(memory.get(), 0);
    const std::string path = "/proc/self/fd/" + std::to_string(memory.get());
    std::uint64_t installed = 0, refused = 0, disagreeing = 0, partition_blocks_written = 0,
                  plan_mismatches = 0;
    for (std::uint64_t seed = 1; seed <= DISKS; ++seed) {
        const test::hostile_disk hostile = test::hostile_rdb_disk(seed);
        ASSERT_TRUE(test::write_hostile_disk(hostile, path.c_str())) << seed;
        const std::size_t image_bytes = static_cast<std::size_t>(1 + seed * 7919 % (40 * 492));
        test::write_file(slb, test::pattern_bytes(image_bytes, static_cast<std::uint8_t>(seed)));
        const unique_fd fd = open_file(path.c_str(), O_RDONLY);
        const disk_reader disk{fd.get(), hostile.bytes / BLOCK_SIZE};

        const auto tool = tool_pick(disk);
        const auto kernel = kernel_pick(disk);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> partitions;
        if (tool) {
            add_partitions(disk, *tool, partitions);
        }
        if (kernel) {
            add_partitions(disk, *kernel, partitions);
        }
        disagreeing += tool != kernel ? 1u : 0u;
        const std::set<std::uint64_t> old_chain =
            tool ? chain_from(disk, load_be32(*disk.at(*tool), 40)) : std::set<std::uint64_t>{};
        const std::optional<disk_block> rdsk_before = tool ? disk.at(*tool) : std::nullopt;

        install_forecast forecast;
        {
            const auto dev = open_device(path.c_str(), device_access::read_only);
            ASSERT_TRUE(dev) << seed;
            forecast = forecast_install(*dev, path.c_str(), slb.c_str());
        }

        const char* args[] = {"kestrovane-install", slb.c_str()};
        std::ostringstream out, err;
        device_record record;
        const int status = run_installer(args, path.c_str(), out, err, &record);
        const std::string context = "seed " + std::to_string(seed) + ": " + hostile.description;

        std::set<std::uint64_t> written;
        std::uint64_t writes = 0;
        for (const device_event& e : record) {
            if (e.what == device_event::kind::write) {
                written.insert(e.block);
                ++writes;
            }
        }
        ASSERT_EQ(status == EXIT_INSTALLED, forecast.would_install) << context << err.str();
        if (status != EXIT_INSTALLED) {
            ++refused;
            EXPECT_TRUE(written.empty()) << context;
            EXPECT_EQ(forecast.refusal + "\n", err.str()) << context;
            continue;
        }
        ++installed;
        ASSERT_TRUE(tool) << context;
        const std::set<std::uint64_t> new_chain = chain_from(disk, load_be32(*disk.at(*tool), 40));
        for (const std::uint64_t n : written) {
            if (n == *tool) {
                continue; // the RDSK block, inside a partition or not
            }
            for (const auto& [first, end] : partitions) {
                if (n >= first && n < end) {
                    ++partition_blocks_written;
                    ADD_FAILURE() << context << ": block " << n << " of a partition written";
                }
            }
            EXPECT_TRUE(old_chain.contains(n) || new_chain.contains(n))
                << context << ": block " << n << " is in neither chain";
        }
        // The RDSK block changed only in boot_chain and its sum.
        disk_block rdsk_now = *disk.at(*tool);
        store_be32(rdsk_now, 40, load_be32(*rdsk_before, 40));
        store_be32(rdsk_now, 8, load_be32(*rdsk_before, 8));
        EXPECT_EQ(rdsk_now, *rdsk_before) << context;

        // --plan named exactly these writes.
        std::set<std::uint64_t> planned(forecast.plan.chain.begin(), forecast.plan.chain.end());
        planned.insert(forecast.plan.erased_only.begin(), forecast.plan.erased_only.end());
        planned.insert(forecast.rdsk_block);
        const bool plan_matches =
            planned == written && forecast.device_writes == writes && *tool == forecast.rdsk_block;
        plan_mismatches += plan_matches ? 0u : 1u;
        EXPECT_TRUE(plan_matches) << context;
    }
    std::cout << "hostile disks: " << DISKS << " generated, " << disagreeing
              << " where the readers pick different RDSK blocks; " << installed << " installed, "
              << refused << " refused; partition blocks written " << partition_blocks_written
              << ", plans that differ from the run " << plan_mismatches << "\n";
    EXPECT_GT(installed, DISKS / 4);
    EXPECT_GT(disagreeing, 0u);
}

} // namespace
} // namespace kestrovane
