// SPDX-License-Identifier: GPL-2.0-or-later
// The inspector's --plan and room line against what the installer then really does: the same
// refusals with the same messages, the same blocks erased and taken, the same write order
// and count, and room for exactly the largest image that the install then accepts.
#include "disk/rigid_disk_block.hpp"
#include "inspect/text_form.hpp"
#include "support/disk_image.hpp"
#include "support/file_modes.hpp"
#include "support/unwrapped.hpp"
#include "tool/inspect.hpp"
#include "tool/installer.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrovane {
namespace {

using test::boot_block;
using test::disk_image;
using test::scratch_dir;

struct run_result {
    int status;
    std::string out;
    std::string err;
    device_record record;
};

run_result inspect(const std::vector<std::string>& words) {
    std::vector<const char*> args{"kestrovane-inspect"};
    for (const auto& w : words) {
        args.push_back(w.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_inspect(args, out, err);
    return {status, out.str(), err.str(), {}};
}

run_result install(const std::filesystem::path& disk, const std::filesystem::path& image) {
    const char* args[] = {"kestrovane-install", image.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    run_result r{0, "", "", {}};
    r.status = run_installer(args, disk.c_str(), out, err, &r.record);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// The value after `label` on the line that starts with it, with the lines it goes on to.
std::string line_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find("\n" + label);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + 1 + label.size();
    std::string line = text.substr(from, text.find('\n', from) - from);
    // A line too long for 80 columns goes on under its text, indented past its label.
    for (std::size_t end = from + line.size();
         end < text.size() && text.compare(end + 1, 15, std::string(15, ' ')) == 0;) {
        const std::size_t next = text.find_first_not_of(' ', end + 1);
        const std::size_t next_end = std::min(text.find('\n', next), text.size());
        line += " " + text.substr(next, next_end - next);
        end = next_end;
    }
    return line;
}

// "3 blocks: 1-2, 7" as the set {1, 2, 7}.
std::set<block_number> blocks_of(const std::string& listing) {
    std::set<block_number> blocks;
    const std::size_t colon = listing.find(": ");
    if (colon == std::string::npos) {
        return blocks;
    }
    std::istringstream runs(listing.substr(colon + 2));
    for (std::string run; std::getline(runs, run, ',');) {
        const std::size_t dash = run.find('-');
        const auto first = static_cast<block_number>(std::stoul(run.substr(0, dash)));
        const auto last = dash == std::string::npos
                              ? first
                              : static_cast<block_number>(std::stoul(run.substr(dash + 1)));
        for (block_number n = first; n <= last; ++n) {
            blocks.insert(n);
        }
    }
    return blocks;
}

// The blocks of the runs [{"first": 1, "last": 2}, ...] that the JSON form lists.
std::set<block_number> json_blocks(const nlohmann::ordered_json& runs) {
    std::set<block_number> blocks;
    for (const auto& run : runs) {
        for (auto n = run.at("first").get<block_number>(); n <= run.at("last").get<block_number>();
             ++n) {
            blocks.insert(n);
        }
    }
    return blocks;
}

struct plan_case {
    const char* what;
    std::function<void(const disk_image&)> lay_out;
    std::size_t image_bytes;
    // The plan's own lines where the case fixes them; what the install then does is checked
    // against the plan either way.
    std::string chain_line = "";
    std::string taken_line = "";
};

const plan_case CASES[] = {
    {"a first install around partition blocks",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
         disk.put(3, test::block_with_id(ID_PART, 64));
     },
     5 * 492},
    {"a reinstall over the same blocks, with a damaged RDSK candidate before the RDSK block",
     [](const disk_image& disk) {
         disk.put(0, test::with_bad_sum(test::rdsk_block(0, 63, END_OF_CHAIN)));
         disk.put(1, test::rdsk_block(0, 63, 2));
         disk.put(2, boot_block(3, {1}));
         disk.put(3, boot_block(END_OF_CHAIN, {2}));
     },
     2 * 492},
    {"a shorter chain, so the old tail is only erased",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 63, 1));
         for (block_number n = 1; n < 6; ++n) {
             disk.put(n, boot_block(n == 5 ? END_OF_CHAIN : n + 1, {n}));
         }
     },
     2 * 492},
    {"stranded blocks of an interrupted install, taken because the chain needs them",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 9, END_OF_CHAIN));
         for (block_number n = 3; n <= 7; ++n) {
             disk.put(n, boot_block(n + 1, {n}));
         }
     },
     7 * 492},
    {"a chain that starts below the old one and never meets it",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 63, 20));
         disk.put(20, boot_block(21, {1}));
         disk.put(21, boot_block(END_OF_CHAIN, {2}));
     },
     3 * 492},
    {"stranded blocks below a free one, taken lowest first",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 4, END_OF_CHAIN));
         disk.put(1, boot_block(2, {1}));
         disk.put(2, boot_block(END_OF_CHAIN, {2}));
         disk.put(3, test::block_with_id(ID_PART, 64));
     },
     2 * 492, "2 blocks: 1-2", "2 blocks: 1-2"},
    {"of three stranded blocks, only the one the chain needs",
     [](const disk_image& disk) {
         disk.put(0, test::rdsk_block(0, 12, END_OF_CHAIN));
         for (const block_number n : {1u, 2u, 3u, 4u, 6u, 7u, 8u, 9u}) {
             disk.put(n, test::block_with_id(ID_PART, 64));
         }
         for (block_number n = 10; n <= 12; ++n) {
             disk.put(n, boot_block(n == 12 ? END_OF_CHAIN : n + 1, {n}));
         }
     },
     2 * 492, "2 blocks: 5, 10", "1 block: 10"},
};

