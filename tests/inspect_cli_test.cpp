// SPDX-License-Identifier: GPL-2.0-or-later
// The real kestrovane-inspect binary as a hostile user or a script meets it: a FIFO for a
// device, output that cannot be written, its JSON read by jq, and its progress on a
// terminal. Needs no root: the disks are image files.
#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/environment.hpp"
#include "support/long_chain.hpp"
#include "support/namespace_run.hpp"
#include "support/signal_cut.hpp"
#include "support/unwrapped.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace kestrovane {
namespace {

using test::disk_image;
using test::process_result;
using test::run_process;
using test::scratch_dir;
using test::shell_quote;

const std::string INSPECT = KESTROVANE_INSPECT_BINARY;
const std::string INTERPOSER = KESTROVANE_INTERPOSER;

// A disk with a three-block chain and a partition block, installed by the library.
class InspectBinary : public ::testing::Test {
protected:
    void SetUp() override {
        disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN));
        disk.put(4, test::block_with_id(ID_PART, 64));
        test::write_file(image, test::pattern_bytes(1003, 5));
        const char* args[] = {"kestrovane-install", image.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(run_installer(args, disk.path().c_str(), out, err), 0) << err.str();
    }
    process_result shell(const std::string& command) { return run_process({"sh", "-c", command}); }

    scratch_dir dir;
    disk_image disk{80};
    std::filesystem::path image = dir / "slb";
};

