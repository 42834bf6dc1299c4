// SPDX-License-Identifier: GPL-2.0-or-later
// The guest's sweep over hostile RDB disks: a static PowerPC program that guest-run starts as
// a step. For each seed it lays the generator's disk on a sparse file in a tmpfs, attaches it
// as a loop device so that the guest kernel scans its partitions, and holds what sysfs lists
// against linux_listed_partitions() and against the blocks an install protects; then it runs
// the PowerPC installer on it as /dev/sda and counts the bytes of the listed partitions, of
// the protected blocks and of those of them on the readers' lists or replacement data (every
// sector of each block) that changed; after every run the kernel reads the table again and must
// list what it listed at the start. The totals go to stdout, one "name value" a line; each failing
// disk is told on stderr. Exit status 0 when every count that must be zero is, 1 when not, 2 when
// the sweep itself could not go on.
//
//   kestrovane-guest-rdb-sweep FIRST-SEED COUNT
#include "disk/device.hpp"
#include "disk/guarded_blocks.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"
#include "loop_disk.hpp"
#include "support/hostile_rdb.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrovane {
namespace {

const std::string WORK = "/kestrovane-sweep";
const std::string DISK_FILE = WORK + "/disk.img";
const std::string IMAGE_FILE = WORK + "/image.slb";
const std::string INSTALLER = "/usr/sbin/kestrovane-install";
const std::string SDA = "/dev/sda";
// Failing disks told in full on stderr; the rest are only counted.
constexpr unsigned TOLD_IN_FULL = 20;

struct totals {
    unsigned disks = 0;
    unsigned disks_with_partitions = 0;
    unsigned listed_partitions = 0;
    unsigned picks_differ = 0;                 // Linux picks another RDSK block than the tool
    unsigned picks_differ_with_partitions = 0; // ... and lists partitions from it
    unsigned disagreements = 0;                // disks where sysfs and the model differ
    unsigned outside_protection = 0;           // listed partitions not wholly protected
    std::uint64_t partition_bytes_changed = 0;
    std::uint64_t protected_bytes_changed = 0;
    std::uint64_t list_bytes_changed = 0; // of the lists' blocks and replacement data alone
    std::uint64_t list_sectors = 0;       // guarded besides partitions, in the area
    std::uint64_t replacement_sectors = 0;
    unsigned listing_changed = 0; // disks whose listing differs after the install
    unsigned installed = 0;
    unsigned refused = 0;
    unsigned refused_table = 0;    // ... because a reader would read another table after it
    unsigned installer_killed = 0; // ended by a signal
    unsigned failing_disks = 0;
};

std::string listing_text(const std::vector<listed_partition>& parts) {
    std::string text;
    for (const listed_partition& p : parts) {
        text += " p" + std::to_string(p.number) + " " + std::to_string(p.start) + "+" +
                std::to_string(p.size);
    }
    return text.empty() ? " (none)" : text;
}

std::vector<listed_partition> from_sysfs(const std::vector<guest::sysfs_partition>& parts) {
    std::vector<listed_partition> listed;
    for (const auto& p : parts) {
        listed.push_back({p.number, p.start, p.size});
    }
    return listed;
}

// The blocks an install protects on the disk: every reader's partitions and the blocks on
// the readers' ways to them. Without an RDSK block of its own the installer refuses, and
// nothing is protected because nothing is written.
// `on_lists` gets the sectors of the lists' blocks and the replacement data alone, and
// `replacement` counts those of the replacement data.
claimed_blocks protected_blocks(const device& dev, claimed_blocks& on_lists,
                                std::uint64_t& replacement) {
    const auto rdb = search_rdb(dev).found;
    if (!rdb) {
        return {};
    }
    // All of them, up to the device's end: the installer keeps only those of its area.
    const guarded_blocks guarded =
        guarded_blocks_of(dev, partition_lists(dev, *rdb), dev.block_count);
    std::vector<partition_extent> extents = guarded.partitions().runs();
    std::vector<partition_extent> lists;
    for (const guarded_run& run : guarded.runs()) {
        extents.push_back({run.first, run.count});
        lists.push_back({run.first, run.count});
        replacement += run.kind == list_kind::replacement ? run.count : 0;
    }
    on_lists = claimed_blocks(lists);
    return claimed_blocks(extents);
}

bool inside(const claimed_blocks& claimed, const listed_partition& p) {
    // A listed partition is one run of blocks: it is inside when no block of it is unclaimed.
    return p.size == 0 ||
           (claimed.contains(p.start) && claimed.next_unclaimed(p.start) >= p.start + p.size);
}

// An image for the installer whose size the seed picks: most fit in a few blocks, some need
// more room than a crowded RDB area has.
bool write_image(std::uint64_t seed) {
    const std::uint64_t h = seed * 0x9E3779B97F4A7C15ull >> 20;
    const auto bytes = static_cast<std::size_t>(h % 10 < 7 ? 4 + h % 2000 : 2000 + h % 60000);
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
    }
    const int fd = ::open(IMAGE_FILE.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, data.data(), bytes) == static_cast<ssize_t>(bytes);
    return fd >= 0 && ::close(fd) == 0 && ok;
}

