// SPDX-License-Identifier: GPL-2.0-or-later
// The tools on the target itself: the PowerPC build, run through scripts/guest-run by a
// 32-bit big-endian PowerPC kernel in full emulation (qemu-system-ppc, mac99, G4), whose own
// block layer, ioctl numbers and RDB partition code serve /dev/sda. The kernel reads the RDSK
// block at every boot, so the partitions it lists before and after an install must be the
// same; and the guest must leave the same disk bytes, output and status as the native build.
#include "bootchain/boot_block.hpp"
#include "disk/disk_block.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "support/environment.hpp"
#include "support/failing_reads.hpp"
#include "support/namespace_run.hpp"
#include "support/unwrapped.hpp"
#include "tool/inspect.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrovane {
namespace {

namespace fs = std::filesystem;
using test::disk_image;
using test::process_result;
using test::typical_disk;

const std::string NATIVE_INSTALL = KESTROVANE_INSTALL_BINARY;
const std::string NATIVE_INSPECT = KESTROVANE_INSPECT_BINARY;
const std::string GUEST_RUN = KESTROVANE_GUEST_RUN;
const std::string GUEST_KERNEL_SCRIPT = KESTROVANE_GUEST_KERNEL_SCRIPT;
const std::string TARGET_BUILD = KESTROVANE_GUEST_TARGET_BUILD;
// Where scripts/guest-run puts the tools in the guest, and so their argv[0] there.
const std::string GUEST_SBIN = "/usr/sbin/";
constexpr const char* SUCCESS_OUTPUT = "kestrovane-install: Erasing old slb ... done!\n"
                                       "kestrovane-install: Writing new slb ... done!\n";

std::string text_of(const fs::path& path) {
    const auto bytes = test::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// The kernel scripts/guest-kernel built, or nothing when it has not been built here.
const std::string& guest_kernel() {
    static const std::string path = [] {
        if (const char* given = std::getenv("KESTROVANE_GUEST_KERNEL")) {
            return std::string(given);
        }
        const auto r = test::run_process({GUEST_KERNEL_SCRIPT, "--cached"});
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
    }();
    return path;
}

std::optional<std::string> guest_unavailable() {
    if (TARGET_BUILD.empty()) {
        return std::string("no target build given (configure with "
                           "-DKESTROVANE_TARGET_INSTALL_BINARY=.../build-ppc/kestrovane-install)");
    }
    for (const char* name : {"kestrovane-install", "kestrovane-inspect", "kestrovane-guest-init"}) {
        if (!fs::exists(fs::path(TARGET_BUILD) / name)) {
            return "the target build has no " + std::string(name) + " in " + TARGET_BUILD;
        }
    }
    if (test::run_process({"qemu-system-ppc", "--version"}).status != 0) {
        return std::string("qemu-system-ppc is not installed");
    }
    if (guest_kernel().empty() || !fs::exists(guest_kernel())) {
        return std::string("no guest kernel: scripts/guest-kernel builds it, once per machine");
    }
    return std::nullopt;
}

// One invocation of a tool in the guest; `options` are guest-run's step options.
struct guest_step {
    std::string tool;
    std::vector<std::string> args;
    std::vector<std::string> options = {};
};

// What one step left, as guest-run's --results gives it.
struct step_result {
    int status = -1;
    std::string out;
    std::string err;
    std::string partitions;
    std::vector<std::uint8_t> disk;
};

struct guest_run {
    process_result runner; // guest-run's own status, stdout and stderr
    std::string partitions_at_boot;
    std::vector<step_result> steps;
};

// Runs the steps in one boot of the guest with `disk` as its /dev/sda.
guest_run run_in_guest(const fs::path& disk, const std::vector<guest_step>& steps,
                       const std::vector<std::string>& run_options = {}) {
    const test::scratch_dir results;
    std::vector<std::string> argv{
        GUEST_RUN,    "--kernel",  guest_kernel(),          "--target-build",
        TARGET_BUILD, "--results", (results / "r").string()};
    argv.insert(argv.end(), run_options.begin(), run_options.end());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) {
            argv.push_back("--then");
        }
        argv.insert(argv.end(), steps[i].options.begin(), steps[i].options.end());
        if (i == 0) {
            argv.push_back(disk.string());
        }
        argv.push_back(steps[i].tool);
        argv.insert(argv.end(), steps[i].args.begin(), steps[i].args.end());
    }
    guest_run run;
    run.runner = test::run_process(argv);
    const fs::path dir = results / "r";
    if (run.runner.status == 125 || !fs::exists(dir / "partitions-at-boot")) {
        ADD_FAILURE() << "the guest did not run the steps: " << run.runner.err;
        return run;
    }
    run.partitions_at_boot = text_of(dir / "partitions-at-boot");
    for (std::size_t i = 1; i <= steps.size(); ++i) {
        const fs::path step_dir = dir / std::to_string(i);
        step_result s;
        s.status = std::stoi(text_of(step_dir / "status"));
        s.out = text_of(step_dir / "stdout");
        s.err = text_of(step_dir / "stderr");
        s.partitions = text_of(step_dir / "partitions");
        s.disk = test::read_file(step_dir / "disk");
        run.steps.push_back(std::move(s));
    }
    return run;
}

// The program's own path is the only text that may differ between the two builds' runs, in
// the usage line, so it becomes a fixed word.
std::string without_program(std::string text, const std::string& program) {
    for (std::size_t at; (at = text.find(program)) != std::string::npos;) {
        text.replace(at, program.size(), "PROGRAM");
    }
    return text;
}

// The native build on its own copy of the disk, as /dev/sda in a private mount namespace.
process_result run_native(const std::string& binary, const fs::path& disk,
                          const std::vector<std::string>& args, bool read_only = false) {
    std::vector<std::string> command{binary};
    command.insert(command.end(), args.begin(), args.end());
    return test::run_with_private_dev("", test::sda_bound_to(disk, read_only), command);
}

std::string join(const std::vector<std::string>& words) {
    std::string all;
    for (const auto& w : words) {
        all += (all.empty() ? "" : " ") + w;
    }
    return all;
}