TEST_F(InspectBinary, RefusesAFifoAtOnceInsteadOfWaitingForAWriter) {
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& words : {std::vector<std::string>{fifo.string()},
                              {"--verify", image.string(), fifo.string()},
                              {"--json", fifo.string()}}) {
        std::vector<std::string> argv{"timeout", "10", INSPECT};
        argv.insert(argv.end(), words.begin(), words.end());
        const auto started = std::chrono::steady_clock::now();
        const process_result r = run_process(argv);
        EXPECT_EQ(r.status, 2) << "124 is the timeout's: it blocked";
        EXPECT_EQ(test::unwrapped(r.err), "kestrovane-inspect: cannot open " + fifo.string() +
                                              ": a FIFO, not a disk image file or block device\n");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

TEST_F(InspectBinary, OutputThatCannotBeWrittenEndsWithStatusTwo) {
    const std::string d = shell_quote(disk.path().string());
    const std::string i = shell_quote(image.string());
    const std::string p = shell_quote(INSPECT);
    for (const std::string& args :
         {d, "--json " + d, "--verify " + i + " " + d, std::string("--help")}) {
        process_result r = shell(p + " " + args + " >/dev/full");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(test::unwrapped(r.err),
                  "kestrovane-inspect: write error: No space left on device\n")
            << args;
        r = shell(p + " " + args + " >&-");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(test::unwrapped(r.err), "kestrovane-inspect: write error: Bad file descriptor\n")
            << args;
    }
    // A verdict of "differs" that cannot be written is a failure too.
    test::write_file(dir / "other", test::pattern_bytes(1003, 6));
    const process_result r =
        shell(p + " --verify " + shell_quote((dir / "other").string()) + " " + d + " >/dev/full");
    EXPECT_EQ(r.status, 2);
}

TEST_F(InspectBinary, SaveRefusesAChainThatIsNotWholeAndWritesNothing) {
    // The fixture's chain is blocks 1, 2 and 3 of an area that ends at block 63.
    const auto relinked = [&](block_number n, longword next) {
        disk_block block = disk.get(n);
        store_be32(block, boot_field::next, next);
        disk.put(n, test::sealed(block));
    };
    struct refusal_case {
        const char* what;
        std::function<void()> damage;
        std::string reason;
    };
    const refusal_case cases[] = {
        {"a damaged block", [&] { disk.put(2, test::with_bad_sum(disk.get(2))); },
         "the boot chain is not whole: it ends at block 2, whose checksum is wrong"},
        {"a cycle", [&] { relinked(3, 1); },
         "the boot chain is not whole: it ends at a link back to block 1, a cycle"},
        {"a link out of the area", [&] { relinked(2, 70); },
         "the boot chain is not whole: it ends at a link to block 70, above rdb_blocks_hi"},
        {"no chain", [&] { disk.put(0, test::rdsk_block(0, 63, END_OF_CHAIN)); },
         "no boot chain: boot_chain is END_OF_CHAIN"},
        {"a chain of no whole longword: one BOOT block with summed_longs 5",
         [&] {
             disk.put(1, test::boot_block(END_OF_CHAIN, {}));
             disk.put(0, test::rdsk_block(0, 63, 1));
         },
         "the boot chain holds no whole longword, an image the installer refuses as too small"},
    };
    const auto saved = dir / "saved";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fresh = disk.bytes();
        c.damage();
        const process_result r =
            run_process({INSPECT, "--save", saved.string(), disk.path().string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(test::unwrapped(r.err), "kestrovane-inspect: " + c.reason + "; nothing saved\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(saved));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
            << "a file was left beside the image";
        std::filesystem::resize_file(disk.path(), 0);
        test::write_file(disk.path(), fresh);
    }
}

TEST_F(InspectBinary, SaveNeverWritesOverAFileAndLeavesNoneWhenItFailsHalfWay) {
    const std::string d = disk.path().string();
    const auto kept = dir / "kept";
    test::write_file(kept, {'o', 'l', 'd'});
    process_result r = run_process({INSPECT, "--save", kept.string(), d});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(test::unwrapped(r.err),
              "kestrovane-inspect: cannot create " + kept.string() + ": File exists\n");
    EXPECT_EQ(test::read_file(kept), (std::vector<std::uint8_t>{'o', 'l', 'd'}));

    // The chain holds 1000 bytes; a file-size limit of 512 cuts the one write in half.
    const auto cut = dir / "cut";
    r = run_process({"prlimit", "--fsize=512", INSPECT, "--save", cut.string(), d});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(test::unwrapped(r.err),
              "kestrovane-inspect: cannot write " + cut.string() + ": File too large\n");
    EXPECT_FALSE(std::filesystem::exists(cut)) << "half a saved image was left behind";

    // A name longer than the file system takes: nothing is made, so it cannot be created.
    const auto too_long = dir / std::string(300, 'l');
    r = run_process({INSPECT, "--save", too_long.string(), d});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(test::unwrapped(r.err),
              "kestrovane-inspect: cannot create " + too_long.string() + ": File name too long\n");

    // And with room, the same save succeeds.
    r = run_process({INSPECT, "--save", cut.string(), d});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(cut), test::pattern_bytes(1000, 5));
}

// The inspector with a standard stream on the device it reads: a stream opened read-write
// without truncating (`1<>`), as the shell opens a block device for `>` too. Such a stream gets
// nothing, the other one says so, and the run ends with status 2 before the device is read.
struct stream_case {
    const char* what;
    std::vector<std::string> args; // `@disk`, `@loop` and `@part` stand for the devices
    std::string redirection;
    std::string device;       // what the message names
    const char* on = nullptr; // "output", "error", or nothing when both are on the device
};

class InspectStreams : public InspectBinary {
protected:
    void run_cases(const std::vector<stream_case>& cases,
                   const std::map<std::string, std::string>& names) {
        const auto saved = dir / "saved";
        const auto expand = [&](std::string word, bool quoted = false) {
            for (const auto& [name, path] : names) {
                for (auto at = word.find(name); at != std::string::npos; at = word.find(name)) {
                    word.replace(at, name.size(), quoted ? shell_quote(path) : path);
                }
            }
            return word;
        };
        const std::vector<std::uint8_t> before = disk.bytes();
        for (const stream_case& c : cases) {
            SCOPED_TRACE(c.what);
            // Each case on the disk as it was, whatever an earlier one did to it.
            test::write_file(disk.path(), before);
            std::string command = "exec " + shell_quote(INSPECT);
            for (const std::string& word : c.args) {
                command += " " + shell_quote(expand(word == "@saved" ? saved.string() : word));
            }
            command += " " + expand(c.redirection, true);
            const process_result r = shell(command);
            const std::string said = c.on == nullptr ? ""
                                                     : "kestrovane-inspect: cannot print to " +
                                                           expand(c.device) + ": standard " + c.on +
                                                           " is on it\n";
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, c.on != nullptr && std::string(c.on) == "error" ? said : "");
            EXPECT_EQ(r.err, c.on != nullptr && std::string(c.on) == "output" ? said : "");
            EXPECT_TRUE(disk.bytes() == before) << "the disk changed";
            EXPECT_FALSE(std::filesystem::exists(saved));
        }
    }
};

TEST_F(InspectStreams, AStreamOnADiskImageFileGetsNothingAndTheFileKeepsEveryByte) {
    const std::string i = image.string();
    run_cases(
        {
            {"the map, standard output", {"@disk"}, "1<>@disk", "@disk", "output"},
            {"the map, standard error", {"@disk"}, "2<>@disk", "@disk", "error"},
            {"the map, both", {"@disk"}, "1<>@disk 2>&1", "@disk"},
            {"--json", {"--json", "@disk"}, "1<>@disk", "@disk", "output"},
            {"--plan", {"--plan", i, "@disk"}, "1<>@disk", "@disk", "output"},
            {"--json --plan", {"--json", "--plan", i, "@disk"}, "1<>@disk", "@disk", "output"},
            {"--verify", {"--verify", i, "@disk"}, "1<>@disk", "@disk", "output"},
            {"--save", {"--save", "@saved", "@disk"}, "1<>@disk", "@disk", "output"},
            {"--save, standard error", {"--save", "@saved", "@disk"}, "2<>@disk", "@disk", "error"},
            {"--help", {"--help", "@disk"}, "1<>@disk", "@disk", "output"},
            {"a usage error", {"--frobnicate", "@disk"}, "2<>@disk", "@disk", "error"},
            {"an extra operand, the second named",
             {"@other", "@disk"},
             "2<>@disk",
             "@disk",
             "error"},
        },
        {{"@disk", disk.path().string()}, {"@other", (dir / "other").string()}});
}

TEST_F(InspectStreams, AStreamOnALoopDeviceItsFileOrAPartitionOfItGetsNothing) {
    REQUIRE_ENVIRONMENT(test::namespace_unavailable());
    // A loop device over the disk's file, with a partition past its RDB area.
    const test::loop_device loop(disk.path(), true);
    const std::string part = loop.add_partition(1, 64, 16);
    run_cases(
        {
            {"the device itself", {"@loop"}, "1<>@loop", "@loop", "output"},
            {"the device itself, standard error, --json",
             {"--json", "@loop"},
             "2<>@loop",
             "@loop",
             "error"},
            {"the file behind the loop device", {"@loop"}, "1<>@disk", "@loop", "output"},
            {"a loop device over the file read", {"@disk"}, "1<>@loop", "@disk", "output"},
            {"a partition of the device", {"@loop"}, "1<>@part", "@loop", "output"},
            {"a partition of the device, standard error", {"@loop"}, "2<>@part", "@loop", "error"},
            {"the disk of a partition read", {"@part"}, "1<>@loop", "@part", "output"},
            {"a partition of the device, both", {"@loop"}, "1<>@part 2>&1", "@loop"},
        },
        {{"@disk", disk.path().string()}, {"@loop", loop.path()}, {"@part", part}});
}

// --save's status follows FILE: 0 exactly when it is saved whole, whatever became of the line
// that reports it.
TEST_F(InspectBinary, SaveStatusIsZeroExactlyWhenTheFileIsSavedWhole) {
    const auto saved = dir / "saved";
    const std::string d = shell_quote(disk.path().string());
    const std::string line = "kestrovane-inspect: saved the image the boot chain holds to " +
                             saved.string() + ": 3 blocks, 250 longwords, 1000 bytes\n";
    struct save_case {
        const char* what;
        std::string redirection;
        bool exists_before;
        int status;
        std::string out;
        std::string err;
    };
    const save_case cases[] = {
        {"a save", "", false, 0, line, ""},
        {"standard output full", ">/dev/full", false, 0, "",
         "kestrovane-inspect: write error: No space left on device; the image is saved all the "
         "same\n"},
        {"standard output closed", ">&-", false, 0, "",
         "kestrovane-inspect: write error: Bad file descriptor; the image is saved all the "
         "same\n"},
        {"standard output full and standard error closed", ">/dev/full 2>&-", false, 0, "", ""},
        {"FILE there already", "", true, 2, "",
         "kestrovane-inspect: cannot create " + saved.string() + ": File exists\n"},
        {"FILE there already, standard output full", ">/dev/full", true, 2, "",
         "kestrovane-inspect: cannot create " + saved.string() + ": File exists\n"},
        {"standard output on the device", "1<>" + d, false, 2, "",
         "kestrovane-inspect: cannot print to " + disk.path().string() +
             ": standard output is on it\n"},
    };
    for (const save_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(saved);
        if (c.exists_before) {
            test::write_file(saved, {'o', 'l', 'd'});
        }
        const process_result r = shell(shell_quote(INSPECT) + " --save " +
                                       shell_quote(saved.string()) + " " + d + " " + c.redirection);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(test::unwrapped(r.out), c.out);
        EXPECT_EQ(test::unwrapped(r.err), c.err);
        const bool whole = std::filesystem::exists(saved) &&
                           test::read_file(saved) == test::pattern_bytes(1000, 5);
        EXPECT_EQ(whole, c.status == 0) << "the status says otherwise than the file";
        if (c.exists_before) {
            EXPECT_EQ(test::read_file(saved), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        }
    }
}

// A disk whose chain holds a long image, installed by the library, and a directory to save
// into; the save runs with the interposer preloaded, which can take away unnamed files
// (KESTROVANE_NO_TMPFILE) or make the file's flush fail (KESTROVANE_FAIL_FILE_FSYNC), or its
// directory's (KESTROVANE_FAIL_DIRECTORY_FSYNC).
class SaveOfALongChain : public test::long_chain_test {
protected:
    void install(std::size_t image_bytes) { long_chain_test::install(image_bytes, 11); }
    std::vector<std::string> save_command(const std::vector<std::string>& settings) const {
        std::vector<std::string> command{"env", "LD_PRELOAD=" + INTERPOSER,
                                         "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        command.insert(command.end(), settings.begin(), settings.end());
        command.insert(command.end(), {INSPECT, "--save", saved.string(), disk.path().string()});
        return command;
    }
    // The names in the save's directory.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(save_dir.path())) {
            found.push_back(entry.path().filename().string());
        }
        return found;
    }

    scratch_dir save_dir;
    std::filesystem::path saved = save_dir / "saved.slb";
};

struct file_kind {
    const char* what;
    std::vector<std::string> settings;
};
const file_kind FILE_KINDS[] = {
    {"an unnamed file", {}},
    {"a temporary name, where the file system makes no unnamed files", {"KESTROVANE_NO_TMPFILE=1"}},
};

TEST_F(SaveOfALongChain, AChainOverTheBufferIsSavedWholeAndNamedOnlyThen) {
    // 200 blocks, 98,398 bytes: the save's buffer is written and emptied more than once.
    install(200 * BOOT_DATA_BYTES - 2);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const auto& kind : FILE_KINDS) {
        SCOPED_TRACE(kind.what);
        const process_result r = run_process(save_command(kind.settings));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(test::unwrapped(r.out),
                  "kestrovane-inspect: saved the image the boot chain holds to " + saved.string() +
                      ": 200 blocks, 24599 longwords, 98396 bytes\n");
        EXPECT_TRUE(test::read_file(saved) == whole_longwords())
            << "the file holds " << std::filesystem::file_size(saved) << " bytes";
        EXPECT_EQ(names(), std::vector<std::string>{"saved.slb"}) << "a temporary name is left";
        struct stat status {};
        ASSERT_EQ(::stat(saved.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask) << "not the permissions open() gives";
        std::filesystem::remove(saved);
    }
}

TEST_F(SaveOfALongChain, AFlushThatFailsLeavesNoFile) {
    // The file's name reaches the disk only with its directory's flush: a save whose name may
    // be lost to a power cut has not succeeded, no more than one whose bytes may be.
    const struct {
        const char* what;
        const char* setting;
    } FLUSHES[] = {{"the file's flush fails", "KESTROVANE_FAIL_FILE_FSYNC=1"},
                   {"the directory's flush fails", "KESTROVANE_FAIL_DIRECTORY_FSYNC=1"}};
    install(3000);
    for (const auto& flush : FLUSHES) {
        SCOPED_TRACE(flush.what);
        for (const auto& kind : FILE_KINDS) {
            SCOPED_TRACE(kind.what);
            auto settings = kind.settings;
            settings.push_back(flush.setting);
            const process_result r = run_process(save_command(settings));
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(test::unwrapped(r.err), "kestrovane-inspect: cannot write " + saved.string() +
                                                  ": Input/output error\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(names(), std::vector<std::string>{}) << "a file is left";
            std::filesystem::remove(saved); // so that the next case starts without one
        }
    }
}

// Where the file system makes no unnamed files, the save's other ways to its name, each
// taken by the interposer's settings: a hard link; without links (FAT), a rename that keeps
// an existing FILE; without even that, FILE claimed empty, then replaced by the whole file.
// None may write through a name it did not make, replace a FILE that another process made,
// or leave its claim behind when it fails.
TEST_F(SaveOfALongChain, WithoutUnnamedFilesTheNameIsMadeExclusiveAndNothingIsReplacedOrLeft) {
    install(3000);
    const std::string another = "another process's file\n";
    const std::vector<std::uint8_t> another_bytes(another.begin(), another.end());
    const auto victim = save_dir / "victim";
    const std::vector<std::uint8_t> victim_bytes{'v', 'i', 'c', 't', 'i', 'm'};
    const std::string created = "kestrovane-inspect: saved the image the boot chain holds to " +
                                saved.string() + ": 7 blocks, 750 longwords, 3000 bytes\n";
    const struct {
        const char* what;
        std::vector<std::string> settings;
        int status;
        std::string err;
        std::optional<std::vector<std::uint8_t>> file; // what FILE holds; nothing: no FILE
        std::vector<std::string> names;                // all that the directory holds after
    } cases[] = {
        {"no links: a rename that keeps an existing FILE",
         {"KESTROVANE_FAIL_LINK=EPERM"},
         0,
         "",
         whole_longwords(),
         {"saved.slb", "victim"}},
        {"no links nor rename flags: FILE claimed, then replaced",
         {"KESTROVANE_FAIL_LINK=EPERM", "KESTROVANE_FAIL_RENAMEAT2=EINVAL"},
         0,
         "",
         whole_longwords(),
         {"saved.slb", "victim"}},
        {"no links, and another process makes FILE just before the rename",
         {"KESTROVANE_FAIL_LINK=EPERM", "KESTROVANE_CREATE_AT_RENAME=" + another},
         2,
         "kestrovane-inspect: cannot create " + saved.string() + ": File exists\n",
         another_bytes,
         {"saved.slb", "victim"}},
        {"FILE claimed, and the rename over the claim fails",
         {"KESTROVANE_FAIL_LINK=EPERM", "KESTROVANE_FAIL_RENAMEAT2=EINVAL",
          "KESTROVANE_FAIL_RENAME=EIO"},
         2,
         "kestrovane-inspect: cannot create " + saved.string() + ": Input/output error\n",
         std::nullopt,
         {"victim"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(victim, victim_bytes);
        auto settings = c.settings;
        settings.push_back("KESTROVANE_NO_TMPFILE=1");
        const process_result r = run_process(save_command(settings));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(test::unwrapped(r.err), c.err);
        EXPECT_EQ(test::unwrapped(r.out), c.status == 0 ? created : "");
        if (c.file) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(saved)));
            EXPECT_TRUE(std::filesystem::exists(saved) && test::read_file(saved) == *c.file)
                << "FILE holds other bytes";
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(saved)))
                << "FILE is left";
        }
        auto found = names();
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.names);
        std::filesystem::remove(saved);
    }

    // One who foresaw the temporary name planted a symbolic link under it: the save writes
    // nothing through it, whatever name it takes in the end.
    test::write_file(victim, victim_bytes);
    const process_result r = run_process(save_command(
        {"KESTROVANE_NO_TMPFILE=1", "KESTROVANE_SYMLINK_AT_CREATE=" + victim.string()}));
    EXPECT_TRUE(test::read_file(victim) == victim_bytes) << "the image went through the link";
    std::size_t links = 0;
    for (const auto& entry : std::filesystem::directory_iterator(save_dir.path())) {
        links += entry.is_symlink() ? 1u : 0u;
    }
    EXPECT_EQ(links, 1u) << "no link was planted, so this tested nothing";
    if (r.status == 0) {
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(saved)));
        EXPECT_TRUE(test::read_file(saved) == whole_longwords());
    } else {
        EXPECT_EQ(r.status, 2);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(saved)));
    }
}

