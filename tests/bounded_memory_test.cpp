// SPDX-License-Identifier: GPL-2.0-or-later
// Both tools in every mode under a 64 MiB address space, on disks whose bad-block lists name
// the same blocks millions of times and on the hostile generator's disks: each run ends with
// one of its documented statuses and never by a signal, and what the lists repeat costs no
// memory.
#include "support/disk_image.hpp"
#include "support/environment.hpp"
#include "support/hostile_rdb.hpp"
#include "support/namespace_run.hpp"
#include "support/unwrapped.hpp"
#include "tool/installer.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovane {
namespace {

// Under the sanitizers their own address space decides these limits.
#ifdef KESTROVANE_SANITIZED
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the sanitizers' own address space decides limits"
#else
#define SKIP_WHEN_SANITIZED() static_cast<void>(0)
#endif

using test::process_result;
using test::run_process;
using test::shell_quote;

const std::string INSTALL = KESTROVANE_INSTALL_BINARY;
const std::string INSPECT = KESTROVANE_INSPECT_BINARY;
const std::string BENCH_DISK = KESTROVANE_BENCH_DISK;
const std::string LIMIT = "--as=" + std::to_string(64 << 20);

// The inspector's modes, each with its IMAGE or FILE where it takes one.
std::vector<std::vector<std::string>> inspect_modes(const std::string& slb,
                                                    const std::string& saved) {
    return {{},
            {"--json"},
            {"--plan", slb},
            {"--json", "--plan", slb},
            {"--verify", slb},
            {"--save", saved}};
}

process_result inspect_limited(const std::vector<std::string>& mode, const std::string& disk) {
    std::vector<std::string> argv{"prlimit", LIMIT, INSPECT};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.push_back(disk);
    return run_process(argv);
}

std::string words_of(const std::vector<std::string>& mode) {
    std::string text = "kestrovane-inspect";
    for (const std::string& w : mode) {
        text += " " + w;
    }
    return text;
}

// rdb_BlockBytes 4096 and 20,000 BADB blocks past the area whose 509 pairs each all name good
// block 3 (one distinct replacement block); rdb_BlockBytes 0x80000000 and one BADB block of
// 268 million pairs, all naming block 0, whose replacement data covers the whole area. Under
// 64 MiB each mode answers as on any disk: the map, the plan and the install of the first; the
// second has no room, and says so.
TEST(BoundedMemory, RepeatedBadBlockPairsCostNothingInAnyMode) {
    SKIP_WHEN_SANITIZED();
    REQUIRE_ENVIRONMENT(test::namespace_unavailable());
    struct disk_case {
        const char* layout;
        const char* count;
        int plan_status; // of --plan and --json --plan
        int install_status;
        const char* install_error;
    };
    const disk_case cases[] = {
        {"repeated", "20000", 0, 0, ""},
        {"huge", "1", 1, 255, "kestrovane-install: Not enough free blocks!\n"},
    };
    for (const disk_case& c : cases) {
        SCOPED_TRACE(c.layout);
        const test::scratch_dir dir;
        const std::string disk = (dir / "disk.img").string();
        const std::string slb = (dir / "slb").string();
        ASSERT_EQ(run_process({BENCH_DISK, disk, "pairs", c.layout, c.count}).status, 0);
        test::write_file(slb, test::pattern_bytes(20 * 492));
        const int expected[] = {0, 0, c.plan_status, c.plan_status, 1, 1};
        const auto modes = inspect_modes(slb, (dir / "saved").string());
        for (std::size_t i = 0; i < modes.size(); ++i) {
            const process_result r = inspect_limited(modes[i], disk);
            EXPECT_EQ(r.status, expected[i]) << words_of(modes[i]) << "\n" << r.err;
            EXPECT_EQ(r.err.find("memory"), std::string::npos) << words_of(modes[i]) << r.err;
        }
        const process_result r = test::run_with_private_dev("", test::sda_bound_to(disk),
                                                            {"prlimit", LIMIT, INSTALL, slb});
        EXPECT_EQ(r.status, c.install_status) << r.err;
        EXPECT_EQ(r.err, c.install_error);
    }
}

// Every mode of the inspector under address-space limits from the lowest at which it starts
// up by 32 KiB steps, on a disk with a chain: where memory runs out part way, the mode says so
// in its own words ("not enough memory", or the installer's "Not enough memory!" for --plan
// and --verify) with a documented status, never by a signal; and each mode but --verify, which
// needs no more than a start does, meets that point.
TEST(BoundedMemory, EveryInspectorModeSaysSoWhereMemoryRunsOut) {
    SKIP_WHEN_SANITIZED();
    const test::scratch_dir dir;
    const std::string disk = (dir / "disk.img").string();
    const std::string slb = (dir / "slb").string();
    ASSERT_EQ(run_process({BENCH_DISK, disk, "pairs", "repeated", "2000"}).status, 0);
    test::write_file(slb, test::pattern_bytes(20 * 492));
    {
        std::ostringstream out, err;
        const char* args[] = {"kestrovane-install", slb.c_str()};
        ASSERT_EQ(run_installer(args, disk.c_str(), out, err), EXIT_INSTALLED) << err.str();
    }
    const auto limited = [&](std::uint64_t bytes, std::vector<std::string> words) {
        std::vector<std::string> argv{"setarch", "-R", "prlimit", "--as=" + std::to_string(bytes),
                                      INSPECT};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_process(argv);
    };
    std::uint64_t start = 1 << 20;
    while (limited(start, {"--version"}).status != 0) {
        start += 32 << 10;
        ASSERT_LT(start, 64u << 20) << "the inspector starts under no limit up to 64 MiB";
    }
    const std::string saved = (dir / "saved").string();
    for (auto mode : inspect_modes(slb, saved)) {
        SCOPED_TRACE(words_of(mode));
        mode.push_back(disk);
        unsigned said = 0;
        int last = -1;
        for (std::uint64_t bytes = start; bytes < start + (4u << 20); bytes += 32 << 10) {
            std::filesystem::remove(saved);
            const process_result r = limited(bytes, mode);
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
                << "under " << bytes << " bytes: status " << r.status << "\n"
                << r.err;
            const bool out_of_memory =
                test::unwrapped(r.err).find("ot enough memory") != std::string::npos ||
                test::unwrapped(r.out).find("ot enough memory") != std::string::npos;
            said += out_of_memory ? 1u : 0u;
            if (out_of_memory && mode.front() == "--save") {
                EXPECT_FALSE(std::filesystem::exists(saved));
            }
            last = r.status;
        }
        // --verify reads the image piece by piece and holds no more than it needs to start.
        if (mode.front() != "--verify") {
            EXPECT_GT(said, 0u) << "memory never ran out";
        }
        EXPECT_EQ(last, 0) << "the mode never ran whole";
    }
}

// Every mode of both tools on the generator's disks under 64 MiB: a documented status every
// time (the inspector 0, 1 or 2; the installer 0 or 255), never a signal. The map and --json
// read every block of the area, so they run on areas the test can read through.
TEST(BoundedMemory, EveryModeOnTheGeneratorsDisksEndsWithItsOwnStatus) {
    SKIP_WHEN_SANITIZED();
    REQUIRE_ENVIRONMENT(test::namespace_unavailable());
    constexpr std::uint64_t DISKS = 300;
    const test::scratch_dir dir;
    const std::string slb = (dir / "slb").string();
    test::write_file(slb, test::pattern_bytes(12 * 492));
    std::string script = "status=0\n";
    for (std::uint64_t seed = 1; seed <= DISKS; ++seed) {
        const test::hostile_disk hostile = test::hostile_rdb_disk(seed);
        const std::string disk = (dir / ("disk" + std::to_string(seed))).string();
        ASSERT_TRUE(test::write_hostile_disk(hostile, disk.c_str())) << seed;
        const std::string saved = (dir / ("saved" + std::to_string(seed))).string();
        bool small_area = true;
        for (const test::placed_block& b : hostile.blocks) {
            if (b.number < 16 && load_be32(b.bytes, 0) == ID_RDSK &&
                load_be32(b.bytes, 132) >= 20000) {
                small_area = false;
            }
        }
        for (const auto& mode : inspect_modes(slb, saved)) {
            if (!small_area && (mode.empty() || mode.front() == "--json")) {
                continue;
            }
            const process_result r = inspect_limited(mode, disk);
            EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2)
                << "seed " << seed << ": " << words_of(mode) << " ended with " << r.status << "\n"
                << r.err << hostile.description;
            EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << seed << r.err;
        }
        // The installer last, as it changes the disk; all in one namespace.
        script += "mount --bind " + shell_quote(disk) + " /dev/sda || exit 99\n" + "prlimit " +
                  LIMIT + " " + shell_quote(INSTALL) + " " + shell_quote(slb) +
                  " >/dev/null 2>&1; s=$?\n" + "[ $s -eq 0 ] || [ $s -eq 255 ] || { echo seed " +
                  std::to_string(seed) + " status $s; status=1; }\n" +
                  "umount /dev/sda || exit 99\n";
    }
    script += "exit $status\n";
    const process_result r = test::run_with_private_dev("", "touch /dev/sda", {"sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
} // namespace kestrovane
