// SPDX-License-Identifier: GPL-2.0-or-later
// Every line the real kestrovane-inspect prints fits a terminal of 80 columns, in every mode,
// on the hostile generator's disks before and after an install, and on disks laid out for
// the longest lines: stranded and below-RDSK BOOT blocks, a cycle, rdb_blocks_hi below
// rdb_blocks_lo, a chain that must be cleared first. Needs no root: the disks are files.
#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/hostile_rdb.hpp"
#include "support/namespace_run.hpp"
#include "tool/installer.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovane {
namespace {

using test::process_result;
using test::scratch_dir;
using test::shell_quote;

const std::string INSPECT = KESTROVANE_INSPECT_BINARY;

constexpr std::size_t WIDTH = 80;

// The columns of a line: its characters, a UTF-8 sequence counting once.
std::size_t columns(const std::string& line) {
    std::size_t n = 0;
    for (const char c : line) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// A JSON line that holds one string and nothing else to break (a key and a string, or a
// string in a list): JSON cannot break a string.
bool lone_json_string(const std::string& line) {
    std::size_t i = line.find_first_not_of(' ');
    if (i == std::string::npos || line[i] != '"') {
        return false;
    }
    // An optional key of lower-case letters and underscores, then its string.
    const std::size_t key_end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", i + 1);
    if (key_end != i + 1 && key_end != std::string::npos &&
        line.compare(key_end, 4, "\": \"") == 0) {
        i = key_end + 3;
    }
    // The string: any character but a quote or a backslash, or a backslash and the next one.
    for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && ++i == line.size()) {
            return false;
        }
    }
    if (i == line.size()) {
        return false;
    }
    const std::string rest = line.substr(i + 1);
    return rest.empty() || rest == ",";
}

// Each line of `text` wider than 80 columns, with what printed it.
void expect_narrow(const std::string& text, const std::string& what, bool json = false) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (json && lone_json_string(line)) {
            continue;
        }
        EXPECT_LE(columns(line), WIDTH) << what << ":\n" << line;
    }
}

class InspectWidth : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(dir / "new.slb", test::pattern_bytes(5003, 3));
        // 1 MiB, more than any area here has room for: a refusal for room.
        test::write_file(dir / "large.slb", test::pattern_bytes(1 << 20, 4));
    }

    // Every mode of the inspector on `disk` (a file in the scratch directory, named as a user
    // in that directory would name it), both streams checked; the map (and its JSON form) only
    // with `map`, as it reads the whole area. Returns how many runs there were.
    int every_mode(const std::string& disk, const std::string& what, bool map = true) {
        std::vector<std::vector<std::string>> modes = {
            {"--plan", "new.slb", disk},
            {"--plan", "large.slb", disk},
            {"--json", "--plan", "new.slb", disk},
            {"--verify", "new.slb", disk},
            {"--verify", "large.slb", disk},
            {"--save", "saved-" + std::to_string(saves++) + ".slb", disk},
        };
        if (map) {
            modes.push_back({disk});
            modes.push_back({"--json", disk});
        }
        int runs = 0;
        for (const auto& words : modes) {
            std::string command =
                "cd " + shell_quote(dir.path().string()) + " && exec " + shell_quote(INSPECT);
            std::string shown = "kestrovane-inspect";
            for (const std::string& word : words) {
                command += " " + shell_quote(word);
                shown += " " + word;
            }
            const process_result r = test::run_process({"sh", "-c", command});
            EXPECT_LE(r.status, 2) << shown << " on " << what << "\n" << r.err;
            const bool json = words.front() == "--json";
            expect_narrow(r.out, shown + " on " + what + ", standard output", json);
            expect_narrow(r.err, shown + " on " + what + ", standard error");
            ++runs;
        }
        return runs;
    }

    // Installs new.slb on the disk file, in process, as kestrovane-install would.
    int install(const std::string& disk) {
        const std::string image = (dir / "new.slb").string();
        const std::string device = (dir / disk).string();
        const char* args[] = {"kestrovane-install", image.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_installer(args, device.c_str(), out, err);
        expect_narrow(out.str(), "kestrovane-install on " + disk + ", standard output");
        expect_narrow(err.str(), "kestrovane-install on " + disk + ", standard error");
        return status;
    }

    scratch_dir dir;
    int saves = 0;
};

TEST_F(InspectWidth, EveryModeFitsEightyColumnsOnTheHostileGeneratorsDisks) {
    int runs = 0;
    int installed = 0;
    int mapped = 0;
    for (std::uint64_t seed = 1; seed <= 120; ++seed) {
        const test::hostile_disk disk = test::hostile_rdb_disk(seed);
        const std::string name = "hostile-" + std::to_string(seed) + ".img";
        ASSERT_TRUE(test::write_hostile_disk(disk, (dir / name).c_str()));
        const std::string what = name + " (" + disk.description + ")";
        // Some disks are sparse files of terabytes, whose map would read for hours.
        const bool map = disk.bytes <= (std::uint64_t{64} << 20);
        mapped += map ? 1 : 0;
        runs += every_mode(name, what, map);
        if (install(name) == 0) {
            ++installed;
            runs += every_mode(name, what + ", after an install", map);
        }
        std::filesystem::remove(dir / name);
    }
    std::printf("[ info ] %d runs of the inspector; %d of the 120 disks mapped, %d installed\n",
                runs, mapped, installed);
    EXPECT_GT(installed, 0) << "no disk took an install: the modes after one went untried";
}

TEST_F(InspectWidth, EveryModeFitsEightyColumnsOnTheDisksOfItsLongestLines) {
    struct laid_out {
        const char* what;
        void (*lay)(test::disk_image&);
    };
    const laid_out disks[] = {
        {"rdb_blocks_hi below rdb_blocks_lo",
         [](test::disk_image& d) { d.put(0, test::rdsk_block(40, 20, END_OF_CHAIN)); }},
        {"a chain of two blocks that name each other, and stranded BOOT blocks",
         [](test::disk_image& d) {
             d.put(0, test::rdsk_block(0, 63, 5));
             d.put(5, test::boot_block(6, {1, 2, 3}));
             d.put(6, test::boot_block(5, {1, 2, 3}));
             for (block_number n = 30; n < 40; n += 2) {
                 d.put(n, test::boot_block(END_OF_CHAIN, {1, 2, 3}));
             }
         }},
        {"BOOT blocks below the RDSK block and a chain of another id's block",
         [](test::disk_image& d) {
             d.put(1, test::boot_block(END_OF_CHAIN, {1, 2, 3}));
             d.put(3, test::rdsk_block(0, 63, 10));
             d.put(10, test::block_with_id(ID_PART, 64));
         }},
        {"a long chain that the reinstall reuses, so boot_chain is cleared first",
         [](test::disk_image& d) { d.put(0, test::rdsk_block(0, 63, END_OF_CHAIN)); }},
    };
    for (const laid_out& d : disks) {
        SCOPED_TRACE(d.what);
        test::disk_image disk(64, "laid-out.img");
        d.lay(disk);
        std::filesystem::copy_file(disk.path(), dir / "laid-out.img",
                                   std::filesystem::copy_options::overwrite_existing);
        every_mode("laid-out.img", d.what);
        if (install("laid-out.img") == 0) {
            every_mode("laid-out.img", std::string(d.what) + ", after an install");
        }
    }
}

} // namespace
} // namespace kestrovane