TEST_F(SaveOfALongChain, ASaveEndedAtAnyInstantLeavesTheWholeImageOrNoFile) {
    // About 9.8 MB in 19,990 blocks: a save of some tens of milliseconds, cut at instants
    // spread from its start to past its end.
    install(19990 * BOOT_DATA_BYTES - 100);
    const std::vector<std::uint8_t> whole = whole_longwords();
    const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL, SIGQUIT, SIGUSR1};
    constexpr int INSTANTS = 48;
    for (const auto& kind : FILE_KINDS) {
        SCOPED_TRACE(kind.what);
        const std::vector<std::string> command = save_command(kind.settings);
        const test::timed_run first = test::run_timed(command);
        ASSERT_EQ(first.status, 0);
        const std::chrono::microseconds whole_run = first.took;
        ASSERT_TRUE(test::read_file(saved) == whole);
        std::filesystem::remove(saved);

        std::map<std::string, int> found;
        for (int i = 0; i < INSTANTS; ++i) {
            const int signal = SIGNALS[static_cast<std::size_t>(i) % std::size(SIGNALS)];
            const auto delay = test::cut_instant(i, INSTANTS, whole_run);
            const int status = test::run_cut(command, signal, delay);
            SCOPED_TRACE("signal " + std::to_string(signal) + " after " +
                         std::to_string(delay.count()) + " us");
            bool named = false;
            for (const std::string& name : names()) {
                if (name == "saved.slb") {
                    named = true;
                    EXPECT_TRUE(test::read_file(saved) == whole)
                        << "a save cut short holds " << std::filesystem::file_size(saved)
                        << " bytes of " << whole.size();
                    ++found["whole file"];
                } else if (name.size() == 9 && name.ends_with(".slb") && signal == SIGKILL &&
                           !kind.settings.empty()) {
                    // A temporary name is as long as "saved.slb", with its extension.
                    ++found["temporary name after SIGKILL"];
                } else {
                    ADD_FAILURE() << "left behind: " << name;
                }
                std::filesystem::remove(save_dir / name);
            }
            if (!named) {
                ++found["no file"];
            }
            if (WIFEXITED(status)) {
                EXPECT_EQ(WEXITSTATUS(status), 0);
                EXPECT_TRUE(named) << "status 0 without the file";
                ++found["ended 0"];
            } else {
                EXPECT_TRUE(WIFSIGNALED(status));
                ++found["ended by the signal"];
            }
        }
        std::printf("[ save cut ] %s: %d instants over %lld us:%s\n", kind.what, INSTANTS,
                    static_cast<long long>(whole_run.count() * 5 / 4), test::tally(found).c_str());
        EXPECT_GT(found["ended by the signal"], 0);
    }
}