TEST(Plan, NamesExactlyTheBlocksAndWritesTheInstallThenMakes) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.what);
        disk_image disk(64);
        c.lay_out(disk);
        scratch_dir dir;
        test::write_file(dir / "slb", test::pattern_bytes(c.image_bytes, 7));
        // Read-only, as the inspector opens it: a write would fail and change nothing anyway,
        // so the bytes and the time of the last change are compared too.
        ASSERT_EQ(::chmod(disk.path().c_str(), 0444), 0);
        const auto before = disk.bytes();
        std::set<block_number> boot_before;
        for (block_number n = 1; n < 64; ++n) {
            if (load_be32(disk.get(n), 0) == ID_BOOT) {
                boot_before.insert(n);
            }
        }
        struct stat status_before {};
        ASSERT_EQ(::stat(disk.path().c_str(), &status_before), 0);
        const run_result plan = inspect({"--plan", (dir / "slb").string(), disk.path().string()});
        struct stat status_after {};
        ASSERT_EQ(::stat(disk.path().c_str(), &status_after), 0);
        EXPECT_EQ(disk.bytes(), before) << "the plan wrote to the device";
        EXPECT_EQ(status_after.st_mtim.tv_nsec, status_before.st_mtim.tv_nsec);
        EXPECT_EQ(status_after.st_mtim.tv_sec, status_before.st_mtim.tv_sec);
        ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
        if (!c.chain_line.empty()) {
            EXPECT_EQ(line_after(plan.out, "New chain      "), c.chain_line) << plan.out;
            EXPECT_EQ(line_after(plan.out, "Stranded taken "), c.taken_line) << plan.out;
        }
        const auto json = nlohmann::ordered_json::parse(
            inspect({"--json", "--plan", (dir / "slb").string(), disk.path().string()}).out);
        ASSERT_EQ(::chmod(disk.path().c_str(), 0644), 0);

        const run_result done = install(disk.path(), dir / "slb");
        ASSERT_EQ(done.status, 0) << done.err;
        std::set<block_number> chain;
        std::set<block_number> erased_only;
        std::size_t writes = 0;
        std::size_t flushes = 0;
        for (const auto& event : done.record) {
            if (event.what == device_event::kind::flush) {
                ++flushes;
                continue;
            }
            ++writes;
            if (block_id(event.bytes) == ID_BOOT) {
                chain.insert(event.block);
            } else if (block_id(event.bytes) == END_OF_CHAIN) {
                erased_only.insert(event.block);
            }
        }
        const bool cleared_first = done.record.size() > 1 &&
                                   block_id(done.record[0].bytes) == ID_RDSK &&
                                   done.record[1].what == device_event::kind::flush;

        EXPECT_EQ(blocks_of(line_after(plan.out, "New chain      ")), chain) << plan.out;
        std::set<block_number> erased = blocks_of(line_after(plan.out, "Erase          "));
        for (const block_number n : chain) {
            erased.erase(n);
        }
        EXPECT_EQ(erased, erased_only) << plan.out;
        // Blocks that said BOOT and that the erase did not free, which the chain now holds.
        std::set<block_number> reclaimed;
        const std::set<block_number> erase = blocks_of(line_after(plan.out, "Erase          "));
        for (const block_number n : chain) {
            if (boot_before.contains(n) && !erase.contains(n)) {
                reclaimed.insert(n);
            }
        }
        EXPECT_EQ(blocks_of(line_after(plan.out, "Stranded taken ")), reclaimed) << plan.out;
        EXPECT_EQ(json_blocks(json["plan"]["reclaimed"]), reclaimed) << json.dump();
        EXPECT_EQ(line_after(plan.out, "Clear first    ").starts_with("yes"), cleared_first)
            << plan.out;
        EXPECT_EQ(line_after(plan.out, "Writes         "),
                  std::to_string(writes) + " blocks, " + std::to_string(writes * 512) + " bytes; " +
                      std::to_string(flushes) + " flushes")
            << plan.out;
        // What the installer printed before it wrote is what the plan says it would print.
        std::string said;
        std::istringstream lines(done.out);
        for (std::string line;
             std::getline(lines, line) && line.find("slb ...") == std::string::npos;) {
            said += "It would say   " + line + "\n";
        }
        EXPECT_NE(plan.out.find(said + "It would       install\n"), std::string::npos) << plan.out;
    }
}