// Makes an RDB disk with GNU parted: an amiga label and `partitions` 3 MiB partitions.
void parted_disk(const disk_image& disk, int partitions) {
    std::vector<std::string> words{"parted", "-s", disk.path().string(), "mklabel", "amiga"};
    for (int p = 0; p < partitions; ++p) {
        const std::vector<std::string> part{"mkpart", "primary", std::to_string(1 + 3 * p) + "MiB",
                                            std::to_string(4 + 3 * p) + "MiB"};
        words.insert(words.end(), part.begin(), part.end());
    }
    ASSERT_EQ(test::run_process(words).status, 0);
}

// The partitions as GNU parted reads them, in the guest's listing format:
// "sdaN start S size Z" in 512-byte sectors.
std::string parted_listing(const fs::path& disk) {
    const auto r = test::run_process({"parted", "-s", disk.string(), "unit", "s", "print"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string listing;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        const std::vector<std::string> row{std::istream_iterator<std::string>(words), {}};
        const auto sectors = [](const std::string& word) {
            return word.size() > 1 && word.back() == 's' &&
                   std::all_of(word.begin(), word.end() - 1,
                               [](char c) { return c >= '0' && c <= '9'; });
        };
        if (row.size() >= 4 && !row[0].empty() &&
            std::all_of(row[0].begin(), row[0].end(),
                        [](char c) { return c >= '0' && c <= '9'; }) &&
            sectors(row[1]) && sectors(row[2]) && sectors(row[3])) {
            listing += "sda" + row[0] + " start " + row[1].substr(0, row[1].size() - 1) + " size " +
                       row[3].substr(0, row[3].size() - 1) + "\n";
        }
    }
    return listing;
}

class Guest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ENVIRONMENT(test::namespace_unavailable());
        REQUIRE_ENVIRONMENT(test::parted_unavailable());
        REQUIRE_MACHINE("KESTROVANE_REQUIRE_GUEST", guest_unavailable());
    }

    std::string image(const std::string& name, std::size_t bytes, std::uint8_t seed) {
        test::write_file(dir / name, test::pattern_bytes(bytes, seed));
        return (dir / name).string();
    }

    test::scratch_dir dir;
};

// ---- The guest kernel's own reading of the RDB partitions.

class GuestPartitions : public Guest, public ::testing::WithParamInterface<int> {};