TEST(InspectSave, AReinstallOfTheSavedImageGivesTheSameChainButTheBytesPastItsLastLongword) {
    REQUIRE_ENVIRONMENT(test::parted_unavailable());
    const disk_image disk(32768, "parted.img"); // 16 MiB
    ASSERT_EQ(run_process({"parted", "-s", disk.path().string(), "mklabel", "amiga", "mkpart",
                           "primary", "1MiB", "8MiB", "mkpart", "primary", "8MiB", "15MiB"})
                  .status,
              0);
    scratch_dir dir;
    // 750 whole longwords and 3 bytes past them: seven blocks, the last holding 12 longwords.
    const auto image = dir / "first.slb";
    const std::vector<std::uint8_t> bytes = test::pattern_bytes(3003, 9);
    test::write_file(image, bytes);
    const auto install = [&](const std::filesystem::path& file) {
        const char* args[] = {"kestrovane-install", file.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        return run_installer(args, disk.path().c_str(), out, err);
    };
    ASSERT_EQ(install(image), 0);
    std::vector<std::uint8_t> before = disk.bytes();

    const auto saved = dir / "saved.slb";
    process_result r = run_process({INSPECT, "--save", saved.string(), disk.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: saved the image the boot chain holds to " + saved.string() +
                  ": 7 blocks, 750 longwords, 3000 bytes\n");
    EXPECT_EQ(test::read_file(saved), std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 3));

    ASSERT_EQ(install(saved), 0);
    r = run_process({INSPECT, "--verify", saved.string(), disk.path().string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: the boot chain holds the image exactly: 7 blocks, 750 "
              "longwords\n");
    // The same blocks again, byte for byte, but for the three bytes the first image kept past
    // its last longword (outside the sum), which the saved image does not have.
    const disk_block rdsk = disk.get(2);
    ASSERT_EQ(block_id(rdsk), ID_RDSK);
    std::vector<block_number> chain;
    test::chain_payload(disk, 2, 100, &chain);
    ASSERT_EQ(chain.size(), 7u);
    const std::size_t tail = chain.back() * BLOCK_SIZE + boot_field::data + 12 * 4;
    for (std::size_t i = tail; i < tail + 3; ++i) {
        EXPECT_EQ(before[i], bytes[3000 + i - tail]);
        before[i] = 0;
    }
    EXPECT_TRUE(disk.bytes() == before) << "the reinstall changed more than those bytes";
}

// The bytes a run of the inspector read from `device`, from the record of strace -f -y (which
// names each descriptor's file) of its preads.
std::uint64_t bytes_read_from(const std::filesystem::path& device, const std::string& record) {
    std::uint64_t read = 0;
    std::istringstream lines(record);
    const std::string on_device = "<" + device.string() + ">";
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.rfind(" = ");
        // From pread64(...) = N, after the process id that strace -f puts first.
        const std::size_t call = line.find("pread64(");
        if (call != std::string::npos && (call == 0 || line[call - 1] == ' ') &&
            line.find(on_device) != std::string::npos && equals != std::string::npos) {
            read += std::stoull(line.substr(equals + 3));
        }
    }
    return read;
}

TEST(InspectPlan, TheJsonPlanReadsWhatTheTextPlanReadsOnAnAreaOf2To32Blocks) {
    REQUIRE_ENVIRONMENT(run_process({"strace", "-V"}).status == 0
                            ? std::nullopt
                            : std::optional<std::string>("strace is not installed"));
    // A 2 TiB sparse disk whose RDSK block claims all 2^32 blocks, with a chain of 3 blocks:
    // a map of the area would read the whole disk.
    constexpr std::uint64_t blocks = std::uint64_t{1} << 32;
    const disk_image huge(blocks, "huge.img");
    huge.put(0, test::rdsk_block(0, END_OF_CHAIN, END_OF_CHAIN));
    scratch_dir dir;
    const auto old_image = dir / "old.slb";
    const auto new_image = dir / "new.slb";
    test::write_file(old_image, test::pattern_bytes(1400, 3));
    test::write_file(new_image, test::pattern_bytes(2000, 4));
    const char* args[] = {"kestrovane-install", old_image.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(run_installer(args, huge.path().c_str(), out, err), 0) << err.str();

    std::map<std::string, std::uint64_t> read;
    for (const bool json : {false, true}) {
        const auto log = dir / (json ? "json.log" : "text.log");
        // The bound only keeps a run that reads the whole disk from holding up the suite.
        std::vector<std::string> command{"env",     "ASAN_OPTIONS=detect_leaks=0",
                                         "strace",  "-f",
                                         "-qq",     "-y",
                                         "-e",      "trace=pread64",
                                         "-o",      log.string(),
                                         "timeout", "-s",
                                         "KILL",    "60",
                                         INSPECT};
        if (json) {
            command.push_back("--json");
        }
        command.insert(command.end(), {"--plan", new_image.string(), huge.path().string()});
        const process_result r = run_process(command);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::uint8_t> logged = test::read_file(log);
        read[json ? "json" : "text"] =
            bytes_read_from(huge.path(), std::string(logged.begin(), logged.end()));
        if (json) {
            const auto doc = nlohmann::ordered_json::parse(r.out, nullptr, false);
            EXPECT_FALSE(doc.is_discarded()) << r.out.substr(0, 400);
            if (!doc.is_discarded()) {
                EXPECT_EQ(doc["plan"]["refusal_token"], nullptr) << r.out;
                EXPECT_EQ(doc["plan"]["clear_rdsk_first"], true) << r.out;
                EXPECT_EQ(doc["chain"]["blocks"], 3) << r.out;
                EXPECT_EQ(doc["map"], nullptr) << r.out;
                EXPECT_EQ(doc["room"], nullptr) << r.out;
            }
        } else {
            EXPECT_NE(r.out.find("\nNew chain      5 blocks: "), std::string::npos) << r.out;
        }
    }
    std::printf("[ read ] --plan %llu bytes, --json --plan %llu bytes of the 2 TiB disk\n",
                static_cast<unsigned long long>(read["text"]),
                static_cast<unsigned long long>(read["json"]));
    EXPECT_GT(read["text"], 0u);
    // The JSON form also lists the chain, whose blocks the plan's erase has read already.
    EXPECT_LE(read["json"], read["text"] + 64 * 1024) << "it read more than the plan needs";
}

TEST(InspectPipe, AReaderThatQuitsEndsTheRunWithStatusTwoBeforeTheDeviceIsRead) {
    REQUIRE_ENVIRONMENT(run_process({"strace", "-V"}).status == 0
                            ? std::nullopt
                            : std::optional<std::string>("strace is not installed"));
    // A 2 GiB sparse disk whose RDSK block claims 2^32 blocks: the map would read all of it,
    // and shows it as one run of free blocks, so nothing is written until its end.
    constexpr std::uint64_t blocks = std::uint64_t{1} << 22;
    const disk_image huge(blocks, "huge.img");
    huge.put(0, test::rdsk_block(0, END_OF_CHAIN, END_OF_CHAIN));
    scratch_dir dir;
    const auto log = dir / "strace.log";
    // The reader, true, reads nothing and quits at once.
    const process_result r =
        run_process({"bash", "-c",
                     "ASAN_OPTIONS=detect_leaks=0 strace -qq -y -e trace=pread64 -o " +
                         shell_quote(log.string()) + " " + shell_quote(INSPECT) + " " +
                         shell_quote(huge.path().string()) + " | true; echo \"${PIPESTATUS[0]}\""});
    EXPECT_EQ(r.out, "2\n") << "141 is SIGPIPE's";
    EXPECT_EQ(r.err, "") << "a reader that leaves ends the run quietly";
    // Every byte the device reads returned.
    const std::vector<std::uint8_t> logged = test::read_file(log);
    const std::uint64_t read =
        bytes_read_from(huge.path(), std::string(logged.begin(), logged.end()));
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, blocks * BLOCK_SIZE / 8) << "it read on after its reader had gone";
}

TEST(InspectPipe, HeadGetsItsLinesAtOnceAndTheMapStopsWhenItLeaves) {
    // A 2 TiB sparse disk whose RDSK block claims all of its 2^32 blocks: the whole map would
    // read for hours, as one run of free blocks that closes only at the end.
    constexpr std::uint64_t blocks = std::uint64_t{1} << 32;
    const disk_image huge(blocks, "huge.img");
    huge.put(0, test::rdsk_block(0, END_OF_CHAIN, END_OF_CHAIN));
    // The bound only keeps a run that reads the whole map from holding up the suite.
    const std::string command = "timeout -s KILL 20 " + shell_quote(INSPECT) + " " +
                                shell_quote(huge.path().string()) +
                                " | head -n 3; echo \"status ${PIPESTATUS[0]}\"";
    const auto started = std::chrono::steady_clock::now();
    const process_result r = run_process({"bash", "-c", command});
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("[ time ] | head -n 3 on an area of 2^32 blocks: %.3f s\n",
                std::chrono::duration<double>(took).count());
    EXPECT_EQ(r.out, "Device         " + huge.path().string() +
                         ", 4294967296 blocks of 512 bytes\n"
                         "RDSK block     0\n"
                         "rdb_blocks_lo  0\n"
                         "status 2\n")
        << "137 is the timeout's: the map went on";
    EXPECT_EQ(r.err, "") << "not a byte on standard error when the reader leaves";
    EXPECT_LT(took, std::chrono::seconds(1));

    // The JSON form, one object, notices the closed pipe the same way.
    const auto json_started = std::chrono::steady_clock::now();
    const process_result json =
        run_process({"bash", "-c",
                     "timeout -s KILL 20 " + shell_quote(INSPECT) + " --json " +
                         shell_quote(huge.path().string()) +
                         " | head -c 13; status=${PIPESTATUS[0]}; echo; echo \"status $status\""});
    EXPECT_EQ(json.out, "{\n   \"device\"\nstatus 2\n");
    EXPECT_EQ(json.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - json_started, std::chrono::seconds(1));
}

TEST_F(InspectBinary, JsonParsesAndCarriesTheAreaTheChainAndTheMap) {
    // A device name that is no valid UTF-8 still gives valid JSON.
    const auto odd = dir / "disk \"\x01\xff\xc3\xa9.img";
    std::filesystem::copy_file(disk.path(), odd);
    const auto json = dir / "out.json";
    process_result r = shell(shell_quote(INSPECT) + " --json " + shell_quote(odd.string()) + " >" +
                             shell_quote(json.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_process({"jq", "-r",
                     "[.device.path, .device.blocks, .rdsk.block, .rdsk.boot_chain, .chain.blocks, "
                     ".chain.bytes, .chain.end, .chain.list[2].next, (.map.runs | length), "
                     ".map.runs[1].kind, .map.runs[1].count, .map.runs[2].kind] | "
                     "map(tostring) | join(\"|\")",
                     json.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, (dir / "disk \"\x01\xef\xbf\xbd\xc3\xa9.img").string() +
                         "|80|0|1|3|1000|end_of_chain|null|4|boot_in_chain|3|part\n");
    // The same keys, and the same kinds of value, when there is no RDSK block.
    disk_image blank(20, "blank.img");
    r = shell(shell_quote(INSPECT) + " --json " + shell_quote(blank.path().string()) + " >" +
              shell_quote(json.string()));
    EXPECT_EQ(r.status, 1);
    r = run_process({"jq", "-r",
                     "[keys_unsorted[], (.rdsk | type), (.damaged_rdsk | type)] | join(\" \")",
                     json.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "device damaged_rdsk rdsk chain map room plan null array\n");
}

TEST(InspectMemory, ListsALongChainWithoutACopyOfItsBlocks) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps far more memory than any limit this test sets";
#else
    // 200,000 blocks of chain: a copy of each would be 102 MB; the walk itself needs some
    // 10 MB. The listing must fit under a 48 MiB limit on the data segment.
    constexpr std::uint64_t chain = 200000;
    const disk_image disk(chain + 100, "long.img");
    disk.put(0, test::rdsk_block(0, chain + 99, END_OF_CHAIN));
    scratch_dir dir;
    const auto image = dir / "slb";
    test::write_file(image, test::pattern_bytes(chain * BOOT_DATA_BYTES, 3));
    const char* args[] = {"kestrovane-install", image.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(run_installer(args, disk.path().c_str(), out, err), 0) << err.str();
    std::filesystem::remove(image);

    const process_result r = run_process(
        {"prlimit", "--data=" + std::to_string(48 << 20), INSPECT, disk.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Boot chain: 200000 blocks, 24600000 longwords, 98400000 bytes;\n"
                         "            ends with END_OF_CHAIN\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("      1-200000      200000  BOOT, in the chain\n"), std::string::npos);

    // The JSON listing too: its rows go out one by one, never as one document in memory.
    const auto json = dir / "long.json";
    const process_result listed = run_process(
        {"sh", "-c",
         "prlimit --data=" + std::to_string(48 << 20) + " " + shell_quote(INSPECT) + " --json " +
             shell_quote(disk.path().string()) + " >" + shell_quote(json.string())});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const process_result counted = run_process(
        {"jq", "-r", "[.chain.blocks, (.chain.list | length), .chain.list[-1].block] | join(\" \")",
         json.string()});
    EXPECT_EQ(counted.out, "200000 200000 200000\n") << counted.err;
#endif
}

TEST(InspectProgress, ShowsOnATerminalOnceTheMapHasRunForASecond) {
    // An RDSK block that claims 2^32 blocks on a 512 MiB sparse disk: the map reads all of it.
    // One of its reads is held up for a second and a half (strace), so that the map runs
    // past the second after which it shows its progress however fast the machine is.
    REQUIRE_ENVIRONMENT(run_process({"strace", "-V"}).status == 0
                            ? std::nullopt
                            : std::optional<std::string>("strace is not installed"));
    const disk_image huge(std::uint64_t{1} << 20, "huge.img");
    huge.put(0, test::rdsk_block(0, END_OF_CHAIN, END_OF_CHAIN));
    const std::string disk = huge.path().string();
    // Under strace a sanitizer build's leak check cannot run, so it is turned off.
    const std::string slowed = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
                               "-e trace=pread64 "
                               "-e inject=pread64:delay_exit=1500000:when=40 ";
    // Standard error not a terminal: nothing but the map.
    process_result r =
        run_process({"sh", "-c", slowed + shell_quote(INSPECT) + " " + shell_quote(disk)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string map_end = "    1-1048575     1048575  free\n";
    EXPECT_NE(r.out.find(map_end), std::string::npos) << r.out;

    // Under script(1) both outputs are a terminal; the progress line is rewritten in place
    // and wiped before the map's last line.
    r = run_process(
        {"script", "-qec", slowed + shell_quote(INSPECT) + " " + shell_quote(disk), "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\rkestrovane-inspect: mapping block "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" of 1048576 ("), std::string::npos) << r.out;
}

} // namespace
} // namespace kestrovane
