// SPDX-License-Identifier: GPL-2.0-or-later
// Runs of the real binary that something tries to cut in half: signals just before its device
// writes, a reader that leaves early, closed standard streams, resource limits, a second
// installer, an image that changes under it. The disk must end untouched or exactly as an
// uninterrupted run leaves it, with status 0 exactly in the latter case; and no crash state of
// a recorded run, nor a run stopped by a failing write, may hold a chain of anything but the
// old image or the new one.
#include "disk/rigid_disk_block.hpp"
#include "support/crash_states.hpp"
#include "support/disk_image.hpp"
#include "support/environment.hpp"
#include "support/namespace_run.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

namespace kestrovane {
namespace {

using test::disk_image;
using test::process_result;
using test::run_with_private_dev;
using test::shell_quote;

const std::string BINARY = KESTROVANE_INSTALL_BINARY;
const std::string INSPECT = KESTROVANE_INSPECT_BINARY;
const std::string INTERPOSER = KESTROVANE_INTERPOSER;
const std::string MEMORY_INTERPOSER = KESTROVANE_MEMORY_INTERPOSER;
constexpr const char* SUCCESS_OUTPUT = "kestrovane-install: Erasing old slb ... done!\n"
                                       "kestrovane-install: Writing new slb ... done!\n";

class Interrupts : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ENVIRONMENT(test::namespace_unavailable());
        // A 256-block disk whose area holds a 40-block chain of the old image.
        disk.put(0, test::rdsk_block(0, 255, END_OF_CHAIN));
        test::write_file(dir / "old.slb", test::pattern_bytes(40 * 492, 3));
        test::write_file(slb, test::pattern_bytes(40 * 492 - 100, 4));
        ASSERT_EQ(library_install(disk.path(), dir / "old.slb"), 0);
        before = disk.bytes();
        disk_image copy(256, "expected.img");
        test::write_file(copy.path(), before);
        ASSERT_EQ(library_install(copy.path(), slb), 0);
        expected = copy.bytes();
        ASSERT_NE(expected, before);
    }

    static int library_install(const std::filesystem::path& disk_path,
                               const std::filesystem::path& image) {
        std::ostringstream out;
        std::ostringstream err;
        const char* args[] = {"kestrovane-install", image.c_str()};
        return run_installer(args, disk_path.c_str(), out, err);
    }

    // The binary with the interposer preloaded and the given settings.
    std::vector<std::string> preloaded(const std::vector<std::string>& settings) const {
        return preloaded(settings, {BINARY, slb.string()});
    }