// Two boots, an install in the first and a reinstall in the second, each through guest-run's
// plain interface with --partitions: the kernel lists the partitions parted made at the first
// boot, after the install once it read the table again, at the second boot from the
// installed disk, and after the reinstall.
TEST_P(GuestPartitions, TheKernelListsTheSamePartitionsBeforeAndAfterAnInstallAndAReinstall) {
    const int partitions = GetParam();
    const disk_image disk(32768, "parted.img"); // 16 MiB
    parted_disk(disk, partitions);
    const std::string expected = parted_listing(disk.path());
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), partitions) << expected;
    const auto first = image("first.slb", 30000 + 1000 * static_cast<std::size_t>(partitions), 41);
    const auto second = image("second.slb", 12345, 42);

    const auto install = [&](const std::string& slb) {
        const auto listing = dir / "partitions";
        const process_result r = test::run_process(
            {GUEST_RUN, "--kernel", guest_kernel(), "--target-build", TARGET_BUILD, "--partitions",
             listing.string(), disk.path().string(), "kestrovane-install", slb});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, SUCCESS_OUTPUT);
        EXPECT_EQ(r.err, "");
        return text_of(listing);
    };
    const std::string after_install = install(first);
    EXPECT_EQ(after_install, "# at boot\n" + expected +
                                 "# after step 1 (kestrovane-install) and BLKRRPART\n" + expected);
    EXPECT_EQ(test::chain_payload(disk, 2), test::read_file(first));

    const std::string after_reinstall = install(second);
    EXPECT_EQ(after_reinstall, after_install) << "the installed disk, read at the next boot";
    EXPECT_EQ(test::chain_payload(disk, 2), test::pattern_bytes(12344, 42))
        << "the chain holds the whole longwords of the second image";
    EXPECT_EQ(parted_listing(disk.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(OneTwoThree, GuestPartitions, ::testing::Values(1, 2, 3));

// A standard stream on a partition of the device, /dev/sda1 as the guest kernel lists it from
// the RDB, lies on the device: the run is refused before anything is read, as for /dev/sda
// itself, and neither the text nor a block reaches the disk; the inspector keeps the same
// rule. The reinstall then works.
TEST_F(Guest, AStreamOnAPartitionNodeOfTheDeviceIsRefused) {
    const disk_image disk(32768, "parted.img"); // 16 MiB
    parted_disk(disk, 1);
    const auto first = image("first.slb", 30000, 43);
    const auto second = image("second.slb", 12345, 44);
    ASSERT_EQ(run_native(NATIVE_INSTALL, disk.path(), {first}).status, 0);
    const std::vector<std::uint8_t> before = disk.bytes();

    const guest_run run =
        run_in_guest(disk.path(), {{"kestrovane-install", {second}, {"--stdout-on", "/dev/sda1"}},
                                   {"kestrovane-install", {second}},
                                   {"kestrovane-inspect", {}, {"--stdout-on", "/dev/sda1"}}});
    ASSERT_EQ(run.steps.size(), 3u) << run.runner.err;
    EXPECT_NE(run.partitions_at_boot.find("sda1 "), std::string::npos) << run.partitions_at_boot;
    EXPECT_EQ(run.steps[0].status, 255);
    EXPECT_EQ(run.steps[0].err, "kestrovane-install: Cannot print to /dev/sda!\n");
    EXPECT_TRUE(run.steps[0].disk == before) << "the refused run changed the disk";
    EXPECT_EQ(run.steps[1].status, 0) << run.steps[1].err;
    EXPECT_EQ(test::chain_payload(disk, 2), test::pattern_bytes(12344, 44));
    EXPECT_EQ(run.steps[2].status, 2);
    EXPECT_EQ(run.steps[2].out, "");
    EXPECT_EQ(test::unwrapped(run.steps[2].err),
              "kestrovane-inspect: cannot print to /dev/sda: standard output "
              "is on it\n");
    EXPECT_TRUE(run.steps[2].disk == run.steps[1].disk) << "the inspector changed the disk";
}

// ---- The partitions the tool works out, against those the guest kernel lists.

// read_partitions() on the disk, as the guest lists partitions: "sdaN start S size Z".
std::string computed_listing(const disk_image& disk) {
    const auto dev = open_device(disk.path().c_str(), device_access::read_only);
    EXPECT_TRUE(dev.has_value());
    const auto rdb = dev ? search_rdb(*dev).found : std::nullopt;
    if (!rdb) {
        return "";
    }
    const partition_table table = read_partitions(*dev, *rdb);
    std::string listing;
    for (const listed_partition& p : listed_partitions(table, dev->block_count)) {
        listing += "sda" + std::to_string(p.number) + " start " + std::to_string(p.start) +
                   " size " + std::to_string(p.size) + "\n";
    }
    return listing;
}

// Blocks of 1024 bytes, 3 heads and 7 sectors a track (42 blocks a cylinder), on a disk that
// is no whole number of cylinders; the list starts at block 3 (512-byte block 6) with a PART
// block whose sum is wrong, which leads on to two good ones, the second reaching past the end.
void odd_geometry_disk(const disk_image& disk) {
    disk.put(2, test::rdsk_with_partitions(1024, 3));
    disk.put(6, test::with_bad_sum(test::part_block(4, {3, 7, 2, 10})));
    disk.put(8, test::part_block(5, {3, 7, 4, 30}));
    disk.put(10, test::part_block(END_OF_CHAIN, {3, 7, 31, 71}));
}

// A list that loops back to its start, through another kind of block, a high cylinder below
// the low one, a partition that reaches past the device's end, one that starts past it and
// one summed over no longword (summed_longs 128).
void hostile_list_disk(const disk_image& disk) {
    disk.put(0, test::rdsk_with_partitions(512, 1));
    disk.put(1, test::part_block(2, {1, 8, 4, 9}));
    disk_block other = test::block_with_id(ID_FSHD, 64);
    store_be32(other, part_field::next, 3);
    disk.put(2, test::sealed(other));
    disk.put(3, test::part_block(4, {1, 8, 10, 5}));
    disk.put(4, test::part_block(5, {1, 8, 45, 60}));
    disk.put(5, test::part_block(6, {1, 8, 100, 100}));
    disk_block summing_nothing = test::part_block(1, {2, 8, 10, 12}, 128);
    store_be32(summing_nothing, block_header::checksum, 0x12345678);
    disk.put(6, summing_nothing);
}

// A good partition, then a link past the device's end: Linux lists nothing.
void list_past_the_end_disk(const disk_image& disk) {
    disk.put(0, test::rdsk_with_partitions(512, 1));
    disk.put(1, test::part_block(2000, {1, 8, 4, 9}));
}

struct partition_fixture {
    const char* name;
    std::uint64_t blocks;
    std::function<void(const disk_image&)> make_disk;
};

void PrintTo(const partition_fixture& f, std::ostream* out) {
    *out << f.name;
}

class GuestListsTheComputedPartitions : public Guest,
                                        public ::testing::WithParamInterface<partition_fixture> {};

// The fixture disks of the tests above and a few odd and hostile lists: the guest kernel lists
// at boot, and again once BLKRRPART made it read the table, what read_partitions() works out.
TEST_P(GuestListsTheComputedPartitions, AtBootAndOnceItReadsTheTableAgain) {
    const partition_fixture& f = GetParam();
    const disk_image disk(f.blocks);
    f.make_disk(disk);
    const std::string computed = computed_listing(disk);

    const guest_run guest =
        run_in_guest(disk.path(), {{"kestrovane-inspect", {}, {"--read-only"}}});
    ASSERT_EQ(guest.steps.size(), 1u);
    EXPECT_EQ(guest.partitions_at_boot, computed);
    EXPECT_EQ(guest.steps[0].partitions, computed);
}

INSTANTIATE_TEST_SUITE_P(
    FixtureDisks, GuestListsTheComputedPartitions,
    ::testing::Values(
        partition_fixture{"PartedOne", 32768, [](const disk_image& d) { parted_disk(d, 1); }},
        partition_fixture{"PartedTwo", 32768, [](const disk_image& d) { parted_disk(d, 2); }},
        partition_fixture{"PartedThree", 32768, [](const disk_image& d) { parted_disk(d, 3); }},
        partition_fixture{"PartedOneOn8MiB", 16384, [](const disk_image& d) { parted_disk(d, 1); }},
        partition_fixture{"PartedTwoOn8MiB", 16384, [](const disk_image& d) { parted_disk(d, 2); }},
        partition_fixture{"Typical", 80, typical_disk},
        partition_fixture{"RdskBehindTwoBadCandidates", 1024, test::rdsk_behind_two_bad_candidates},
        partition_fixture{"NoRdsk", 32, [](const disk_image&) {}},
        partition_fixture{"OddGeometry", 2999, odd_geometry_disk},
        partition_fixture{"HostileList", 400, hostile_list_disk},
        partition_fixture{"ListPastTheEnd", 400, list_past_the_end_disk}),
    [](const ::testing::TestParamInfo<partition_fixture>& fixture) { return fixture.param.name; });

// ---- Hostile RDB disks, read by the guest kernel itself.

// The sweep's totals, "name value" a line.
std::map<std::string, long long> sweep_totals(const std::string& out) {
    std::map<std::string, long long> totals;
    std::istringstream lines(out);
    std::string name;
    for (long long value; lines >> name >> value;) {
        totals[name] = value;
    }
    return totals;
}

// In one boot, 300 disks from the hostile RDB generator, each a sparse file attached as a
// loop device whose partitions the guest kernel scans: what sysfs lists is what the tool
// works out for Linux, lies wholly in what an install protects, and keeps every byte through
// an install by the PowerPC build with /dev/sda bound to the loop device. Each loop device is
// held open from its scan to its detach, as mounted partitions hold the target's disk, so the
// installer reads through the page cache the kernel's scan left.
TEST_F(Guest, HostileRdbDisksListAsTheModelSaysAndKeepTheirPartitionsThroughAnInstall) {
    REQUIRE_MACHINE("KESTROVANE_REQUIRE_GUEST",
                    fs::exists(fs::path(TARGET_BUILD) / "kestrovane-guest-rdb-sweep")
                        ? std::nullopt
                        : std::optional<std::string>("the target build has no "
                                                     "kestrovane-guest-rdb-sweep"));
    constexpr long long DISKS = 300;
    const disk_image disk(2048); // the guest's own /dev/sda; the sweep works on loop devices
    const process_result r =
        test::run_process({GUEST_RUN, "--kernel", guest_kernel(), "--target-build", TARGET_BUILD,
                           "--timeout", "600", disk.path().string(), "kestrovane-guest-rdb-sweep",
                           "1", std::to_string(DISKS), "--hold-open"});
    std::cout << r.out;
    auto totals = sweep_totals(r.out);
    ASSERT_EQ(totals["disks"], DISKS) << r.err;
    EXPECT_EQ(totals["disagreements"], 0) << r.err;
    EXPECT_EQ(totals["outside-protection"], 0) << r.err;
    EXPECT_EQ(totals["partition-bytes-changed"], 0) << r.err;
    EXPECT_EQ(totals["protected-bytes-changed"], 0) << r.err;
    EXPECT_EQ(totals["list-bytes-changed"], 0) << r.err;
    // Whole list blocks and replacement data are among what is protected.
    EXPECT_GE(totals["replacement-sectors"], 1) << r.err;
    EXPECT_EQ(totals["listing-changed"], 0) << r.err;
    EXPECT_EQ(totals["installer-killed"], 0) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The disks are hostile yet not hopeless: the kernel lists partitions on many (on some
    // from another RDSK block than the tool's), and the installer installs on many and
    // refuses others.
    EXPECT_GE(totals["disks-with-partitions"], DISKS / 4);
    EXPECT_GE(totals["linux-picks-another-rdsk-with-partitions"], 5);
    EXPECT_GE(totals["installed"], DISKS / 4);
    EXPECT_GE(totals["refused"], 1);
}

// ---- The guest against the native build.

struct native_step {
    std::vector<std::string> args;
    int status;
};

struct scenario {
    std::function<void(const disk_image&)> make_disk;
    std::uint64_t blocks;
    std::vector<native_step> steps; // one after another on the same disk
};

class GuestAgainstNative : public Guest {
protected:
    // All the steps in one boot of the guest on one copy of the disk, and one after another
    // natively on another copy: after each step the same bytes, output and status.
    void run(const scenario& s) {
        const disk_image disk(s.blocks);
        s.make_disk(disk);
        const auto native_disk = dir / "native.img";
        const auto guest_disk = dir / "guest.img";
        test::write_file(native_disk, disk.bytes());
        test::write_file(guest_disk, disk.bytes());

        std::vector<guest_step> steps;
        for (const auto& st : s.steps) {
            steps.push_back({"kestrovane-install", st.args});
        }
        const guest_run guest = run_in_guest(guest_disk, steps);
        ASSERT_EQ(guest.steps.size(), s.steps.size());
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            const native_step& st = s.steps[i];
            const std::string where = "step " + std::to_string(i + 1) + ", args: " + join(st.args);
            const auto before = test::read_file(native_disk);
            const process_result native = run_native(NATIVE_INSTALL, native_disk, st.args);
            const step_result& target = guest.steps[i];
            EXPECT_EQ(native.status, st.status) << where << "\n" << native.err;
            EXPECT_EQ(target.status, native.status) << where << "\n" << target.err;
            EXPECT_EQ(target.out, native.out) << where;
            EXPECT_EQ(without_program(target.err, GUEST_SBIN + "kestrovane-install"),
                      without_program(native.err, NATIVE_INSTALL))
                << where;
            const auto after = test::read_file(native_disk);
            EXPECT_TRUE(target.disk == after) << where << ": disks differ";
            if (st.status == 0) {
                EXPECT_NE(after, before) << where << ": an install must change the disk";
            } else {
                EXPECT_EQ(after, before) << where << ": a refusal leaves the disk as it was";
            }
        }
        EXPECT_TRUE(test::read_file(guest_disk) == test::read_file(native_disk))
            << "the disk the guest leaves behind";
    }
};

TEST_F(GuestAgainstNative, AnInstallAndReinstallsOnATypicalDisk) {
    const auto exact = image("exact.slb", 1000, 21);
    const auto trailing = image("trailing.slb", 1003, 22); // three bytes past the last longword
    run({typical_disk, 80, {{{exact}, 0}, {{trailing}, 0}, {{exact}, 0}}});
}

TEST_F(GuestAgainstNative, RefusalsOnATypicalDisk) {
    const auto exact = image("exact.slb", 1000, 21);
    const auto trailing = image("trailing.slb", 1003, 22);
    const auto large = image("large.slb", 200 * 1024 + 1, 23);
    const auto tiny = image("tiny.slb", 3, 24);
    const auto missing = (dir / "missing.slb").string();
    run({typical_disk,
         80,
         {{{}, 255}, {{exact, trailing}, 255}, {{missing}, 255}, {{tiny}, 255}, {{large}, 255}}});
}

TEST_F(GuestAgainstNative, AnRdskBlockBehindTwoCandidatesWithBadSums) {
    const auto large = image("large.slb", 200 * 1024 + 1, 23);
    const auto trailing = image("trailing.slb", 1003, 22);
    run({test::rdsk_behind_two_bad_candidates,
         1024,
         {{{large}, 0}, {{trailing}, 0}, {{large}, 0}}});
}

TEST_F(GuestAgainstNative, ADiskWithoutAnRdskBlock) {
    const auto exact = image("exact.slb", 1000, 21);
    run({[](const disk_image&) {}, 32, {{{exact}, 255}}});
}

TEST_F(GuestAgainstNative, APartedDiskWithTwoPartitions) {
    const auto large = image("large.slb", 150 * 1000, 25);
    const auto exact = image("exact.slb", 1000, 26);
    run({[](const disk_image& disk) { parted_disk(disk, 2); },
         16384,
         {{{large}, 0}, {{exact}, 0}}});
}

// ---- guest-run itself.

// The read-only check as the PowerPC kernel answers it: BLKROSET in the guest, then the
// installer's own BLKROGET, whose number the PowerPC ioctl encoding makes different from the
// host's. The inspector reads the same read-only device in the same boot.
TEST_F(Guest, AReadOnlyDevSdaCannotBeOpenedForTheInstall) {
    const disk_image disk(80);
    typical_disk(disk);
    const auto before = disk.bytes();
    const auto slb = image("slb", 1000, 27);

    const process_result r =
        test::run_process({GUEST_RUN, "--kernel", guest_kernel(), "--target-build", TARGET_BUILD,
                           "--read-only", disk.path().string(), "kestrovane-install", slb});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrovane-install: Cannot open /dev/sda!\n");
    EXPECT_EQ(disk.bytes(), before);

    const guest_run guest =
        run_in_guest(disk.path(), {{"kestrovane-install", {slb}, {"--read-only"}},
                                   {"kestrovane-inspect", {}, {"--read-only"}},
                                   {"kestrovane-install", {slb}}});
    ASSERT_EQ(guest.steps.size(), 3u);
    EXPECT_EQ(guest.steps[0].status, 255);
    EXPECT_EQ(guest.steps[0].err, "kestrovane-install: Cannot open /dev/sda!\n");
    EXPECT_TRUE(guest.steps[0].disk == before);
    EXPECT_EQ(guest.steps[1].status, 0) << guest.steps[1].err;
    EXPECT_NE(guest.steps[1].out.find("RDSK block     0\n"), std::string::npos)
        << guest.steps[1].out;
    // The same device is writable once the flag is cleared: the refusal came from the flag.
    EXPECT_EQ(guest.steps[2].status, 0) << guest.steps[2].err;
    EXPECT_EQ(guest.steps[2].out, SUCCESS_OUTPUT);
    EXPECT_EQ(test::chain_payload(disk, 0), test::read_file(slb));
}

// guest-run hands the tool's bytes through unchanged: output cut in the middle of a line,
// with no newline at its end, and a message that holds a CR, a tab, a newline and bytes
// above 0x7F, none of which a serial console would pass as they are.
TEST_F(Guest, OutputComesThroughByteForByte) {
    const disk_image disk(16384);
    parted_disk(disk, 1);
    const auto slb = image("slb", 5000, 28);
    const auto native_disk = dir / "native.img";
    test::write_file(native_disk, disk.bytes());
    ASSERT_EQ(run_native(NATIVE_INSTALL, native_disk, {slb}).status, 0);
    test::write_file(disk.path(), test::read_file(native_disk));
    const process_result native_map = run_native(NATIVE_INSPECT, native_disk, {}, true);
    ASSERT_EQ(native_map.status, 0) << native_map.err;
    const std::size_t cut = native_map.out.size() / 2 + 3;
    ASSERT_NE(native_map.out[cut - 1], '\n');
    const std::string odd = (dir / "a\rb\tc\nd\xc3\xa9\xff.slb").string();

    const process_result r =
        test::run_process({GUEST_RUN, "--kernel", guest_kernel(), "--target-build", TARGET_BUILD,
                           "--stdout-reader-quits-after", std::to_string(cut), disk.path().string(),
                           "kestrovane-inspect", "--then", "kestrovane-install", odd});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, native_map.out.substr(0, cut));
    // The inspector's reader left in the middle of its map: it ends quietly, so standard error
    // holds the installer's message alone.
    const std::string err = r.err;
    EXPECT_EQ(err, "kestrovane-install: Cannot stat " + odd + "!\n");
    EXPECT_EQ(err, run_native(NATIVE_INSTALL, native_disk, {odd}).err);
    EXPECT_EQ(disk.bytes(), test::read_file(native_disk));
}

// kestrovane-inspect and --verify in the guest on a disk the guest installed, against the
// native inspector on the native build's disk.
TEST_F(Guest, InspectAndVerifyOnAnInstalledDisk) {
    const disk_image disk(32768);
    parted_disk(disk, 2);
    const auto slb = image("slb", 20001, 29);
    const auto other = image("other.slb", 20001, 30);
    const auto native_disk = dir / "native.img";
    test::write_file(native_disk, disk.bytes());

    const std::vector<std::vector<std::string>> inspections{
        {}, {"--verify", slb}, {"--verify", other}, {"/dev/sda"}};
    std::vector<guest_step> steps{{"kestrovane-install", {slb}}};
    for (const auto& args : inspections) {
        steps.push_back({"kestrovane-inspect", args});
    }
    const guest_run guest = run_in_guest(disk.path(), steps);
    ASSERT_EQ(guest.steps.size(), steps.size());
    ASSERT_EQ(guest.steps[0].status, 0) << guest.steps[0].err;
    ASSERT_EQ(run_native(NATIVE_INSTALL, native_disk, {slb}).status, 0);
    ASSERT_TRUE(test::read_file(native_disk) == guest.steps[0].disk);

    for (std::size_t i = 0; i < inspections.size(); ++i) {
        const std::string where = "kestrovane-inspect " + join(inspections[i]);
        const process_result native = run_native(NATIVE_INSPECT, native_disk, inspections[i], true);
        const step_result& target = guest.steps[i + 1];
        EXPECT_EQ(target.status, native.status) << where << "\n" << target.err;
        EXPECT_EQ(target.out, native.out) << where;
        EXPECT_EQ(without_program(target.err, GUEST_SBIN + "kestrovane-inspect"),
                  without_program(native.err, NATIVE_INSPECT))
            << where;
        EXPECT_TRUE(target.disk == guest.steps[0].disk) << where << ": the inspector wrote";
    }
    EXPECT_EQ(guest.steps[1].status, 0);
    EXPECT_NE(guest.steps[1].out.find("Boot chain: 41 blocks, 5000 longwords, 20000 bytes; ends "
                                      "with END_OF_CHAIN\n"),
              std::string::npos)
        << guest.steps[1].out;
    EXPECT_EQ(guest.steps[2].status, 0);
    EXPECT_EQ(test::unwrapped(guest.steps[2].out),
              "kestrovane-inspect: the boot chain holds the image exactly: "
              "41 blocks, 5000 longwords\n");
    EXPECT_EQ(guest.steps[3].status, 1) << guest.steps[3].out;
    EXPECT_EQ(guest.steps[4].out, guest.steps[1].out);
}

// --save in the guest on a parted-made disk: the installed image kept, installed again and
// verified, in one boot; the native build doing the same keeps the same file and leaves the
// same disk.
TEST_F(Guest, SaveKeepsTheInstalledImageForAReinstall) {
    const disk_image disk(32768);
    parted_disk(disk, 1);
    const auto native_disk = dir / "native.img";
    test::write_file(native_disk, disk.bytes());
    // 5000 whole longwords and one byte more, which the chain keeps and --save does not.
    const auto slb = image("slb", 20001, 33);
    const std::string saved = (dir / "saved.slb").string();
    const std::vector<std::vector<std::string>> inspect_steps{{"--save", saved},
                                                              {"--verify", saved}};
    const guest_run guest = run_in_guest(disk.path(), {{"kestrovane-install", {slb}},
                                                       {"kestrovane-inspect", inspect_steps[0]},
                                                       {"kestrovane-install", {saved}},
                                                       {"kestrovane-inspect", inspect_steps[1]}});
    ASSERT_EQ(guest.steps.size(), 4u) << guest.runner.err;
    for (const step_result& step : guest.steps) {
        EXPECT_EQ(step.status, 0) << step.out << step.err;
    }
    EXPECT_EQ(test::unwrapped(guest.steps[1].out),
              "kestrovane-inspect: saved the image the boot chain holds to " + saved +
                  ": 41 blocks, 5000 longwords, 20000 bytes\n");
    EXPECT_EQ(test::unwrapped(guest.steps[3].out),
              "kestrovane-inspect: the boot chain holds the image exactly: 41 blocks, 5000 "
              "longwords\n");
    EXPECT_TRUE(guest.steps[1].disk == guest.steps[0].disk) << "--save wrote to the disk";

    ASSERT_EQ(run_native(NATIVE_INSTALL, native_disk, {slb}).status, 0);
    const process_result native_save = run_native(NATIVE_INSPECT, native_disk, inspect_steps[0]);
    ASSERT_EQ(native_save.status, 0) << native_save.err;
    EXPECT_EQ(guest.steps[1].out, native_save.out);
    const auto kept = test::read_file(saved);
    EXPECT_TRUE(kept == std::vector<std::uint8_t>(test::pattern_bytes(20000, 33)));
    ASSERT_EQ(run_native(NATIVE_INSTALL, native_disk, {saved}).status, 0);
    EXPECT_TRUE(guest.steps[2].disk == test::read_file(native_disk))
        << "the reinstall left other bytes in the guest";
    // The reinstall changed the disk only where the first image's byte past its last longword
    // lay.
    std::size_t changed = 0;
    for (std::size_t i = 0; i < guest.steps[0].disk.size(); ++i) {
        changed += guest.steps[0].disk[i] != guest.steps[2].disk[i] ? 1u : 0u;
    }
    EXPECT_LE(changed, 1u);
}

// ---- Interrupted output, on the target's own pipes and descriptors.
//
// A reader that leaves after the first progress text, then standard output closed from the
// start: each run goes on to its end with status 0, and the disk is what an uninterrupted
// native run leaves.
TEST_F(Guest, NeitherAReaderThatLeavesNorAClosedStdoutStopsAnInstall) {
    const disk_image disk(80);
    typical_disk(disk);
    const auto first = image("first.slb", 30 * 492, 31);
    const auto second = image("second.slb", 20 * 492 + 2, 32);
    const auto native_disk = dir / "native.img";
    test::write_file(native_disk, disk.bytes());
    const std::string progress = "kestrovane-install: Erasing old slb ...";

    const guest_run guest = run_in_guest(
        disk.path(), {{"kestrovane-install",
                       {first},
                       {"--stdout-reader-quits-after", std::to_string(progress.size())}},
                      {"kestrovane-install", {second}, {"--stdout-closed"}}});
    ASSERT_EQ(guest.steps.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto before = test::read_file(native_disk);
        const process_result native =
            run_native(NATIVE_INSTALL, native_disk, {i == 0 ? first : second});
        ASSERT_EQ(native.status, 0) << native.err;
        EXPECT_NE(test::read_file(native_disk), before);
        const step_result& target = guest.steps[i];
        EXPECT_EQ(target.status, 0) << "step " << i + 1 << "\n" << target.err;
        EXPECT_EQ(target.err, "") << "step " << i + 1;
        EXPECT_EQ(target.out, i == 0 ? progress : std::string()) << "step " << i + 1;
        EXPECT_TRUE(target.disk == test::read_file(native_disk)) << "step " << i + 1;
    }
    EXPECT_EQ(disk.bytes(), test::read_file(native_disk));
}

// ---- Stacked devices, a bad sector and FAT, set up in the guest by kestrovane-guest-blocks.

std::optional<std::string> blocks_unavailable() {
    if (!fs::exists(fs::path(TARGET_BUILD) / "kestrovane-guest-blocks")) {
        return std::string("the target build has no kestrovane-guest-blocks");
    }
    return std::nullopt;
}

guest_step blocks(std::vector<std::string> args) {
    return {"kestrovane-guest-blocks", std::move(args)};
}

class GuestStacked : public Guest {
protected:
    void SetUp() override {
        Guest::SetUp();
        if (!IsSkipped()) {
            REQUIRE_MACHINE("KESTROVANE_REQUIRE_GUEST", blocks_unavailable());
        }
    }
};

// Standard output or error on a device-mapper linear device over /dev/sda, on one over
// /dev/sda1, and on an md array (linear, no superblock) with /dev/sda1 as its member: the
// installer finds through sysfs's slaves/ that each lies on the device and refuses before
// anything is read, and no step, the set-up's included, changes a byte of the disk. The
// control, a device-mapper device over another disk (a loop device over a file), installs.
TEST_F(GuestStacked, AStreamOnADeviceMapperOrMdDeviceOverTheDeviceIsRefused) {
    const disk_image disk(16384); // 8 MiB
    parted_disk(disk, 1);
    const auto first = image("first.slb", 30000, 45);
    const auto second = image("second.slb", 12345, 46);
    ASSERT_EQ(run_native(NATIVE_INSTALL, disk.path(), {first}).status, 0);
    const std::vector<std::uint8_t> before = disk.bytes();
    const auto other_disk = image("other.img", 1 << 20, 0);

    struct refused_on {
        const char* what;
        std::vector<guest_step> set_up;
        std::string node;
        std::vector<guest_step> take_down;
    };
    const std::vector<refused_on> cases{
        {"device-mapper over /dev/sda",
         {blocks({"dm", "whole", "/dev/sda"})},
         "/dev/mapper/whole",
         {blocks({"dm-remove", "whole"})}},
        {"device-mapper over /dev/sda1",
         {blocks({"dm", "part", "/dev/sda1"})},
         "/dev/mapper/part",
         {blocks({"dm-remove", "part"})}},
        {"md over /dev/sda1", {blocks({"md", "/dev/sda1"})}, "/dev/md0", {blocks({"md-stop"})}},
    };
    std::vector<guest_step> steps;
    struct checked {
        std::string what;
        std::size_t step;
        enum { set_up, stdout_on, stderr_on } kind;
    };
    std::vector<checked> checks;
    for (const refused_on& c : cases) {
        for (const guest_step& s : c.set_up) {
            checks.push_back({c.what + std::string(": set-up"), steps.size(), checked::set_up});
            steps.push_back(s);
        }
        checks.push_back({c.what + std::string(": stdout"), steps.size(), checked::stdout_on});
        steps.push_back({"kestrovane-install", {second}, {"--stdout-on", c.node}});
        checks.push_back({c.what + std::string(": stderr"), steps.size(), checked::stderr_on});
        steps.push_back({"kestrovane-install", {second}, {"--stderr-on", c.node}});
        steps.insert(steps.end(), c.take_down.begin(), c.take_down.end());
    }
    const std::size_t control = steps.size();
    steps.push_back(blocks({"loop", other_disk}));
    steps.push_back(blocks({"dm", "other", "/dev/loop0"}));
    steps.push_back({"kestrovane-install", {second}, {"--stdout-on", "/dev/mapper/other"}});

    const guest_run run = run_in_guest(disk.path(), steps);
    ASSERT_EQ(run.steps.size(), steps.size()) << run.runner.err;
    const std::string refused = "kestrovane-install: Cannot print to /dev/sda!\n";
    for (const checked& c : checks) {
        SCOPED_TRACE(c.what);
        const step_result& s = run.steps[c.step];
        if (c.kind == checked::set_up) {
            EXPECT_EQ(s.status, 0) << s.err;
        } else {
            EXPECT_EQ(s.status, 255);
            EXPECT_EQ(s.out, c.kind == checked::stderr_on ? refused : "");
            EXPECT_EQ(s.err, c.kind == checked::stdout_on ? refused : "");
        }
        EXPECT_TRUE(s.disk == before) << "a byte of the disk changed";
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (std::none_of(checks.begin(), checks.end(), [&](const checked& c) {
                return c.step == i && c.kind != checked::set_up;
            })) {
            EXPECT_EQ(run.steps[i].status, 0) << "step " << i + 1 << ": " << run.steps[i].err;
        }
    }
    EXPECT_EQ(run.steps[control].out, "/dev/loop0\n");
    const step_result& installed = run.steps.back();
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, "") << "the progress went to the other disk";
    const auto native_disk = dir / "native.img";
    test::write_file(native_disk, before);
    ASSERT_EQ(run_native(NATIVE_INSTALL, native_disk, {second}).status, 0);
    EXPECT_TRUE(installed.disk == test::read_file(native_disk))
        << "the control installed other bytes";
}

