// SPDX-License-Identifier: GPL-2.0-or-later
// The power cuts' judge, kestrovane-firmware-state, on small disks made here: which image the
// chain holds as boot firmware loads it, old, new, none or other, and the arguments it cannot
// work with.
#include "bootchain/boot_block.hpp"
#include "disk/disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/namespace_run.hpp"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrovane {
namespace {

using test::disk_image;
using bytes = std::vector<std::uint8_t>;

const std::string JUDGE = KESTROVANE_FIRMWARE_STATE;

// The image's bytes cut into the pieces a chain's blocks carry.
std::vector<bytes> pieces_of(const bytes& image) {
    std::vector<bytes> pieces;
    for (std::size_t at = 0; at < image.size(); at += BOOT_DATA_BYTES) {
        const auto end = std::min(image.size(), at + BOOT_DATA_BYTES);
        pieces.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(at),
                            image.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return pieces;
}

// A disk of 16 blocks whose RDSK block at 0 names a chain from block 1 that carries these
// pieces, each whole longwords; with none, boot_chain names no chain.
void lay_chain(const disk_image& disk, const std::vector<bytes>& pieces) {
    disk.put(0, test::rdsk_block(0, 15, pieces.empty() ? END_OF_CHAIN : 1));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        disk_block block{};
        store_be32(block, block_header::id, ID_BOOT);
        store_be32(block, block_header::summed_longs,
                   static_cast<longword>(BOOT_HEADER_LONGS + pieces[i].size() / 4));
        store_be32(block, boot_field::next,
                   i + 1 < pieces.size() ? static_cast<longword>(i + 2) : END_OF_CHAIN);
        std::copy(pieces[i].begin(), pieces[i].end(), block.begin() + boot_field::data);
        disk.put(static_cast<block_number>(i + 1), test::sealed(block));
    }
}

TEST(FirmwareState, SaysWhichImageTheChainHolds) {
    test::scratch_dir dir;
    const bytes old_image = test::pattern_bytes(2 * BOOT_DATA_BYTES, 1);
    // Its last longword is zero, so that files one to four bytes shorter end where it begins.
    bytes new_image = test::pattern_bytes(BOOT_DATA_BYTES + 100, 2);
    std::fill(new_image.end() - 4, new_image.end(), std::uint8_t{0});
    const auto shorter = [&](std::size_t by) {
        return bytes(new_image.begin(), new_image.end() - static_cast<std::ptrdiff_t>(by));
    };
    const std::vector<bytes> mixed{pieces_of(new_image)[0], pieces_of(old_image)[1]};
    struct state_case {
        const char* what;
        std::vector<bytes> chain;
        bool old_given; // else OLD is "-": the disk held no chain before
        bytes new_file;
        const char* state;
    };
    const state_case cases[] = {
        {"the new image", pieces_of(new_image), true, new_image, "new"},
        {"the old image", pieces_of(old_image), true, new_image, "old"},
        {"the new image and 1 zero byte past it", pieces_of(new_image), true, shorter(1), "new"},
        {"the new image and 2 zero bytes past it", pieces_of(new_image), true, shorter(2), "new"},
        {"the new image and 3 zero bytes past it", pieces_of(new_image), true, shorter(3), "new"},
        {"the new image and a whole longword more", pieces_of(new_image), true, shorter(4),
         "other"},
        {"blocks of the new image, then of the old one", mixed, true, new_image, "other"},
        {"the old image, where the disk held none before", pieces_of(old_image), false, new_image,
         "other"},
        {"no chain", {}, true, new_image, "none"},
    };
    test::write_file(dir / "old.slb", old_image);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const disk_image disk(16);
        lay_chain(disk, c.chain);
        test::write_file(dir / "new.slb", c.new_file);
        const auto r =
            test::run_process({JUDGE, disk.path().string(),
                               c.old_given ? (dir / "old.slb").string() : std::string("-"),
                               (dir / "new.slb").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.state) + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(FirmwareState, RefusesArgumentsItCannotWorkWith) {
    test::scratch_dir dir;
    const disk_image disk(16);
    lay_chain(disk, pieces_of(test::pattern_bytes(100, 3)));
    test::write_file(dir / "slb", test::pattern_bytes(100, 3));
    const std::string d = disk.path().string();
    const std::string slb = (dir / "slb").string();
    const std::string missing = (dir / "missing").string();
    const std::vector<std::string> cases[] = {
        {},
        {d},
        {d, slb},
        {d, slb, slb, slb},
        {missing, slb, slb},
        {d, missing, slb},
        {d, slb, missing},
        {d, "-", missing},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{JUDGE};
        std::string words = "arguments:";
        for (const auto& arg : args) {
            argv.push_back(arg);
            words += " " + test::shell_quote(arg);
        }
        SCOPED_TRACE(words);
        const auto r = test::run_process(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    // The same disk and files, as they should be: the judge answers.
    EXPECT_EQ(test::run_process({JUDGE, d, "-", slb}).out, "new\n");
}

} // namespace
} // namespace kestrovane