// Runs the installer with /dev/sda bound to the loop device; its output goes to files that
// are told with a failing disk.
bool run_installer(int& wait_status, std::string& error) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = "fork failed";
        return false;
    }
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open((WORK + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((WORK + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0) {
            ::_exit(121);
        }
        char* const argv[] = {const_cast<char*>(INSTALLER.c_str()),
                              const_cast<char*>(IMAGE_FILE.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        ::execve(INSTALLER.c_str(), argv, envp);
        ::_exit(122);
    }
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            error = "waitpid failed";
            return false;
        }
    }
    return true;
}

std::string file_text(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(f);
    }
    return text;
}

// Bytes of blocks [first, first + count) that differ from the disk as generated; the one
// exception is the boot_chain link and the sum of the RDSK block the tool uses, which an
// install rewrites wherever it lies.
bool changed_bytes(int fd, const test::hostile_disk& disk, std::uint64_t first, std::uint64_t count,
                   std::optional<std::uint64_t> tool_rdsk, std::uint64_t& changed,
                   std::string& error) {
    const auto runs = guest::data_runs(fd, first * BLOCK_SIZE, (first + count) * BLOCK_SIZE, error);
    if (!runs) {
        return false;
    }
    disk_block now{};
    for (const auto& [from, to] : *runs) {
        for (std::uint64_t at = from / BLOCK_SIZE * BLOCK_SIZE; at < to; at += BLOCK_SIZE) {
            const std::uint64_t n = at / BLOCK_SIZE;
            now.fill(0);
            if (::pread(fd, now.data(), BLOCK_SIZE, static_cast<off_t>(at)) < 0) {
                error = "cannot read the disk file back";
                return false;
            }
            const disk_block before = test::hostile_block(disk, n);
            for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
                const bool rewritten_field =
                    tool_rdsk == n &&
                    ((i >= block_header::checksum && i < block_header::checksum + 4) ||
                     (i >= rdsk_field::boot_chain && i < rdsk_field::boot_chain + 4));
                if (now[i] != before[i] && !rewritten_field) {
                    ++changed;
                }
            }
        }
    }
    return true;
}

