// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-inspect --save onto FAT, the file system of the USB stick a copy of the boot
// image usually goes to: no unnamed files, no hard links, no permission bits, and through
// fusefat no rename that keeps an existing file either. Mounted with FUSE's fusefat on an
// image mkfs.vfat made; skipped with the reason where the host has no FUSE or no fusefat.
#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/environment.hpp"
#include "support/long_chain.hpp"
#include "support/namespace_run.hpp"
#include "support/signal_cut.hpp"
#include "support/unwrapped.hpp"
#include "tool/installer.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrovane {
namespace {

using test::process_result;
using test::run_process;
using test::scratch_dir;

const std::string INSPECT = KESTROVANE_INSPECT_BINARY;

// A chain of `blocks` blocks installed by the library on a disk image, and a FAT file system
// mounted through fusefat to save it onto.
class SaveOntoFat : public test::long_chain_test {
protected:
    void SetUp() override {
        if (run_process({"sh", "-c", "command -v fusefat && command -v mkfs.vfat"}).status != 0) {
            GTEST_SKIP() << "fusefat or mkfs.vfat is not installed (apt-get install fusefat "
                            "dosfstools)";
        }
        if (!std::filesystem::exists("/dev/fuse")) {
            GTEST_SKIP() << "this machine has no FUSE (/dev/fuse)";
        }
        const auto fat = disk_dir / "fat.img";
        ASSERT_EQ(run_process({"truncate", "-s", "64M", fat.string()}).status, 0);
        const process_result made = run_process({"mkfs.vfat", fat.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        std::filesystem::create_directory(mount_point);
        const process_result mount =
            run_process({"fusefat", "-o", "rw+", fat.string(), mount_point.string()});
        if (mount.status != 0) {
            GTEST_SKIP() << "fusefat cannot mount here: " << mount.err;
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) {
            EXPECT_EQ(run_process({"umount", mount_point.string()}).status, 0);
        }
    }

    void install(std::size_t image_bytes) { long_chain_test::install(image_bytes, 12); }
    // The names in the file system once fusefat has caught up with the runs that ended. libfuse
    // keeps a file that is removed or replaced while it is open under a hidden name
    // (".fuse_hidden...") until the file's last close reaches it; the kernel sends that close
    // without waiting for it, when the process that held the file ends, and one of fusefat's
    // threads may serve a listing first. A save replaces its open claim of FILE, and a save
    // ended by a signal removes its open temporary name, so a listing made at once would now
    // and then show a name that is about to go. One still there after ten seconds stays.
    std::vector<std::string> names() const {
        const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<std::string> found;
            bool hidden = false;
            for (const auto& entry : std::filesystem::directory_iterator(mount_point)) {
                found.push_back(entry.path().filename().string());
                hidden = hidden || found.back().starts_with(".fuse_hidden");
            }
            if (!hidden || std::chrono::steady_clock::now() >= patience) {
                std::sort(found.begin(), found.end());
                return found;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    process_result save(const std::filesystem::path& file) const {
        return run_process({INSPECT, "--save", file.string(), disk.path().string()});
    }

    std::filesystem::path mount_point = disk_dir / "stick";
    std::filesystem::path saved = mount_point / "saved.slb";
    bool mounted = false;
};

TEST_F(SaveOntoFat, TheWholeImageIsSavedAndAnExistingFileIsRefusedUntouched) {
    install(200 * BOOT_DATA_BYTES - 2);
    process_result r = save(saved);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::unwrapped(r.out),
              "kestrovane-inspect: saved the image the boot chain holds to " + saved.string() +
                  ": 200 blocks, 24599 longwords, 98396 bytes\n");
    EXPECT_TRUE(test::read_file(saved) == whole_longwords());
    EXPECT_EQ(names(), std::vector<std::string>{"saved.slb"}) << "a temporary name is left";

    // Over the file it saved, and over another file: refused, and each stays as it was.
    const auto other = mount_point / "other.slb";
    test::write_file(other, test::pattern_bytes(777, 13));
    for (const auto& existing : {saved, other}) {
        SCOPED_TRACE(existing.string());
        const auto before = test::read_file(existing);
        r = save(existing);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::unwrapped(r.err),
                  "kestrovane-inspect: cannot create " + existing.string() + ": File exists\n");
        EXPECT_TRUE(test::read_file(existing) == before) << "the existing file changed";
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"other.slb", "saved.slb"}));
}

// Every name FAT takes saves there: the temporary name is as long as FILE's own, so a name of
// 240 or 255 characters (with an extension, and without one) saves whole and leaves nothing
// else; one of 256, which FAT does not take, is "cannot create", with nothing made.
TEST_F(SaveOntoFat, ANameAsLongAsFatTakesSavesWhole) {
    install(30 * BOOT_DATA_BYTES);
    const std::vector<std::uint8_t> whole = whole_longwords();
    for (const std::string& name :
         {std::string(236, 'n') + ".slb", std::string(255, 'm'), std::string(251, 'k') + ".img"}) {
        SCOPED_TRACE(name.size());
        const auto file = mount_point / name;
        const process_result r = save(file);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(test::read_file(file) == whole);
        EXPECT_EQ(names(), std::vector<std::string>{name}) << "a temporary name is left";
        std::filesystem::remove(file);
    }
    const auto too_long = mount_point / std::string(256, 'x');
    const process_result r = save(too_long);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(test::unwrapped(r.err).starts_with("kestrovane-inspect: cannot create " +
                                                   too_long.string()))
        << r.err;
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// A save of about 2 MB ended by SIGINT, SIGTERM, SIGHUP and SIGPIPE in turn at 24 instants
// from its start to past its end: the whole image or no file, never a temporary name.
TEST_F(SaveOntoFat, ASaveEndedByASignalLeavesTheWholeImageOrNothing) {
    install(4000 * BOOT_DATA_BYTES - 10);
    const std::vector<std::uint8_t> whole = whole_longwords();
    const std::vector<std::string> command{INSPECT, "--save", saved.string(), disk.path().string()};
    const test::timed_run first = test::run_timed(command);
    ASSERT_EQ(first.status, 0);
    const std::chrono::microseconds whole_run = first.took;
    ASSERT_TRUE(test::read_file(saved) == whole);
    std::filesystem::remove(saved);

    const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    constexpr int INSTANTS = 24;
    std::map<std::string, int> found;
    const auto cut_and_judge = [&](int signal, std::chrono::microseconds delay) {
        SCOPED_TRACE("signal " + std::to_string(signal) + " after " +
                     std::to_string(delay.count()) + " us");
        const int status = test::run_cut(command, signal, delay);
        bool named = false;
        for (const std::string& name : names()) {
            if (name == "saved.slb") {
                named = true;
                EXPECT_TRUE(test::read_file(saved) == whole)
                    << "a save cut short holds " << std::filesystem::file_size(saved)
                    << " bytes of " << whole.size();
            } else {
                ADD_FAILURE() << "left behind: " << name;
            }
            std::filesystem::remove(mount_point / name);
        }
        ++found[named ? "whole file" : "no file"];
        // The inspector ignores SIGPIPE (a closed output is an error it reports): held while
        // the save runs, it ends the save with status 2 and no file.
        if (WIFEXITED(status)) {
            const int code = WEXITSTATUS(status);
            EXPECT_TRUE(code == 0 || (code == 2 && signal == SIGPIPE)) << "status " << code;
            EXPECT_EQ(named, code == 0) << "status " << code;
            ++found["ended " + std::to_string(code)];
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
            ++found["ended by the signal"];
        }
    };
    for (int i = 0; i < INSTANTS; ++i) {
        cut_and_judge(SIGNALS[static_cast<std::size_t>(i) % std::size(SIGNALS)],
                      test::cut_instant(i, INSTANTS, whole_run));
    }
    // FUSE's daemon shares the machine with whatever else runs: where every save was slower
    // than the first, later instants still reach past the end.
    for (int later = 2; found["whole file"] == 0 && later <= 64; later *= 2) {
        cut_and_judge(SIGTERM, whole_run * later);
    }
    std::printf("[ save cut on FAT ] %d instants over %lld us:%s\n", INSTANTS,
                static_cast<long long>(whole_run.count() * 5 / 4), test::tally(found).c_str());
    // The instants reach both sides of the save's end.
    EXPECT_GT(found["no file"], 0);
    EXPECT_GT(found["whole file"], 0);
}

} // namespace
} // namespace kestrovane
