// SPDX-License-Identifier: GPL-2.0-or-later
// The same installs on the build host and on the target: the 32-bit big-endian PowerPC
// binary, run under emulation, must leave the same disk bytes, output and status as the
// native one, on every disk and for refusals as well as installs.
#include "disk/disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/environment.hpp"
#include "support/namespace_run.hpp"
#include "support/target_command.hpp"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane {
namespace {

using test::disk_image;
using test::process_result;
using test::typical_disk;

// Runs each install step twice, once with the native binary and once with the target command, each
// on its own copy of one generated disk bound as /dev/sda in a private namespace. Status, stdout,
// stderr and disk bytes must all match. A scenario's steps run in order on the same pair of
// copies, so a later install meets whatever an earlier one left. Only the native run is held to
// each step's expected status; the target is held to the native result. SetUp stops the test
// before any scenario runs when namespaces or the target cannot be used.
const std::string NATIVE_BINARY = KESTROVANE_INSTALL_BINARY;

// Gives the reason the target cannot run, or nullopt when it can. The checks go in order: no
// command configured, then the last word (the binary) missing from disk, then, only when a word
// precedes it, that first word failing to run with --version.
std::optional<std::string> target_unavailable() {
    const auto& command = test::TARGET_INSTALL_COMMAND;
    if (command.empty()) {
        return std::string("no target build given (configure with "
                           "-DKESTROVANE_TARGET_INSTALL_BINARY=...)");
    }
    if (!std::filesystem::exists(command.back())) {
        return "the target binary " + command.back() + " does not exist";
    }
    if (command.size() > 1 && test::run_process({command.front(), "--version"}).status != 0) {
        return "the emulator " + command.front() + " does not run";
    }
    return std::nullopt;
}

// One run of a binary on its own copy of the disk. The program's own path is the only text
// that may differ between the two, in the usage line, so it is replaced by a fixed word.
process_result run_on(const std::vector<std::string>& program, const std::filesystem::path& disk,
                      const std::vector<std::string>& args) {
    std::vector<std::string> command = program;
    command.insert(command.end(), args.begin(), args.end());
    // The empty first text adds no setup; the second makes this copy the /dev/sda the binary
    // opens.
    process_result r = test::run_with_private_dev("", test::sda_bound_to(disk), command);
    // Each match is replaced and the search starts again from the beginning, so every occurrence
    // of the binary's path in stderr becomes PROGRAM; stdout is compared unchanged.
    for (std::size_t at; (at = r.err.find(program.back())) != std::string::npos;) {
        r.err.replace(at, program.back().size(), "PROGRAM");
    }
    return r;
}

struct step {
    std::vector<std::string> args;
    // The status the native run must return; the target is compared with the native run instead.
    int status;
};

struct scenario {
    const char* what;
    std::function<void(const disk_image&)> make_disk;
    // Size of the generated image in 512-byte blocks.
    std::uint64_t blocks;
    std::vector<step> steps; // run one after another on the same pair of disks
};

class CrossHost : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ENVIRONMENT(test::namespace_unavailable());
        REQUIRE_MACHINE("KESTROVANE_REQUIRE_TARGET", target_unavailable());
    }

    void run(const scenario& s) {
        const disk_image disk(s.blocks);
        s.make_disk(disk);
        const auto native_disk = dir / "native.img";
        const auto target_disk = dir / "target.img";
        // Both copies start from the same bytes, so any later difference comes from the runs.
        test::write_file(native_disk, disk.bytes());
        test::write_file(target_disk, disk.bytes());
        for (const step& st : s.steps) {
            // Taken from the native copy only; the check below requires both copies to be equal
            // afterwards.
            const auto before = test::read_file(native_disk);
            const process_result native = run_on({NATIVE_BINARY}, native_disk, st.args);
            const process_result target =
                run_on(test::TARGET_INSTALL_COMMAND, target_disk, st.args);
            const std::string where = std::string(s.what) + ", args: " + join(st.args);
            EXPECT_EQ(native.status, st.status) << where << "\n" << native.err;
            EXPECT_EQ(target.status, native.status) << where;
            EXPECT_EQ(target.out, native.out) << where;
            EXPECT_EQ(target.err, native.err) << where;
            const auto after = test::read_file(native_disk);
            // EXPECT_TRUE on a comparison reports only "disks differ" instead of printing both
            // images.
            EXPECT_TRUE(test::read_file(target_disk) == after) << where << ": disks differ";
            // Refusals are held only to matching the other host here, not to an unchanged disk.
            if (st.status == 0) {
                EXPECT_NE(after, before) << where << ": an install must change the disk";
            }
        }
    }

    static std::string join(const std::vector<std::string>& words) {
        std::string all;
        for (const auto& w : words) {
            all += (all.empty() ? "" : " ") + w;
        }
        return all;
    }

    std::string image(const std::string& name, std::size_t bytes, std::uint8_t seed) {
        test::write_file(dir / name, test::pattern_bytes(bytes, seed));
        return (dir / name).string();
    }

    test::scratch_dir dir;
};