// One disk, start to end; false when the sweep cannot go on.
bool sweep_one(std::uint64_t seed, bool hold_open, totals& t, std::string& error) {
    const test::hostile_disk disk = test::hostile_rdb_disk(seed);
    if (!test::write_hostile_disk(disk, DISK_FILE.c_str()) || !write_image(seed)) {
        error = "cannot write the disk or image files for seed " + std::to_string(seed);
        return false;
    }
    std::vector<listed_partition> model;
    claimed_blocks claimed, on_lists;
    std::optional<std::uint64_t> tool_rdsk;
    bool picks_differ = false;
    {
        const auto dev = open_device(DISK_FILE.c_str(), device_access::read_only);
        if (!dev) {
            error = "cannot open the disk file for the model";
            return false;
        }
        model = linux_listed_partitions(*dev);
        claimed = protected_blocks(*dev, on_lists, t.replacement_sectors);
        if (const auto rdb = search_rdb(*dev).found) {
            tool_rdsk = rdb->number;
        }
        const auto linux_rdb = kernel_search_rdb(*dev).found;
        picks_differ = linux_rdb && linux_rdb->number != tool_rdsk;
    }

    int held = -1;
    const auto loop = guest::attach_loop(DISK_FILE, error, hold_open ? &held : nullptr);
    if (!loop) {
        return false;
    }
    const auto scanned = guest::loop_partitions(*loop, error);
    std::string failure;
    int wait_status = 0;
    std::optional<std::vector<guest::sysfs_partition>> rescanned;
    bool ran = false;
    if (scanned) {
        ran = guest::bind_loop_over(*loop, SDA, error);
        if (ran) {
            ran = run_installer(wait_status, error);
            std::string unbind_error;
            if (!guest::unbind(SDA, unbind_error)) {
                error += unbind_error;
                ran = false;
            }
        }
        if (ran && guest::rescan_loop(*loop, error)) {
            rescanned = guest::loop_partitions(*loop, error);
        }
    }
    if (held >= 0) {
        ::close(held);
    }
    std::string detach_error;
    const bool detached = guest::detach_loop(*loop, detach_error);
    if (!scanned || !ran || !rescanned || !detached) {
        error += detach_error;
        return false;
    }

    const std::vector<listed_partition> kernel = from_sysfs(*scanned);
    ++t.disks;
    t.listed_partitions += static_cast<unsigned>(kernel.size());
    t.disks_with_partitions += kernel.empty() ? 0u : 1u;
    t.picks_differ += picks_differ ? 1u : 0u;
    t.picks_differ_with_partitions += picks_differ && !kernel.empty() ? 1u : 0u;
    if (kernel != model) {
        ++t.disagreements;
        failure += "  the kernel lists" + listing_text(kernel) + "\n  the model lists " +
                   listing_text(model) + "\n";
    }
    for (const listed_partition& p : kernel) {
        if (tool_rdsk && !inside(claimed, p)) {
            ++t.outside_protection;
            failure += "  p" + std::to_string(p.number) + " is not wholly protected\n";
        }
    }
    if (from_sysfs(*rescanned) != kernel) {
        ++t.listing_changed;
        failure +=
            "  after the install the kernel lists" + listing_text(from_sysfs(*rescanned)) + "\n";
    }
    if (WIFSIGNALED(wait_status)) {
        ++t.installer_killed;
        failure +=
            "  the installer was ended by signal " + std::to_string(WTERMSIG(wait_status)) + "\n";
    } else if (WEXITSTATUS(wait_status) == 0) {
        ++t.installed;
    } else {
        ++t.refused;
        if (file_text(WORK + "/err").find("Linux would read other partitions") !=
            std::string::npos) {
            ++t.refused_table;
        }
    }

    const int fd = ::open(DISK_FILE.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the disk file after the install";
        return false;
    }
    std::uint64_t in_partitions = 0, in_protected = 0, in_lists = 0;
    bool ok = true;
    const std::uint64_t device_blocks = disk.bytes / BLOCK_SIZE;
    for (const partition_extent& run : on_lists.runs()) {
        const std::uint64_t count =
            std::min(run.count, device_blocks - std::min(run.first, device_blocks));
        t.list_sectors += count;
        ok = ok && changed_bytes(fd, disk, run.first, count, tool_rdsk, in_lists, error);
    }
    for (const listed_partition& p : kernel) {
        ok = ok && changed_bytes(fd, disk, p.start, p.size, tool_rdsk, in_partitions, error);
    }
    for (const partition_extent& run : claimed.runs()) {
        ok = ok &&
             changed_bytes(fd, disk, run.first,
                           std::min(run.count, (disk.bytes / BLOCK_SIZE) -
                                                   std::min(run.first, disk.bytes / BLOCK_SIZE)),
                           tool_rdsk, in_protected, error);
    }
    ::close(fd);
    if (!ok) {
        return false;
    }
    t.partition_bytes_changed += in_partitions;
    t.protected_bytes_changed += in_protected;
    t.list_bytes_changed += in_lists;
    if (in_partitions != 0 || in_protected != 0) {
        failure += "  the install changed " + std::to_string(in_partitions) +
                   " bytes of listed partitions, " + std::to_string(in_protected) +
                   " of protected blocks, " + std::to_string(in_lists) +
                   " of them on the lists or replacement data\n";
    }
    if (!failure.empty()) {
        if (++t.failing_disks <= TOLD_IN_FULL) {
            std::fprintf(stderr,
                         "seed %llu:\n%s  installer status %d, stdout: %s  stderr: %s  disk: %s\n",
                         static_cast<unsigned long long>(seed), failure.c_str(),
                         WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1,
                         file_text(WORK + "/out").c_str(), file_text(WORK + "/err").c_str(),
                         disk.description.c_str());
        }
    }
    return true;
}

} // namespace
} // namespace kestrovane

int main(int argc, char** argv) {
    using namespace kestrovane;
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "--hold-open")) {
        std::fprintf(stderr, "usage: %s FIRST-SEED COUNT [--hold-open]\n", argv[0]);
        return 2;
    }
    const bool hold_open = argc == 4;
    const std::uint64_t first = std::strtoull(argv[1], nullptr, 10);
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    std::string error;
    if (!guest::mount_tmpfs(WORK, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    totals t;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        if (!sweep_one(seed, hold_open, t, error)) {
            std::fprintf(stderr, "the sweep stopped at seed %llu: %s\n",
                         static_cast<unsigned long long>(seed), error.c_str());
            return 2;
        }
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    std::printf("disks %u\n"
                "disks-with-partitions %u\n"
                "listed-partitions %u\n"
                "linux-picks-another-rdsk %u\n"
                "linux-picks-another-rdsk-with-partitions %u\n"
                "disagreements %u\n"
                "outside-protection %u\n"
                "partition-bytes-changed %llu\n"
                "protected-bytes-changed %llu\n"
                "list-bytes-changed %llu\n"
                "list-sectors %llu\n"
                "replacement-sectors %llu\n"
                "listing-changed %u\n"
                "installed %u\n"
                "refused %u\n"
                "refused-table %u\n"
                "installer-killed %u\n"
                "seconds %lld\n",
                t.disks, t.disks_with_partitions, t.listed_partitions, t.picks_differ,
                t.picks_differ_with_partitions, t.disagreements, t.outside_protection,
                static_cast<unsigned long long>(t.partition_bytes_changed),
                static_cast<unsigned long long>(t.protected_bytes_changed),
                static_cast<unsigned long long>(t.list_bytes_changed),
                static_cast<unsigned long long>(t.list_sectors),
                static_cast<unsigned long long>(t.replacement_sectors), t.listing_changed,
                t.installed, t.refused, t.refused_table, t.installer_killed,
                static_cast<long long>(seconds));
    return t.failing_disks == 0 ? 0 : 1;
}