    // The command `tool`, run with the interposer preloaded under `settings`.
    static std::vector<std::string> preloaded(const std::vector<std::string>& settings,
                                              const std::vector<std::string>& tool) {
        std::vector<std::string> command{"env", "LD_PRELOAD=" + INTERPOSER,
                                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        command.insert(command.end(), settings.begin(), settings.end());
        command.insert(command.end(), tool.begin(), tool.end());
        return command;
    }

    // A bash script that runs its arguments with standard output on this disk's file and, once
    // the run holds /dev/sda open, binds `bound_after` over /dev/sda.
    std::string rebinding_script(const std::filesystem::path& bound_after) const {
        return "\"$@\" 1<>" + shell_quote(disk.path().string()) +
               " & pid=$!\n"
               "until ls -l /proc/$pid/fd 2>/dev/null | grep -q ' -> /dev/sda$'; do\n"
               "  kill -0 $pid 2>/dev/null || break; sleep 0.01\n"
               "done\n"
               "mount --bind " +
               shell_quote(bound_after.string()) + " /dev/sda || exit 99\nwait $pid";
    }

    // Puts the disk back as it was before the run.
    void restore() const { test::write_file(disk.path(), before); }

    // Runs the real binary again on a crash state, as the user does after a power loss.
    test::rerun_install rerun_of(const std::filesystem::path& image) const {
        return [this, image](std::vector<std::uint8_t>& state) {
            const auto state_file = dir / "crash-state.img";
            test::write_file(state_file, state);
            const int status =
                run_with_private_dev("", test::sda_bound_to(state_file), {BINARY, image.string()})
                    .status;
            state = test::read_file(state_file);
            return status;
        };
    }

    test::scratch_dir dir;
    disk_image disk{256};
    std::filesystem::path slb = dir / "new.slb";
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> expected;
};

TEST_F(Interrupts, NoCrashStateOfARecordedRunHoldsAWrongChain) {
    const auto record_file = dir / "record";
    const process_result r =
        run_with_private_dev("", test::sda_bound_to(disk.path()),
                             preloaded({"KESTROVANE_RECORD=" + record_file.string()}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(disk.bytes(), expected);
    const device_record record = test::read_interposer_record(record_file.string());
    std::size_t flushes = 0;
    for (const auto& event : record) {
        flushes += event.what == device_event::kind::flush ? 1 : 0;
    }
    // 40 old blocks, 40 new ones in the same place, the RDSK block cleared and relinked.
    EXPECT_EQ(record.size() - flushes, 42u);
    EXPECT_EQ(flushes, 3u);
    // Reruns of the real binary on one state in 5, whatever kind of state it is.
    const test::crash_tally tally =
        test::tally_crash_states(before, record, 500, 1, rerun_of(slb), 5);
    EXPECT_EQ(tally.wrong, 0u) << tally.first_wrong;
    EXPECT_GT(tally.old_image, 0u);
    EXPECT_GT(tally.new_image, 0u);
    EXPECT_GT(tally.reruns, 100u);
    EXPECT_EQ(tally.failed_reruns, 0u) << tally.first_failed_rerun;
    std::cout << "crash states of the real binary: " << tally.states << " tried; old image "
              << tally.old_image << ", new image " << tally.new_image << ", no chain "
              << tally.no_chain << ", wrong image " << tally.wrong << "; reruns " << tally.reruns
              << ", failed " << tally.failed_reruns << "\n";
}

TEST_F(Interrupts, NoCrashStateOfAReinstallOnAPartedDiskHoldsAWrongChainAndARerunRepairsIt) {
    REQUIRE_ENVIRONMENT(test::parted_unavailable());
    struct parted_case {
        const char* what;
        std::uint64_t disk_blocks;
        std::vector<std::string> partitions; // parted's mkpart words
        std::uint64_t keep_blocks;           // the disk is cut to these after parted
        std::size_t old_bytes;
        std::size_t new_bytes;
        unsigned rerun_every;
        std::uint64_t least_reruns;
    };
    const parted_case cases[] = {
        // A longer image: the new chain takes the old one's blocks and runs on past them.
        {"two partitions, a longer image",
         32768,
         {"mkpart", "primary", "1MiB", "4MiB", "mkpart", "primary", "4MiB", "7MiB"},
         2048,
         40 * 492,
         60 * 492,
         5,
         80},
        // The area GNU parted leaves before a partition at 2 MiB: the RDSK block at 2 and room
        // for 379 blocks. A 100,000-byte image takes 204 of them, so after a crash the old or
        // new blocks that nothing reaches any more are needed for the rerun. Only the area
        // matters, and a short copy of the disk keeps each rerun quick.
        {"images of more than half the area",
         33 * 2048,
         {"mkpart", "primary", "2MiB", "32MiB"},
         384,
         100000,
         100000,
         4,
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const disk_image parted_disk(c.disk_blocks, "parted.img");
        std::vector<std::string> parted{"parted", "-s", parted_disk.path().string(), "mklabel",
                                        "amiga"};
        parted.insert(parted.end(), c.partitions.begin(), c.partitions.end());
        ASSERT_EQ(test::run_process(parted).status, 0);
        std::filesystem::resize_file(parted_disk.path(), c.keep_blocks * BLOCK_SIZE);
        const auto install = [&](const std::vector<std::string>& command) {
            return run_with_private_dev("", test::sda_bound_to(parted_disk.path()), command);
        };
        test::write_file(dir / "old.slb", test::pattern_bytes(c.old_bytes, 21));
        test::write_file(slb, test::pattern_bytes(c.new_bytes, 22));
        ASSERT_EQ(install({BINARY, (dir / "old.slb").string()}).status, 0);
        const auto parted_before = parted_disk.bytes();
        const auto record_file = dir / "parted.record";
        std::filesystem::remove(record_file); // the interposer adds to what it finds
        ASSERT_EQ(install(preloaded({"KESTROVANE_RECORD=" + record_file.string()})).status, 0);
        const auto chain = test::firmware_chain(parted_disk.bytes());
        ASSERT_TRUE(chain);
        EXPECT_EQ(*chain, test::pattern_bytes(c.new_bytes / 4 * 4, 22));
        const auto tally = test::tally_crash_states(
            parted_before, test::read_interposer_record(record_file.string()), 300, 1,
            rerun_of(slb), c.rerun_every);
        EXPECT_EQ(tally.wrong, 0u) << tally.first_wrong;
        EXPECT_GT(tally.old_image, 0u);
        EXPECT_GT(tally.new_image, 0u);
        EXPECT_GT(tally.reruns, c.least_reruns);
        EXPECT_EQ(tally.failed_reruns, 0u) << tally.first_failed_rerun;
        std::cout << "crash states of a reinstall on a parted disk, " << c.what << ": "
                  << tally.states << " tried; old image " << tally.old_image << ", new image "
                  << tally.new_image << ", no chain " << tally.no_chain << ", wrong image "
                  << tally.wrong << "; reruns " << tally.reruns << ", failed "
                  << tally.failed_reruns << "\n";
    }
}

TEST_F(Interrupts, NoSignalEndsARunThatHasBegunToWrite) {
    // How many device writes the run makes, so that the signal can come before the first,
    // one in the middle and the last.
    const auto record_file = dir / "record";
    ASSERT_EQ(run_with_private_dev("", test::sda_bound_to(disk.path()),
                                   preloaded({"KESTROVANE_RECORD=" + record_file.string()}))
                  .status,
              0);
    const auto record = test::read_record_calls(record_file.string());
    ASSERT_GE(record, 3u);
    // Every signal Linux has, but the two nothing can hold: the faults sent as signals, those
    // whose default is to be ignored, and SIGCONT, included.
    std::vector<int> signals;
    for (int signal = 1; signal <= 64; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            signals.push_back(signal);
        }
    }
    for (const int signal : signals) {
        for (const std::size_t at : {std::size_t{1}, (record + 1) / 2, record}) {
            restore();
            const std::string setting =
                "KESTROVANE_SIGNAL_AT=" + std::to_string(signal) + ":" + std::to_string(at);
            // A run that a signal stopped would wait for ever; it is killed after a while.
            auto command = preloaded({setting});
            command.insert(command.begin(), {"timeout", "--signal=KILL", "5"});
            const process_result r =
                run_with_private_dev("", test::sda_bound_to(disk.path()), command);
            EXPECT_EQ(r.status, 0) << setting << "\n" << r.err;
            EXPECT_EQ(r.out, SUCCESS_OUTPUT) << setting;
            EXPECT_EQ(disk.bytes(), expected) << setting;
        }
    }
}

// The writes ("W" and the block) and flushes ("F") of a record, in order.
std::string reached(const device_record& record) {
    std::string text;
    for (const auto& event : record) {
        text += text.empty() ? "" : " ";
        text += event.what == device_event::kind::flush ? "F" : "W" + std::to_string(event.block);
    }
    return text;
}

TEST_F(Interrupts, AWriteThatFailsOnAFreedBlockStopsTheRunThere) {
    // A shorter image frees the old chain's tail, block by block. When one of those writes
    // fails, nothing may follow it: not the new chain, and above all not the RDSK block naming
    // it. What firmware boots then is no chain at all, or the old one whole.
    //
    // A second disk whose ten-block old chain lies at 11 to 20, above blocks that were taken
    // when it was installed and are free now: the new chain fits below it, so the RDSK block
    // goes on naming the old chain, whole, until the new one is whole and named; only then is
    // the old one freed, and a write that fails there leaves the new chain named.
    disk_image high(256, "high.img");
    high.put(0, test::rdsk_block(0, 255, END_OF_CHAIN));
    for (block_number n = 1; n <= 10; ++n) {
        high.put(n, test::block_with_id(ID_PART, 64));
    }
    const auto ten = test::pattern_bytes(10 * 492, 10);
    test::write_file(dir / "ten.slb", ten);
    ASSERT_EQ(library_install(high.path(), dir / "ten.slb"), 0);
    for (block_number n = 1; n <= 10; ++n) {
        high.put(n, disk_block{});
    }
    struct failing_case {
        const char* what;
        std::vector<std::uint8_t> disk_before;
        std::size_t image_bytes;
        block_number failing;
        std::string reached;
        std::optional<std::vector<std::uint8_t>> boots;
        std::string out = "kestrovane-install: Erasing old slb ...\n";
        const char* fault = "KESTROVANE_FAIL_BLOCK=";
    };
    const std::string chain_cut = "kestrovane-install: Erasing old slb ... done!\n"
                                  "kestrovane-install: Writing new slb ...\n";
    const failing_case cases[] = {
        {"30 blocks over the old chain's 40, the RDSK block cleared first", before, 30 * 492, 35,
         "W0 F W31 W32 W33 W34", std::nullopt},
        {"5 blocks below the old chain's 10, a block of the new chain failing", high.bytes(),
         5 * 492, 3, "W1 W2", ten, chain_cut},
        {"5 blocks below the old chain's 10, freeing the old chain after the relink", high.bytes(),
         5 * 492, 11, "W1 W2 W3 W4 W5 F W0 F", test::pattern_bytes(5 * 492, 12), SUCCESS_OUTPUT},
        // Writes through the cache of block 3's page (blocks 0 to 7) fail at once: each block
        // before it is written alone, past the cache, and counted as one.
        {"5 blocks below the old chain's 10, block 3 bad through its page", high.bytes(), 5 * 492,
         3, "W1 W2", ten, chain_cut, "KESTROVANE_BAD_PAGE="},
    };
    const auto record_file = dir / "record";
    for (const auto& c : cases) {
        test::write_file(disk.path(), c.disk_before);
        test::write_file(slb, test::pattern_bytes(c.image_bytes, 12));
        std::filesystem::remove(record_file);
        const process_result r =
            run_with_private_dev("", test::sda_bound_to(disk.path()),
                                 preloaded({"KESTROVANE_RECORD=" + record_file.string(),
                                            c.fault + std::to_string(c.failing)}));
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err,
                  "kestrovane-install: Cannot write block " + std::to_string(c.failing) + "!\n")
            << c.what;
        EXPECT_EQ(reached(test::read_interposer_record(record_file.string())), c.reached) << c.what;
        const auto after = disk.bytes();
        EXPECT_EQ(test::firmware_chain(after), c.boots) << c.what;
        EXPECT_TRUE(std::equal(
            after.begin() + static_cast<std::ptrdiff_t>(c.failing * BLOCK_SIZE), after.end(),
            c.disk_before.begin() + static_cast<std::ptrdiff_t>(c.failing * BLOCK_SIZE)))
            << c.what << ": the failing block and those after it are as they were";
    }
}

TEST_F(Interrupts, ASignalBeforeTheFirstWriteEndsTheRunAndLeavesTheDisk) {
    // The open of the image is held up; a SIGTERM then ends the run as usual.
    const std::string script = "\"$@\" 0<&0 & pid=$!; sleep 0.3; kill -TERM $pid; wait $pid";
    auto command = preloaded({"KESTROVANE_DELAY_OPEN=" + slb.string() + ":2000"});
    command.insert(command.begin(), {"bash", "-c", script, "bash"});
    const process_result r = run_with_private_dev("", test::sda_bound_to(disk.path()), command);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(disk.bytes(), before);
}

TEST_F(Interrupts, AReaderThatLeavesAfterTheFirstProgressTextCannotStopTheRun) {
    // `head -c 39` takes "kestrovane-install: Erasing old slb ..." and leaves; the first device
    // write is held up until it has gone, so every later line meets a closed pipe.
    auto command = preloaded({"KESTROVANE_DELAY_AT=1:300"});
    std::string script =
        "\"$@\" | head -c 39 >" + shell_quote((dir / "seen").string()) + "; exit ${PIPESTATUS[0]}";
    command.insert(command.begin(), {"bash", "-c", script, "bash"});
    const process_result r = run_with_private_dev("", test::sda_bound_to(disk.path()), command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::read_file(dir / "seen").size(), 39u);
    EXPECT_EQ(disk.bytes(), expected);
}

TEST_F(Interrupts, ClosedStandardStreamsNeitherStopTheRunNorReachTheDisk) {
    struct closed_case {
        const char* what;
        const char* redirection;
        bool image_exists;
    };
    const closed_case cases[] = {
        {"standard output closed, an install", ">&-", true},
        {"standard error closed, an install", "2>&-", true},
        {"standard error closed, a refusal", "2>&-", false},
        {"both closed, an install", ">&- 2>&-", true},
    };
    for (const auto& c : cases) {
        restore();
        const std::string image = c.image_exists ? slb.string() : (dir / "missing").string();
        const std::string script = "exec \"$@\" " + std::string(c.redirection);
        const process_result r = run_with_private_dev("", test::sda_bound_to(disk.path()),
                                                      {"sh", "-c", script, "sh", BINARY, image});
        EXPECT_EQ(r.status, c.image_exists ? 0 : 255) << c.what << "\n" << r.err;
        EXPECT_EQ(disk.bytes(), c.image_exists ? expected : before) << c.what;
        EXPECT_EQ(std::filesystem::file_size(disk.path()), 256 * BLOCK_SIZE) << c.what;
    }
}

TEST_F(Interrupts, AFileSizeLimitOnTheLogCannotStopTheRun) {
    // The first line is 46 bytes; the second meets the limit. A block device is not limited,
    // so the disk is a loop device here.
    const test::loop_device loop(disk.path());
    const auto log = dir / "log";
    const std::string script = "prlimit --fsize=46 \"$@\" >" + shell_quote(log.string());
    const process_result r = run_with_private_dev("", test::sda_block_node(loop.number()),
                                                  {"sh", "-c", script, "sh", BINARY, slb.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(log).size(), 46u);
    EXPECT_EQ(disk.bytes(), expected);

    // A disk-image file that the limit would cut is refused before anything is written.
    restore();
    const process_result refused = run_with_private_dev(
        "", test::sda_bound_to(disk.path()), {"sh", "-c", script, "sh", BINARY, slb.string()});
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "kestrovane-install: Cannot open /dev/sda!\n");
    EXPECT_EQ(disk.bytes(), before);
}

TEST_F(Interrupts, AStandardStreamOnTheDeviceIsRefusedBeforeAnythingReachesIt) {
    // The shell opens the device for the stream itself, read-write and without truncating,
    // as `2<>/dev/sda` does; the same bytes may come through another node of the block device,
    // through a loop device over the disk's file, or as the file behind a loop device.
    test::write_file(dir / "huge.slb", test::pattern_bytes(300 * 492, 5));
    const std::string refused = "kestrovane-install: Cannot print to /dev/sda!\n";
    enum class sda_is {
        file,                // /dev/sda the disk file itself
        loop_and_other_node, // a loop device over it; /dev/other another node of that device
        file_and_loop,       // the disk file; /dev/other a loop device over the same file
        loop_and_file,       // a loop device; `@disk` the file behind it
        loop_and_loop,       // a loop device; /dev/other a second loop device over its file
        loop_and_stacked,    // a loop device; /dev/other a loop device over its node
        loop_and_over_part,  // a loop device with a partition; /dev/other a loop over that
        stacked_and_file,    // a loop device over a loop device over the file; `@disk` the file
        stacked_false_node,  // as stacked_and_file, the lower loop device's name in /dev a node
                             // of another loop device, over another file
    };
    struct stream_case {
        const char* what;
        const char* redirection; // `@disk` stands for the disk file's path
        bool image_fits;
        std::string out;
        std::string err;
        sda_is sda = sda_is::file;
        bool no_image = false; // the usage line is all the run would print
    };
    const stream_case cases[] = {
        {"standard output, an install", "1<>/dev/sda", true, "", refused},
        {"standard output, a refusal", "1<>/dev/sda", false, "", refused},
        {"standard error, an install", "2<>/dev/sda", true, refused, ""},
        {"standard error, a refusal", "2<>/dev/sda", false, refused, ""},
        {"both, an install", "1<>/dev/sda 2>&1", true, "", ""},
        {"both, a refusal", "2<>/dev/sda 1>&2", false, "", ""},
        {"standard output, another node of the block device", "1<>/dev/other", true, "", refused,
         sda_is::loop_and_other_node},
        {"standard error, another node of the block device", "2<>/dev/other", false, refused, "",
         sda_is::loop_and_other_node},
        {"standard error, no image given", "2<>/dev/sda", false, refused, "", sda_is::file, true},
        {"standard output and no image given", "1<>/dev/sda", false, "", refused, sda_is::file,
         true},
        {"standard output, a loop device over the disk's file", "1<>/dev/other", true, "", refused,
         sda_is::file_and_loop},
        {"standard error, a loop device over the disk's file, no image given", "2<>/dev/other",
         false, refused, "", sda_is::file_and_loop, true},
        {"standard output, the file behind the loop device", "1<>@disk", true, "", refused,
         sda_is::loop_and_file},
        {"standard error, the file behind the loop device", "2<>@disk", false, refused, "",
         sda_is::loop_and_file},
        {"standard output, a second loop device over the same file", "1<>/dev/other", true, "",
         refused, sda_is::loop_and_loop},
        {"standard output, a loop device over the device's loop device", "1<>/dev/other", true, "",
         refused, sda_is::loop_and_stacked},
        {"standard error, a loop device over the device's loop device, a refusal", "2<>/dev/other",
         false, refused, "", sda_is::loop_and_stacked},
        {"standard output, a loop device over a partition of the device's loop device",
         "1<>/dev/other", true, "", refused, sda_is::loop_and_over_part},
        {"standard error, a loop device over a partition of the device's loop device",
         "2<>/dev/other", true, refused, "", sda_is::loop_and_over_part},
        {"standard output, the file under the two loop devices the device is stacked on",
         "1<>@disk", true, "", refused, sda_is::stacked_and_file},
        {"standard output, the file under two stacked loop devices, where the lower one's name "
         "in /dev is a node of another device",
         "1<>@disk", true, "", refused, sda_is::stacked_false_node},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restore();
        std::optional<test::loop_device> loop;
        std::optional<test::loop_device> second_loop;
        std::optional<test::loop_device> unrelated_loop;
        // The partition's first sector, within the disk and past its RDB area.
        constexpr std::uint64_t PART_FIRST = 128;
        const auto node = [](const char* name, dev_t number) {
            return std::string(" && mknod ") + name + " b " + std::to_string(major(number)) + " " +
                   std::to_string(minor(number));
        };
        std::string make_sda = test::sda_bound_to(disk.path());
        switch (c.sda) {
        case sda_is::file:
            break;
        case sda_is::loop_and_other_node:
            loop.emplace(disk.path());
            make_sda = test::sda_block_node(loop->number()) + node("/dev/other", loop->number());
            break;
        case sda_is::file_and_loop:
            loop.emplace(disk.path());
            make_sda += node("/dev/other", loop->number());
            break;
        case sda_is::loop_and_file:
            loop.emplace(disk.path());
            make_sda = test::sda_block_node(loop->number());
            break;
        case sda_is::loop_and_loop:
            loop.emplace(disk.path());
            second_loop.emplace(disk.path());
            make_sda =
                test::sda_block_node(loop->number()) + node("/dev/other", second_loop->number());
            break;
        case sda_is::loop_and_stacked:
            loop.emplace(disk.path());
            second_loop.emplace(loop->path());
            make_sda =
                test::sda_block_node(loop->number()) + node("/dev/other", second_loop->number());
            break;
        case sda_is::loop_and_over_part:
            loop.emplace(disk.path(), true);
            second_loop.emplace(loop->add_partition(1, PART_FIRST, 64));
            make_sda =
                test::sda_block_node(loop->number()) + node("/dev/other", second_loop->number());
            break;
        case sda_is::stacked_and_file:
            loop.emplace(disk.path());
            second_loop.emplace(loop->path());
            make_sda = test::sda_block_node(second_loop->number());
            break;
        case sda_is::stacked_false_node:
            loop.emplace(disk.path());
            second_loop.emplace(loop->path());
            test::write_file(dir / "unrelated.img", std::vector<std::uint8_t>(64 * BLOCK_SIZE));
            unrelated_loop.emplace(dir / "unrelated.img");
            make_sda = test::sda_block_node(second_loop->number()) +
                       node(loop->path().c_str(), unrelated_loop->number());
            break;
        }
        std::string redirection = c.redirection;
        if (const auto at = redirection.find("@disk"); at != std::string::npos) {
            redirection.replace(at, 5, shell_quote(disk.path().string()));
        }
        const std::string image = (c.image_fits ? slb : dir / "huge.slb").string();
        const std::string script = "exec \"$@\" " + redirection;
        std::vector<std::string> command{"sh", "-c", script, "sh", BINARY};
        if (!c.no_image) {
            command.push_back(image);
        }
        const process_result r = run_with_private_dev("", make_sda, command);
        unrelated_loop.reset();
        second_loop.reset();
        loop.reset();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(disk.bytes() == before) << "the disk changed";
    }
}

TEST_F(Interrupts, AStreamOnADeviceMapperDeviceOverTheDeviceIsRefused) {
    // Not every kernel has device-mapper (nor every machine dmsetup): only where both are.
    if (const process_result version = test::run_process({"dmsetup", "version"});
        version.status != 0) {
        GTEST_SKIP() << "device-mapper cannot be used here: " << version.err;
    }
    const test::loop_device loop(disk.path());
    const std::string name = "kestrovane-test-" + std::to_string(::getpid());
    const std::string table = "0 256 linear " + loop.path() + " 0";
    ASSERT_EQ(test::run_process({"dmsetup", "create", name, "--table", table}).status, 0);
    // Removed on every path.
    struct removed {
        std::string name;
        ~removed() { static_cast<void>(test::run_process({"dmsetup", "remove", name})); }
    } const remove_after{name};
    const process_result numbers =
        test::run_process({"dmsetup", "info", "-c", "--noheadings", "-o", "major,minor", name});
    ASSERT_EQ(numbers.status, 0) << numbers.err;
    unsigned int major_number = 0;
    unsigned int minor_number = 0;
    ASSERT_EQ(std::sscanf(numbers.out.c_str(), " %u:%u", &major_number, &minor_number), 2);
    const std::string make_sda = test::sda_block_node(loop.number()) + " && mknod /dev/other b " +
                                 std::to_string(major_number) + " " + std::to_string(minor_number);
    for (const char* redirection : {"1<>/dev/other", "2<>/dev/other"}) {
        SCOPED_TRACE(redirection);
        const process_result r = run_with_private_dev(
            "", make_sda,
            {"sh", "-c", std::string("exec \"$@\" ") + redirection, "sh", BINARY, slb.string()});
        const std::string refused = "kestrovane-install: Cannot print to /dev/sda!\n";
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, redirection[0] == '1' ? "" : refused);
        EXPECT_EQ(r.err, redirection[0] == '1' ? refused : "");
        EXPECT_TRUE(disk.bytes() == before) << "the disk changed";
    }
}

TEST_F(Interrupts, TheStreamsAreCheckedAgainstTheDeviceTheRunOpened) {
    // Each open of /dev/sda is held up a second once the disk is open; meanwhile /dev/sda is
    // bound to another disk. Standard output on the first disk's file is still on the disk the
    // run would write, which a second open of the path would no longer find.
    const disk_image other(256, "other.img");
    const auto other_before = other.bytes();
    auto command = preloaded({"KESTROVANE_DELAY_AFTER_OPEN=/dev/sda:1000"});
    command.insert(command.begin(), {"bash", "-c", rebinding_script(other.path()), "bash"});
    const process_result r = run_with_private_dev("", test::sda_bound_to(disk.path()), command);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kestrovane-install: Cannot print to /dev/sda!\n");
    EXPECT_TRUE(disk.bytes() == before) << "the disk changed";
    EXPECT_TRUE(other.bytes() == other_before) << "the other disk changed";
}

TEST_F(Interrupts, TheInspectorsStreamsAreCheckedAgainstTheDeviceItOpened) {
    // /dev/sda names another disk while the inspector first asks its streams of the path, and
    // standard output is on this disk's file; each open of /dev/sda is held up a second, and
    // meanwhile /dev/sda is bound to this disk, which the inspector then opens and reads. Its
    // map would land on the disk's RDSK block.
    const disk_image other(256, "other.img");
    const auto other_before = other.bytes();
    auto command = preloaded({"KESTROVANE_DELAY_AFTER_OPEN=/dev/sda:1000"}, {INSPECT});
    command.insert(command.begin(), {"bash", "-c", rebinding_script(disk.path()), "bash"});
    const process_result r = run_with_private_dev("", test::sda_bound_to(other.path()), command);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrovane-inspect: cannot print to /dev/sda: standard output is on it\n");
    EXPECT_TRUE(disk.bytes() == before) << "the disk changed";
    EXPECT_TRUE(other.bytes() == other_before) << "the other disk changed";
}

// One run of a sweep over a resource limit: whether the process could start at all (a
// run with one argument too many prints the usage line from main), and what the install did.
struct limited_run {
    std::uint64_t limit = 0;
    bool started = false;
    int status = -1;
    std::string out;
    std::string err;
    bool untouched = false;
    bool installed = false;
};

// Runs the binary under `prlimit --OPTION=LIMIT`, with address-space randomization off so
// that a limit means the same in every run: first the lowest limit under which it starts
// (halving the distance between one under which it cannot and one under which it can), then
// from a few steps below that, step by step, until three runs in a row have installed.
[[maybe_unused]] std::vector<limited_run>
sweep_limit(const test::scratch_dir& dir, const disk_image& disk, const std::filesystem::path& slb,
            const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& expected,
            const std::string& option, std::uint64_t cannot, std::uint64_t can,
            std::uint64_t step) {
    const auto starts = [&](std::uint64_t limit) {
        const process_result r = test::run_process({"setarch", "-R", "prlimit",
                                                    "--" + option + "=" + std::to_string(limit),
                                                    BINARY, slb.string(), slb.string()});
        return r.status == 255 && r.err.starts_with("kestrovane-install: Usage: ");
    };
    EXPECT_FALSE(starts(cannot));
    EXPECT_TRUE(starts(can));
    while (can - cannot > step) {
        const std::uint64_t middle = cannot + (can - cannot) / 2;
        (starts(middle) ? can : cannot) = middle;
    }
    const std::uint64_t from = can > 4 * step ? can - 4 * step : step;

    test::write_file(dir / "before.img", before);
    test::write_file(dir / "expected.img", expected);
    const std::string q_dir = shell_quote(dir.path().string());
    const std::string q_disk = shell_quote(disk.path().string());
    const std::string run = "setarch -R prlimit --" + option + "=$limit " + shell_quote(BINARY) +
                            " " + shell_quote(slb.string());
    const std::string script =
        "limit=" + std::to_string(from) + "; installs=0\n" +
        "while [ $installs -lt 3 ] && [ $limit -le " + std::to_string(64 * can) + " ]; do\n" +
        "  cp " + q_dir + "/before.img " + q_disk + " || exit 1\n" + "  " + run + " " +
        shell_quote(slb.string()) + " >/dev/null 2>&1; probe=$?\n" + "  " + run + " >" + q_dir +
        "/out." + option + ".$limit 2>" + q_dir + "/err." + option + ".$limit; status=$?\n" +
        "  cmp -s " + q_disk + " " + q_dir + "/before.img; untouched=$?\n" + "  cmp -s " + q_disk +
        " " + q_dir + "/expected.img; installed=$?\n" +
        "  echo $limit $probe $status $untouched $installed >>" + q_dir + "/sweep." + option +
        "\n" + "  if [ $status -eq 0 ]; then installs=$((installs + 1)); else installs=0; fi\n" +
        "  limit=$((limit + " + std::to_string(step) + "))\n" + "done\n";
    const process_result r =
        run_with_private_dev("", test::sda_bound_to(disk.path()), {"sh", "-c", script});
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<limited_run> runs;
    const auto text = test::read_file(dir / ("sweep." + option));
    std::istringstream lines(std::string(text.begin(), text.end()));
    for (limited_run run_of; lines >> run_of.limit;) {
        int probe = 0;
        int untouched = 1;
        int installed = 1;
        lines >> probe >> run_of.status >> untouched >> installed;
        run_of.started = probe == 255;
        run_of.untouched = untouched == 0;
        run_of.installed = installed == 0;
        const auto out =
            test::read_file(dir / ("out." + option + "." + std::to_string(run_of.limit)));
        const auto err =
            test::read_file(dir / ("err." + option + "." + std::to_string(run_of.limit)));
        run_of.out.assign(out.begin(), out.end());
        run_of.err.assign(err.begin(), err.end());
        runs.push_back(run_of);
    }
    return runs;
}

TEST_F(Interrupts, UnderEveryAddressSpaceAndStackLimitTheRunInstallsOrRefusesWhole) {
#ifdef KESTROVANE_SANITIZED
    GTEST_SKIP() << "the sanitizers' own address space and stack use decide these limits";
#else
    struct limit_case {
        const char* option;
        std::uint64_t cannot; // a limit under which the binary cannot start
        std::uint64_t can;    // one under which it starts and installs
        std::uint64_t step;
    };
    const limit_case cases[] = {
        {"as", 1u << 20, 64u << 20, 8192},
        {"stack", 4096, 8u << 20, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const auto runs =
            sweep_limit(dir, disk, slb, before, expected, c.option, c.cannot, c.can, c.step);
        std::size_t refused = 0;
        std::size_t installed = 0;
        for (const auto& run : runs) {
            SCOPED_TRACE("--" + std::string(c.option) + "=" + std::to_string(run.limit));
            if (!run.started) {
                EXPECT_TRUE(run.untouched);
                continue;
            }
            if (run.status == 0) {
                ++installed;
                EXPECT_EQ(run.out, SUCCESS_OUTPUT);
                EXPECT_EQ(run.err, "");
                EXPECT_TRUE(run.installed);
            } else {
                ++refused;
                EXPECT_EQ(run.status, 255) << run.err;
                EXPECT_EQ(run.out, "");
                EXPECT_EQ(run.err, "kestrovane-install: Not enough memory!\n");
                EXPECT_TRUE(run.untouched);
            }
        }
        ASSERT_FALSE(runs.empty());
        EXPECT_FALSE(runs.front().started) << "the sweep starts where the binary cannot start";
        EXPECT_GT(refused, 0u);
        EXPECT_GE(installed, 3u);
        std::cout << "--" << c.option << " from " << runs.front().limit << " to "
                  << runs.back().limit << ": " << runs.size() << " runs, " << refused
                  << " refused, " << installed << " installed\n";
    }
#endif
}

TEST_F(Interrupts, MemoryThatRunsOutEndsTheRunBeforeItWrites) {
#ifdef KESTROVANE_SANITIZED
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit allows";
#else
    // A 16 MB image in a large area: the run needs more than 20 MB of address space.
    disk_image big(40000, "big.img");
    big.put(0, test::rdsk_block(0, 39999, END_OF_CHAIN));
    const auto big_before = big.bytes();
    test::write_file(dir / "big.slb", test::pattern_bytes(16'000'000, 5));
    const process_result r =
        run_with_private_dev("", test::sda_bound_to(big.path()),
                             {"prlimit", "--as=20000000", BINARY, (dir / "big.slb").string()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrovane-install: Not enough memory!\n");
    EXPECT_TRUE(big.bytes() == big_before);
    const process_result roomy =
        run_with_private_dev("", test::sda_bound_to(big.path()),
                             {"prlimit", "--as=200000000", BINARY, (dir / "big.slb").string()});
    EXPECT_EQ(roomy.status, 0) << roomy.err;
#endif
}

TEST_F(Interrupts, MemoryThatRunsOutWithoutTheRuntimesPoolStillEndsInARefusal) {
#ifdef KESTROVANE_SANITIZED
    GTEST_SKIP() << "AddressSanitizer's operator new takes memory from its own allocator, not "
                    "from malloc, so a preloaded malloc cannot make the chain's allocation fail";
#else
    // No emergency pool from the start, and no memory from the new chain's allocation on
    // until the run gives back what it holds in reserve: the throw must find room there.
    const std::string chain_bytes = std::to_string(40 * BLOCK_SIZE);
    const process_result r = run_with_private_dev("", test::sda_bound_to(disk.path()),
                                                  {"env", "LD_PRELOAD=" + MEMORY_INTERPOSER,
                                                   "KESTROVANE_FAIL_ALLOCATION_FROM=" + chain_bytes,
                                                   BINARY, slb.string()});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrovane-install: Not enough memory!\n");
    EXPECT_TRUE(disk.bytes() == before) << "the disk changed";
#endif
}

TEST_F(Interrupts, AStackMostlyTakenByTheEnvironmentIsRefused) {
    // 96 KiB of stack, of which the environment takes about 60 KB before the run begins: less
    // is left than a run needs, however much the limit itself would allow.
    const process_result r =
        run_with_private_dev("", test::sda_bound_to(disk.path()),
                             {"env", "KESTROVANE_PADDING=" + std::string(60'000, 'x'), "prlimit",
                              "--stack=98304", BINARY, slb.string()});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrovane-install: Not enough memory!\n");
    EXPECT_TRUE(disk.bytes() == before) << "the disk changed";
}

TEST_F(Interrupts, OneInstallerAtATime) {
    // The first run stops itself just before its first write; a second run must not touch
    // the disk until the first has finished, and the inspector must not map it meanwhile.
    test::write_file(dir / "second.slb", test::pattern_bytes(30 * 492, 6));
    const auto first = preloaded({"KESTROVANE_SIGNAL_AT=" + std::to_string(SIGSTOP) + ":1"});
    std::string words;
    for (const auto& word : first) {
        words += shell_quote(word) + " ";
    }
    const auto state = dir / "state";
    const std::string sda_copy = shell_quote((dir / "during.img").string());
    const std::string said_file = shell_quote(state.string());
    std::string script;
    script += words + ">/dev/null 2>&1 & first=$!\n";
    script += "while [ \"$(cut -d' ' -f3 /proc/$first/stat)\" != T ]; do sleep 0.05; done\n";
    script += shell_quote(BINARY) + " " + shell_quote((dir / "second.slb").string()) +
              " >/dev/null 2>&1 & second=$!\n";
    const auto inspect_err = dir / "inspect.err";
    script += shell_quote(INSPECT) + " >/dev/null 2>" + shell_quote(inspect_err.string()) +
              " & inspect=$!\n";
    script += "sleep 1\n";
    script += "cp /dev/sda " + sda_copy + "\n";
    script += "kill -0 $second && echo waiting >" + said_file + "\n";
    script += "kill -0 $inspect && echo inspector waiting >>" + said_file + "\n";
    script += "kill -CONT $first\n";
    script += "wait $first; echo first $? >>" + said_file + "\n";
    script += "wait $second; echo second $? >>" + said_file + "\n";
    script += "wait $inspect; echo inspector $? >>" + said_file + "\n";
    const process_result r =
        run_with_private_dev("", test::sda_bound_to(disk.path()), {"bash", "-c", script});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto said = test::read_file(state);
    EXPECT_EQ(std::string(said.begin(), said.end()),
              "waiting\ninspector waiting\nfirst 0\nsecond 0\ninspector 0\n");
    // The inspector said once that it waited, and nothing more.
    const auto inspector_said = test::read_file(inspect_err);
    EXPECT_EQ(std::string(inspector_said.begin(), inspector_said.end()),
              "kestrovane-inspect: /dev/sda is locked by another program; waiting up to 60 s\n");
    EXPECT_EQ(test::read_file(dir / "during.img"), before)
        << "the second run wrote while the first held the disk";
    // The second ran after the first: its image is the one the disk holds, whole.
    disk_image copy(256, "second.img");
    test::write_file(copy.path(), expected);
    ASSERT_EQ(library_install(copy.path(), dir / "second.slb"), 0);
    EXPECT_EQ(disk.bytes(), copy.bytes());
}

TEST_F(Interrupts, AnImageThatChangesUnderTheRunIsNotInstalled) {
    // The open of the image is held up while the file is replaced, by one of another size or
    // of the very same size, or grows. An image measured too large for the area is refused as
    // changed all the same: the run never gets as far as looking for room for it.
    const std::string path = shell_quote(slb.string());
    const auto replaced_by = [&](std::size_t bytes) {
        const auto update = dir / ("update-" + std::to_string(bytes) + ".slb");
        test::write_file(update, test::pattern_bytes(bytes, 7));
        return "mv " + shell_quote(update.string()) + " " + path;
    };
    const std::string grows = "printf '%05000d' 0 >>" + path;
    struct change_case {
        std::size_t bytes; // the image's size when it is measured
        std::string change;
    };
    const change_case cases[] = {
        {40 * 492 - 100, replaced_by(100'000)},
        {40 * 492 - 100, replaced_by(40 * 492 - 100)},
        {40 * 492 - 100, grows},
        {300 * 492, grows},
    };
    for (const auto& [bytes, change] : cases) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes, then " + change);
        restore();
        test::write_file(slb, test::pattern_bytes(bytes, 4));
        const std::string script = "\"$@\" 0<&0 & pid=$!; sleep 0.2; " + change + "; wait $pid";
        auto command = preloaded({"KESTROVANE_DELAY_OPEN=" + slb.string() + ":600"});
        command.insert(command.begin(), {"bash", "-c", script, "bash"});
        const process_result r = run_with_private_dev("", test::sda_bound_to(disk.path()), command);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kestrovane-install: Cannot read " + slb.string() + "!\n");
        EXPECT_EQ(disk.bytes(), before);
    }
}

} // namespace
} // namespace kestrovane