// A bad sector in the guest: a device-mapper device over the disk whose one sector is the
// error target, bound over /dev/sda. The kernel reads and writes it through its page cache in
// pages of eight sectors, so the bad sector fails the reads of its readable neighbours too
// (and the writes to them, which read the page first), unless each is read and written alone
// past the cache. The same disk natively, with reads of that one block failing
// (failing_reads): the inspector's map and room, an install and a rerun must come out the
// same, with the same bytes on the disk, and a refusal names the bad block.
struct bad_sector_case {
    const char* name;
    block_number sector;
    std::size_t image_bytes = 60000; // into the free blocks after the old chain
};

void PrintTo(const bad_sector_case& c, std::ostream* out) {
    *out << c.name;
}

class GuestBadSector : public GuestStacked,
                       public ::testing::WithParamInterface<bad_sector_case> {};

TEST_P(GuestBadSector, TheInstallTakesOrRefusesAsNativelyAndNoNeighbourIsLost) {
    const block_number bad = GetParam().sector;
    // GNU parted's label: RDSK block 2, PART block 3, an area up to block 383 and the
    // partition from block 2048; the first install's chain in blocks 4 to 64.
    const disk_image disk(16384);
    parted_disk(disk, 1);
    const auto first = image("first.slb", 30000, 47);
    const auto second = image("second.slb", GetParam().image_bytes, 48);
    ASSERT_EQ(run_native(NATIVE_INSTALL, disk.path(), {first}).status, 0);
    const auto native_disk = dir / "native.img";
    test::write_file(native_disk, disk.bytes());

    const guest_run guest =
        run_in_guest(disk.path(), {blocks({"dm", "bad", "/dev/sda", std::to_string(bad)}),
                                   blocks({"bind", "/dev/mapper/bad"}),
                                   {"kestrovane-inspect", {}},
                                   {"kestrovane-install", {second}},
                                   {"kestrovane-install", {second}}});
    ASSERT_EQ(guest.steps.size(), 5u) << guest.runner.err;
    EXPECT_EQ(guest.steps[0].status, 0) << guest.steps[0].err;
    EXPECT_EQ(guest.steps[1].status, 0) << guest.steps[1].err;

    const test::failing_reads failing(native_disk, bad);
    {
        const char* args[] = {"kestrovane-inspect", native_disk.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_inspect(args, out, err);
        const step_result& target = guest.steps[2];
        EXPECT_EQ(target.status, status) << target.err;
        std::string native_out = out.str();
        for (std::size_t at; (at = native_out.find(native_disk.string())) != std::string::npos;) {
            native_out.replace(at, native_disk.string().size(), "/dev/sda");
        }
        EXPECT_EQ(target.out, native_out) << "the map and room of the inspector";
        EXPECT_EQ(target.err, err.str());
    }
    for (std::size_t i = 3; i < 5; ++i) {
        SCOPED_TRACE(i == 3 ? "the install" : "the rerun");
        const char* args[] = {"kestrovane-install", second.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        const int status = run_installer(args, native_disk.c_str(), out, err);
        const step_result& target = guest.steps[i];
        EXPECT_EQ(target.status, status == -1 ? 255 : status) << target.err;
        EXPECT_EQ(target.out, out.str());
        EXPECT_EQ(target.err, err.str());
        EXPECT_TRUE(target.disk == test::read_file(native_disk)) << "the disks differ";
        if (target.status != 0) {
            EXPECT_NE(target.err.find("block " + std::to_string(bad) + "!"), std::string::npos)
                << "a refusal that does not name the bad block: " << target.err;
        }
    }
    for (std::size_t i = 3; i < 5; ++i) {
        std::cout << "[ bad sector " << bad << " ] " << (i == 3 ? "install" : "rerun")
                  << ": status " << guest.steps[i].status << "\n"
                  << guest.steps[i].out << guest.steps[i].err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneSector, GuestBadSector,
    ::testing::Values(bad_sector_case{"AFreeBlockBesideTheRdskBlock", 1},
                      bad_sector_case{"ThePartBlock", 3},
                      bad_sector_case{"ABlockOfTheOldChain", 20},
                      bad_sector_case{"AFreeBlockWhereTheNewChainGoes", 100},
                      // The room of the whole area, 380 blocks, the bad one's included.
                      bad_sector_case{"AFreeBlockWhoseRoomTheChainNeeds", 100, 380 * 492},
                      bad_sector_case{"PartitionData", 2148}),
    [](const ::testing::TestParamInfo<bad_sector_case>& c) { return c.param.name; });

// --save onto a vfat file system in the guest, on an image mkfs.vfat made on the host and
// mounted through a loop device: the file is the whole image, a second save over it is
// refused and leaves it as it was, a file of a 240-character name (vfat takes up to 255) is
// saved whole too, and a save ended by SIGINT, SIGTERM, SIGHUP or SIGPIPE at 24 instants from
// its start to past its end leaves the whole image or nothing, never a temporary name.
TEST_F(GuestStacked, SaveOntoVfatIsWholeRefusesAnExistingFileAndSurvivesSignals) {
    REQUIRE_ENVIRONMENT(test::run_process({"mkfs.vfat", "--help"}).status <= 1
                            ? std::nullopt
                            : std::optional<std::string>("mkfs.vfat is not installed "
                                                         "(apt-get install dosfstools)"));
    constexpr std::uint64_t DISK_BLOCKS = 4096;
    const disk_image disk(DISK_BLOCKS);
    const auto slb = image("long.slb", 2000 * BOOT_DATA_BYTES - 6, 49);
    disk.put(0, test::rdsk_block(0, static_cast<longword>(DISK_BLOCKS - 1), END_OF_CHAIN));
    {
        const char* args[] = {"kestrovane-install", slb.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(run_installer(args, disk.path().c_str(), out, err), 0) << err.str();
    }
    const auto image_bytes = test::read_file(slb);
    const std::string whole(image_bytes.begin(), image_bytes.end() - 2); // whole longwords
    const auto fat = dir / "stick.img";
    ASSERT_EQ(test::run_process({"truncate", "-s", "8M", fat.string()}).status, 0);
    const process_result made = test::run_process({"mkfs.vfat", fat.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string saved = "/stick/saved.slb";
    const std::string long_name = std::string(236, 'k') + ".slb";

    const guest_run guest =
        run_in_guest(disk.path(), {blocks({"mount-vfat", fat.string(), "/stick"}),
                                   {"kestrovane-inspect", {"--save", saved}},
                                   blocks({"cat", saved}),
                                   {"kestrovane-inspect", {"--save", saved}},
                                   blocks({"cat", saved}),
                                   {"kestrovane-inspect", {"--save", "/stick/" + long_name}},
                                   blocks({"cat", "/stick/" + long_name}),
                                   blocks({"save-cuts", "24", "/stick/cuts/cut.slb"}),
                                   blocks({"list", "/stick"}),
                                   blocks({"umount", "/stick"})});
    ASSERT_EQ(guest.steps.size(), 10u) << guest.runner.err;
    EXPECT_EQ(guest.steps[0].status, 0) << guest.steps[0].err;
    EXPECT_EQ(guest.steps[1].status, 0) << guest.steps[1].err;
    EXPECT_EQ(test::unwrapped(guest.steps[1].out),
              "kestrovane-inspect: saved the image the boot chain holds to " + saved +
                  ": 2000 blocks, 245998 longwords, 983992 bytes\n");
    EXPECT_TRUE(guest.steps[2].out == whole)
        << "the saved file holds " << guest.steps[2].out.size() << " bytes";
    EXPECT_EQ(guest.steps[3].status, 2);
    EXPECT_EQ(test::unwrapped(guest.steps[3].err),
              "kestrovane-inspect: cannot create " + saved + ": File exists\n");
    EXPECT_TRUE(guest.steps[4].out == whole) << "the existing file changed";
    EXPECT_EQ(guest.steps[5].status, 0) << guest.steps[5].err;
    EXPECT_TRUE(guest.steps[6].out == whole)
        << "the file of the long name holds " << guest.steps[6].out.size() << " bytes";
    const auto totals = sweep_totals(guest.steps[7].out);
    std::cout << "[ save cuts on vfat in the guest ]\n" << guest.steps[7].out;
    EXPECT_EQ(guest.steps[7].status, 0) << guest.steps[7].err;
    EXPECT_EQ(totals.at("instants"), 24);
    EXPECT_EQ(totals.at("whole-file") + totals.at("no-file"), 24) << guest.steps[7].err;
    EXPECT_EQ(totals.at("partial-file"), 0) << guest.steps[7].err;
    EXPECT_EQ(totals.at("left-behind"), 0) << guest.steps[7].err;
    EXPECT_EQ(totals.at("ended-0-without-file"), 0);
    EXPECT_EQ(totals.at("ended-2-with-file"), 0);
    EXPECT_EQ(totals.at("other-end"), 0);
    EXPECT_GT(totals.at("whole-file"), 0) << "no instant after the save's end";
    EXPECT_GT(totals.at("ended-by-signal"), 0) << "no instant within the save";
    EXPECT_EQ(guest.steps[8].out, long_name + " 983992\nsaved.slb 983992\n");
    EXPECT_EQ(guest.steps[9].status, 0) << guest.steps[9].err;
}

} // namespace
} // namespace kestrovane