TEST(Plan, ARefusalIsTheInstallersOwnMessage) {
    scratch_dir dir;
    test::write_file(dir / "big.slb", test::pattern_bytes(70 * 492, 8));
    test::write_file(dir / "tiny.slb", {1, 2, 3});
    test::write_file(dir / "fits.slb", test::pattern_bytes(10 * 492, 9));
    test::write_file(dir / "closed.slb", test::pattern_bytes(10 * 492, 9));
    ASSERT_EQ(::chmod((dir / "closed.slb").c_str(), 0), 0);
    struct refusal_case {
        const char* what;
        bool has_rdsk;
        std::string image;
        const char* token; // the JSON form's
    };
    const refusal_case cases[] = {
        {"no room", true, (dir / "big.slb").string(), "no_room"},
        {"a missing image", true, (dir / "missing.slb").string(), "cannot_stat_image"},
        {"an image that cannot be opened", true, (dir / "closed.slb").string(),
         "cannot_open_image"},
        {"an image of no whole longword", true, (dir / "tiny.slb").string(), "image_too_small"},
        {"a directory", true, dir.path().string(), "image_not_regular"},
        {"no RDSK block", false, (dir / "fits.slb").string(), "cannot_find_rdb"},
    };
    // A file of mode 0 cannot be opened, by root either.
    const test::file_modes_obeyed obeyed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk_image disk(64);
        if (c.has_rdsk) {
            disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
        }
        const run_result plan = inspect({"--plan", c.image, disk.path().string()});
        const run_result json = inspect({"--json", "--plan", c.image, disk.path().string()});
        const auto before = disk.bytes();
        const run_result done = install(disk.path(), c.image);
        ASSERT_EQ(done.status, 255);
        EXPECT_EQ(disk.bytes(), before);
        EXPECT_EQ(plan.status, 1) << plan.out << plan.err;
        EXPECT_EQ(line_after(plan.out, "It would       "),
                  "refuse: " + done.err.substr(0, done.err.size() - 1))
            << plan.out;
        EXPECT_EQ(json.status, 1) << json.err;
        EXPECT_EQ(nlohmann::json::parse(json.out)["plan"]["refusal_token"], nlohmann::json(c.token))
            << json.out;
    }
    disk_image disk(64);
    disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
    EXPECT_EQ(inspect({"--plan", (dir / "fits.slb").string(), disk.path().string()}).status, 0);
    EXPECT_EQ(inspect({"--plan"}).status, 2) << "--plan needs an image";
    EXPECT_EQ(inspect({"--plan", "x", "--verify", "y", disk.path().string()}).status, 2);
}

