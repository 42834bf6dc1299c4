// SPDX-License-Identifier: GPL-2.0-or-later
// A bad sector as a block device shows it through its page cache (bad_page): its readable
// neighbours in the page fail through the cache and work alone past it, so an install writes
// each of them, and the map reads each of them, one sector at a time.
#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/failing_reads.hpp"
#include "tool/inspect.hpp"
#include "tool/installer.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovane {
namespace {

using test::disk_image;
using test::scratch_dir;

struct run_result {
    int status;
    std::string out;
    std::string err;
};

// An RDSK block at 0 over an area of blocks 0 to 63, nothing else on the disk.
class BadPage : public ::testing::Test {
protected:
    void SetUp() override { disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN)); }

    run_result install(const std::vector<std::uint8_t>& image) {
        test::write_file(dir / "slb", image);
        const std::string slb = (dir / "slb").string();
        const char* args[] = {"kestrovane-install", slb.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_installer(args, disk.path().c_str(), out, err);
        return {status, out.str(), err.str()};
    }

    run_result inspect(const std::vector<std::string>& words) {
        std::vector<const char*> args{"kestrovane-inspect"};
        for (const auto& word : words) {
            args.push_back(word.c_str());
        }
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_inspect(args, out, err);
        return {status, out.str(), err.str()};
    }

    scratch_dir dir;
    disk_image disk{80};
};

TEST_F(BadPage, AnInstallWritesEveryReadableNeighbourOfTheBadSectorAlone) {
    // 20 blocks of whole longwords. Sector 13 is bad, so the chain takes blocks 1 to 12 and
    // 14 to 21: the writes of 1-12 and of 14-21 both meet the page of sectors 8 to 15, whose
    // sectors 8 to 12, 14 and 15 only a direct write of each alone reaches.
    const auto image = test::pattern_bytes(20 * BOOT_DATA_BYTES - 8, 61);
    {
        const test::bad_page bad(disk.path(), 13);
        const run_result r = install(image);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_GT(bad.direct_transfers(), 0u) << "no transfer went past the cache";
    }
    std::vector<block_number> blocks;
    EXPECT_TRUE(test::chain_payload(disk, 0, 64, &blocks) == image) << "the chain is not whole";
    const std::vector<block_number> expected{1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                             11, 12, 14, 15, 16, 17, 18, 19, 20, 21};
    EXPECT_EQ(blocks, expected);

    // And what the inspector's --verify reads through the same bad page agrees.
    const test::bad_page bad(disk.path(), 13);
    const run_result verified = inspect({"--verify", (dir / "slb").string(), disk.path().string()});
    EXPECT_EQ(verified.status, INSPECT_OK) << verified.out << verified.err;
}

TEST_F(BadPage, TheMapShowsOnlyTheBadSectorUnreadable) {
    for (const block_number bad_sector : {block_number{21}, block_number{16}, block_number{23}}) {
        SCOPED_TRACE(bad_sector);
        const test::bad_page bad(disk.path(), bad_sector);
        const run_result r = inspect({disk.path().string()});
        EXPECT_EQ(r.status, INSPECT_OK) << r.err;
        auto run_line = [](const std::string& blocks, std::uint64_t count, const char* kind) {
            std::ostringstream line;
            line.width(14);
            line << blocks;
            line.width(12);
            line << count << "  " << kind << '\n';
            return line.str();
        };
        const std::string expected =
            run_line("0", 1, "RDSK") +
            run_line("1-" + std::to_string(bad_sector - 1), bad_sector - 1, "free") +
            run_line(std::to_string(bad_sector), 1, "unreadable") +
            run_line(std::to_string(bad_sector + 1) + "-63", 63 - bad_sector, "free");
        EXPECT_NE(r.out.find("        blocks       count  kind\n" + expected), std::string::npos)
            << r.out;
        EXPECT_GT(bad.direct_transfers(), 0u);
    }
}

} // namespace
} // namespace kestrovane