TEST_F(CrossHost, InstallsAndRefusalsLeaveTheSameBytesOnBothHosts) {
    // 1000 bytes is exactly 250 longwords; tiny is shorter than one longword; large needs 417
    // blocks at 492 bytes each (204801 / 492 rounded up); missing is never created.
    const auto exact = image("exact.slb", 1000, 21);
    const auto trailing = image("trailing.slb", 1003, 22); // three bytes past the last longword
    const auto large = image("large.slb", 200 * 1024 + 1, 23);
    const auto tiny = image("tiny.slb", 3, 24);
    const auto missing = (dir / "missing.slb").string();

    // Within one scenario, an install of one size is replaced by another size and then by the
    // first again.
    const scenario scenarios[] = {
        {"typical disk", typical_disk, 80, {{{exact}, 0}, {{trailing}, 0}, {{exact}, 0}}},
        {"typical disk, refusals",
         typical_disk,
         80,
         {{{}, 255}, {{exact, trailing}, 255}, {{missing}, 255}, {{tiny}, 255}, {{large}, 255}}},
        {"RDSK at block 3 behind two damaged candidates, chain of 417 blocks",
         [](const disk_image& disk) {
             // Blocks 0 and 1 hold RDSK blocks with bad sums and block 2 stays zero, so block 3
             // holds the only valid RDSK block.
             disk.put(0, test::with_bad_sum(test::rdsk_block(0, 1023, END_OF_CHAIN)));
             disk.put(1, test::with_bad_sum(test::rdsk_block(0, 1023, END_OF_CHAIN)));
             disk.put(3, test::rdsk_block(0, 1023, END_OF_CHAIN));
             // PART blocks at 10, 107, 204 and so on up to 980, eleven in all, inside the 0 to
             // 1023 range the RDSK block claims.
             for (block_number n = 10; n < 1000; n += 97) {
                 disk.put(n, test::block_with_id(ID_PART, 64));
             }
         },
         1024,
         {{{large}, 0}, {{trailing}, 0}, {{large}, 0}}},
        {"a disk without an RDSK block", [](const disk_image&) {}, 32, {{{exact}, 255}}},
    };
    for (const scenario& s : scenarios) {
        run(s);
    }
}

TEST_F(CrossHost, APartedDiskGetsTheSameChainOnBothHosts) {
    REQUIRE_ENVIRONMENT(test::parted_unavailable());
    // 150000 bytes need 305 blocks of 492.
    const auto large = image("large.slb", 150 * 1000, 25);
    const auto exact = image("exact.slb", 1000, 26);
    // 16384 blocks is 8 MiB, room for partitions from 1 to 4 MiB and from 4 to 7 MiB.
    run({"parted disk with two partitions",
         [](const disk_image& disk) {
             ASSERT_EQ(test::run_process({"parted", "-s", disk.path().string(), "mklabel", "amiga",
                                          "mkpart", "primary", "1MiB", "4MiB", "mkpart", "primary",
                                          "4MiB", "7MiB"})
                           .status,
                       0);
         },
         16384,
         {{{large}, 0}, {{exact}, 0}}});
}

} // namespace
} // namespace kestrovane