TEST(Plan, PlanAndVerifyRefuseAnImageInTheInstallersWords) {
    // Files that are not an image's bytes: a FIFO (no size), a directory, and a file of sysfs,
    // which says it is regular and of 4096 bytes and yields a handful.
    scratch_dir dir;
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> images{fifo, dir.path().string()};
    for (const char* path :
         {"/sys/kernel/uevent_seqnum", "/sys/kernel/profiling", "/sys/kernel/address_bits"}) {
        struct stat status {};
        if (::stat(path, &status) == 0 && S_ISREG(status.st_mode)) {
            images.emplace_back(path);
            break;
        }
    }
    ASSERT_EQ(images.size(), 3u) << "no sysfs attribute of the usual kind here";
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        disk_image disk(64);
        disk.put(0, test::rdsk_block(0, 63, 1));
        disk.put(1, boot_block(END_OF_CHAIN, {7}));
        const run_result done = install(disk.path(), image);
        ASSERT_EQ(done.status, 255);
        const std::string words = image + " is not a regular file!";
        ASSERT_EQ(done.err, "kestrovane-install: " + words + "\n");

        const run_result plan = inspect({"--plan", image, disk.path().string()});
        EXPECT_EQ(plan.status, 1) << plan.err;
        EXPECT_EQ(line_after(plan.out, "It would       "), "refuse: kestrovane-install: " + words);
        const run_result json = inspect({"--json", "--plan", image, disk.path().string()});
        EXPECT_EQ(json.status, 1) << json.err;
        EXPECT_NE(json.out.find("\"refusal_token\": \"image_not_regular\""), std::string::npos)
            << json.out;

        const run_result verify = inspect({"--verify", image, disk.path().string()});
        EXPECT_EQ(verify.status, 2);
        EXPECT_EQ(test::unwrapped(verify.err), "kestrovane-inspect: " + words + "\n");
        EXPECT_EQ(verify.out, "");
    }
}

TEST(Plan, ARefusalOfTwoLinesKeepsTheSecondUnderTheFirst) {
    install_forecast forecast;
    forecast.image_path = "big.slb";
    forecast.device_path = "/dev/sda";
    forecast.refused = refusal{refusal_kind::no_room};
    forecast.refused.unreadable = 10;
    std::ostringstream out;
    print_plan(forecast, out);
    EXPECT_EQ(out.str(), "Plan           kestrovane-install big.slb, on /dev/sda\n"
                         "It would       refuse: kestrovane-install: Cannot read block 10!\n"
                         "                       kestrovane-install: Not enough free blocks!\n");
}

TEST(Room, AnAreaWithNoRoomSaysSoInASentence) {
    disk_image disk(48);
    disk.put(0, test::rdsk_block(0, 3, END_OF_CHAIN));
    for (block_number n = 1; n <= 3; ++n) {
        disk.put(n, test::block_with_id(ID_PART, 64));
    }
    const run_result map = inspect({disk.path().string()});
    EXPECT_NE(map.out.find("\nRoom for no image: not one block would be free, even with the old "
                           "chain erased.\n"),
              std::string::npos)
        << map.out;
}

TEST(Room, TheLargestImageItNamesInstallsAndOneLongwordMoreDoesNot) {
    struct room_case {
        const char* what;
        std::function<void(const disk_image&)> lay_out;
    };
    const room_case cases[] = {
        {"an empty area",
         [](const disk_image& disk) { disk.put(0, test::rdsk_block(0, 40, END_OF_CHAIN)); }},
        {"an old chain and partition blocks in the area",
         [](const disk_image& disk) {
             disk.put(2, test::rdsk_block(0, 40, 5));
             disk.put(4, test::block_with_id(ID_PART, 64));
             disk.put(5, boot_block(9, {1}));
             disk.put(9, boot_block(END_OF_CHAIN, {2}));
             disk.put(12, boot_block(END_OF_CHAIN, {3})); // stranded: room when needed
         }},
        {"an area longer than the device",
         [](const disk_image& disk) { disk.put(0, test::rdsk_block(0, 5000, END_OF_CHAIN)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk_image disk(48);
        c.lay_out(disk);
        const run_result map = inspect({disk.path().string()});
        ASSERT_EQ(map.status, 0) << map.err;
        const std::string room = line_after(map.out, "Room for an image of up to ");
        ASSERT_FALSE(room.empty()) << map.out;
        const std::size_t largest = std::stoul(room);
        scratch_dir dir;
        test::write_file(dir / "more.slb", test::pattern_bytes(largest + 4, 3));
        test::write_file(dir / "largest.slb", test::pattern_bytes(largest, 4));
        const auto before = disk.bytes();
        EXPECT_EQ(install(disk.path(), dir / "more.slb").err,
                  "kestrovane-install: Not enough free blocks!\n");
        EXPECT_EQ(disk.bytes(), before);
        EXPECT_EQ(install(disk.path(), dir / "largest.slb").status, 0);
    }
}

} // namespace
} // namespace kestrovane
