// SPDX-License-Identifier: GPL-2.0-or-later
// Installs on thousands of generated hostile RDB disks, judged by this file's own reading of
// what each reader sees: no block of any reader's partition written, nothing written but the
// old chain, the new chain and the RDSK block, --plan naming exactly the writes made, and
// every reader reading the table as it did before.
#include "inspect/plan.hpp"
#include "support/disk_image.hpp"
#include "support/hostile_rdb.hpp"
#include "tool/inspect.hpp"
#include "tool/installer.hpp"
#include "words/refusal_words.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace kestrovane {
namespace {

constexpr std::uint64_t WORD_MAX = 0xFFFFFFFF;

// The disk's blocks as a reader sees them: nothing past the device's last whole block.
struct disk_reader {
    int fd;
    std::uint64_t blocks;

    std::optional<disk_block> at(std::uint64_t n) const {
        disk_block b{};
        if (n >= blocks || ::pread(fd, b.data(), b.size(), static_cast<off_t>(n * BLOCK_SIZE)) !=
                               static_cast<ssize_t>(b.size())) {
            return std::nullopt;
        }
        return b;
    }
};

bool rdsk_id(const disk_block& b) {
    return load_be32(b, 0) == ID_RDSK;
}

// This tool's pick: the first RDSK block among 0 to 15 whose own sum is right.
std::optional<std::uint64_t> tool_pick(const disk_reader& disk) {
    for (std::uint64_t n = 0; n < 16; ++n) {
        const auto b = disk.at(n);
        if (b && rdsk_id(*b) && test::tool_rule_sum(*b) == 0) {
            return n;
        }
    }
    return std::nullopt;
}

// Linux's pick: its sum, or its sum with 0xdc zeroed; it gives up at a block it cannot read.
std::optional<std::uint64_t> kernel_pick(const disk_reader& disk) {
    for (std::uint64_t n = 0; n < 16; ++n) {
        auto b = disk.at(n);
        if (!b) {
            return std::nullopt;
        }
        if (!rdsk_id(*b)) {
            continue;
        }
        if (test::kernel_rule_sum(*b) == 0) {
            return n;
        }
        store_be32(*b, 0xdc, 0);
        if (test::kernel_rule_sum(*b) == 0) {
            return n;
        }
    }
    return std::nullopt;
}

// The partitions of an RDSK block's PART list, a PART block counting when Linux's sum takes it
// or, with `either`, when either sum does; up to 16 list blocks, links times the block size in
// 64 bits: first and end. False when a link led to a block that cannot be read.
bool add_partitions(const disk_reader& disk, std::uint64_t rdsk,
                    std::vector<std::pair<std::uint64_t, std::uint64_t>>& into,
                    bool either = true) {
    const disk_block r = *disk.at(rdsk);
    const std::uint64_t blksize = load_be32(r, 16) / BLOCK_SIZE;
    std::uint64_t link = load_be32(r, 28);
    for (int i = 0; i < 16 && link != 0 && link <= 0x7FFFFFFF; ++i) {
        const auto b = disk.at(link * blksize);
        if (!b) {
            return false;
        }
        link = load_be32(*b, 16);
        if (load_be32(*b, 0) != ID_PART ||
            (test::kernel_rule_sum(*b) != 0 && (!either || test::tool_rule_sum(*b) != 0))) {
            continue;
        }
        std::uint64_t cylinder = std::uint64_t{load_be32(*b, 140)} * load_be32(*b, 148);
        if (cylinder > WORD_MAX || cylinder * blksize > WORD_MAX) {
            continue;
        }
        cylinder *= blksize;
        const std::uint64_t lo = load_be32(*b, 164);
        const std::uint64_t hi = load_be32(*b, 168);
        const std::uint64_t first = lo * cylinder;
        const std::uint64_t count = (hi - lo + 1) * cylinder;
        if (count != 0 && first + count >= first) {
            into.emplace_back(first, first + count);
        }
    }
    return true;
}

// Sectors first to end - 1.
struct sector_run {
    std::uint64_t first, end;
    bool contains(std::uint64_t n) const { return n >= first && n < end; }
};

// How a reader places the blocks an RDSK block's links name: sectors per link and per block.
// A size that is a positive multiple of 512 is one way; any other both rounded down (Linux's
// multiplier) and up, each block as many sectors as the size rounded up, at least one.
std::vector<std::pair<std::uint64_t, std::uint64_t>> block_ways(longword bytes) {
    if (bytes % BLOCK_SIZE == 0 && bytes != 0) {
        return {{bytes / BLOCK_SIZE, bytes / BLOCK_SIZE}};
    }
    const std::uint64_t up = std::max<std::uint64_t>(1, (std::uint64_t{bytes} + 511) / 512);
    return {{bytes / BLOCK_SIZE, up}, {up, up}};
}

// The sectors of every block an RDSK block's lists lead a reader through, whole: its PART list
// as Linux walks it (16 blocks, links up to 2^31 - 1), and its bad-block, file-system (with each
// FSHD block's LSEG list) and drive-init lists, through any block to END_OF_CHAIN or 0, a block
// already on that walk or one that cannot be read; and the good block of every pair of every
// BADB block on the bad-block list ((summed_longs - 6) / 2 of them, all the block holds when
// that is below 0), in the same units.
class list_model {
public:
    list_model(const disk_reader& disk, std::vector<sector_run>& into) : disk_(disk), into_(into) {}

    void add(std::uint64_t rdsk) {
        const disk_block r = *disk_.at(rdsk);
        for (const auto& [per_link, span] : block_ways(load_be32(r, 16))) {
            per_link_ = per_link;
            span_ = span;
            std::uint64_t link = load_be32(r, 28);
            for (int i = 0; i < 16 && link != 0 && link <= 0x7FFFFFFF; ++i) {
                const auto b = disk_.at(link * per_link_);
                if (!b) {
                    break;
                }
                into_.push_back({link * per_link_, link * per_link_ + span_});
                link = load_be32(*b, 16);
            }
            walk(load_be32(r, 24), ID_BADB);
            walk(load_be32(r, 32), ID_FSHD);
            walk(load_be32(r, 36), 0);
        }
    }

private:
    // `header`: the id of the blocks on this list whose pairs or LSEG list a reader loads.
    void walk(longword link, longword header) {
        std::set<std::uint64_t> seen;
        while (link != WORD_MAX && link != 0) {
            const std::uint64_t n = link * per_link_;
            const auto b = disk_.at(n);
            if (!seen.insert(n).second || !b) {
                return;
            }
            into_.push_back({n, n + span_});
            if (header == ID_FSHD && load_be32(*b, 0) == ID_FSHD) {
                walk(load_be32(*b, 72), 0);
            }
            if (header == ID_BADB && load_be32(*b, 0) == ID_BADB) {
                pairs(n, load_be32(*b, 4));
            }
            link = load_be32(*b, 16);
        }
    }

    void pairs(std::uint64_t n, longword summed) {
        const std::uint64_t room = (span_ * BLOCK_SIZE - 24) / 8;
        const std::uint64_t count =
            summed < 6 ? room : std::min<std::uint64_t>((summed - 6) / 2, room);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = 24 + 8 * i + 4;
            const auto sector = disk_.at(n + at / BLOCK_SIZE);
            if (!sector) {
                return;
            }
            const std::uint64_t good =
                load_be32(*sector, static_cast<std::size_t>(at % BLOCK_SIZE)) * per_link_;
            into_.push_back({good, good + span_});
        }
    }

    const disk_reader& disk_;
    std::vector<sector_run>& into_;
    std::uint64_t per_link_ = 1, span_ = 1;
};

// What each reader reads of the table: the RDSK block Linux picks and the partitions it lists
// (number, first block, size), and the RDSK block this tool picks and its PART list.
struct reader_view {
    std::optional<std::uint64_t> kernel;
    std::vector<std::tuple<unsigned, std::uint64_t, std::uint64_t>> kernel_listed;
    std::optional<std::uint64_t> tool;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tool_list;
    bool tool_list_readable = true;
    bool operator==(const reader_view&) const = default;
};

reader_view view_of(const disk_reader& disk) {
    reader_view view;
    view.kernel = kernel_pick(disk);
    if (view.kernel) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
        if (add_partitions(disk, *view.kernel, parts, false)) {
            unsigned number = 0;
            for (const auto& [first, end] : parts) {
                ++number;
                if (first < disk.blocks) {
                    view.kernel_listed.emplace_back(number, first,
                                                    std::min(end, disk.blocks) - first);
                }
            }
        }
    }
    view.tool = tool_pick(disk);
    if (view.tool) {
        view.tool_list_readable = add_partitions(disk, *view.tool, view.tool_list);
    }
    return view;
}

std::string view_text(const reader_view& v) {
    std::string text = "Linux: RDSK ";
    text += v.kernel ? std::to_string(*v.kernel) : "none";
    for (const auto& [number, first, size] : v.kernel_listed) {
        text += " p" + std::to_string(number) + " " + std::to_string(first) + "+" +
                std::to_string(size);
    }
    text += "; tool: RDSK ";
    text += v.tool ? std::to_string(*v.tool) : "none";
    for (const auto& [first, end] : v.tool_list) {
        text += " " + std::to_string(first) + ".." + std::to_string(end);
    }
    return text + (v.tool_list_readable ? "" : " (unreadable)");
}

// The blocks firmware would follow from a link, through anything, as long as they are valid
// BOOT blocks by this tool's sum.
std::set<std::uint64_t> chain_from(const disk_reader& disk, std::uint64_t n) {
    std::set<std::uint64_t> blocks;
    while (n != WORD_MAX && !blocks.contains(n) && blocks.size() < 100000) {
        const auto b = disk.at(n);
        if (!b || load_be32(*b, 0) != ID_BOOT || test::tool_rule_sum(*b) != 0) {
            break;
        }
        blocks.insert(n);
        n = load_be32(*b, 16);
    }
    return blocks;
}

// What the installs on a run of disks came to.
struct install_totals {
    std::uint64_t installed = 0, refused = 0, partition_blocks_written = 0, plan_mismatches = 0,
                  views_changed = 0, table_refusals = 0, resealed_refusals = 0,
                  list_bytes_written = 0;
    // Disks by what their readers' lists hold: blocks larger than a sector, BADB pairs, an LSEG
    // list that more than one FSHD block names.
    std::uint64_t large_blocks = 0, with_pairs = 0, shared_segments = 0;
    std::string table_refused_seeds;
};

// Which of the generator's classes of lists the readers of this disk meet.
void count_classes(const disk_reader& disk, std::optional<std::uint64_t> tool,
                   std::optional<std::uint64_t> kernel, install_totals& totals) {
    bool large = false, pairs = false, shared = false;
    for (const auto rdsk : {tool, kernel}) {
        if (!rdsk) {
            continue;
        }
        const disk_block r = *disk.at(*rdsk);
        const longword bytes = load_be32(r, 16);
        const bool lists = load_be32(r, 24) != WORD_MAX || load_be32(r, 32) != WORD_MAX ||
                           load_be32(r, 36) != WORD_MAX;
        large = large || (lists && bytes > BLOCK_SIZE);
        const std::uint64_t per_link = bytes / BLOCK_SIZE;
        // The bad-block list's BADB blocks with pairs, and FSHD blocks naming one LSEG head.
        std::set<std::uint64_t> seen;
        for (std::uint64_t link = load_be32(r, 24);
             link != WORD_MAX && link != 0 && per_link != 0;) {
            const auto b = disk.at(link * per_link);
            if (!b || !seen.insert(link).second) {
                break;
            }
            pairs = pairs || (load_be32(*b, 0) == ID_BADB && load_be32(*b, 4) != 6);
            link = load_be32(*b, 16);
        }
        std::set<std::uint64_t> heads;
        seen.clear();
        for (std::uint64_t link = load_be32(r, 32);
             link != WORD_MAX && link != 0 && per_link != 0;) {
            const auto b = disk.at(link * per_link);
            if (!b || !seen.insert(link).second) {
                break;
            }
            if (load_be32(*b, 0) == ID_FSHD && !heads.insert(load_be32(*b, 72)).second) {
                shared = true;
            }
            link = load_be32(*b, 16);
        }
    }
    totals.large_blocks += large ? 1u : 0u;
    totals.with_pairs += pairs ? 1u : 0u;
    totals.shared_segments += shared ? 1u : 0u;
}

// Installs `image` on the disk at `path` and judges it: a refusal writes nothing and says what
// --plan said; an install writes no block of any reader's partition, nothing but the two
// chains and the RDSK block, exactly what --plan named, and every reader reads the table as
// before.
void install_and_judge(const std::string& path, const test::hostile_disk& hostile,
                       const std::string& image, install_totals& totals) {
    const std::uint64_t seed = hostile.seed;
    const unique_fd fd = open_file(path.c_str(), O_RDONLY);
    const disk_reader disk{fd.get(), hostile.bytes / BLOCK_SIZE};

    const auto tool = tool_pick(disk);
    const auto kernel = kernel_pick(disk);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> partitions;
    if (tool) {
        add_partitions(disk, *tool, partitions);
    }
    if (kernel) {
        add_partitions(disk, *kernel, partitions);
    }
    // Every sector of every block on either reader's lists, and the replacement data.
    std::vector<sector_run> on_lists;
    {
        list_model model(disk, on_lists);
        for (const auto rdsk : {tool, kernel}) {
            if (rdsk) {
                model.add(*rdsk);
            }
        }
    }
    count_classes(disk, tool, kernel, totals);
    const reader_view view_before = view_of(disk);
    const std::set<std::uint64_t> old_chain =
        tool ? chain_from(disk, load_be32(*disk.at(*tool), 40)) : std::set<std::uint64_t>{};
    const std::optional<disk_block> rdsk_before = tool ? disk.at(*tool) : std::nullopt;

    install_forecast forecast;
    {
        const auto dev = open_device(path.c_str(), device_access::read_only);
        ASSERT_TRUE(dev) << seed;
        forecast = forecast_install(*dev, path.c_str(), image.c_str());
    }

    const char* args[] = {"kestrovane-install", image.c_str()};
    std::ostringstream out, err;
    device_record record;
    const int status = run_installer(args, path.c_str(), out, err, &record);
    const std::string context = "seed " + std::to_string(seed) + ": " + hostile.description;

    std::set<std::uint64_t> written;
    std::uint64_t writes = 0;
    for (const device_event& e : record) {
        if (e.what == device_event::kind::write) {
            written.insert(e.block);
            ++writes;
            // No byte of a block on a reader's list, nor of replacement data, but the RDSK
            // block's own.
            if (e.block == tool) {
                continue;
            }
            for (const sector_run& run : on_lists) {
                if (run.contains(e.block)) {
                    const disk_block before = test::hostile_block(hostile, e.block);
                    std::uint64_t bytes = 0;
                    for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
                        bytes += before[i] != e.bytes[i] ? 1u : 0u;
                    }
                    totals.list_bytes_written += bytes;
                    ADD_FAILURE() << context << ": block " << e.block << " on a reader's list ("
                                  << run.first << " to " << run.end - 1 << ") written, " << bytes
                                  << " bytes changed";
                    break;
                }
            }
        }
    }
    ASSERT_EQ(status == EXIT_INSTALLED, forecast.would_install) << context << err.str();
    if (status != EXIT_INSTALLED) {
        ++totals.refused;
        if (forecast.refused.what == refusal_kind::table_would_change) {
            ++totals.table_refusals;
            totals.table_refused_seeds += " " + std::to_string(seed);
            // Those whose RDSK block no rewrite keeps valid for Linux: its sum covers the
            // checksum but not boot_chain.
            const longword summed = tool ? load_be32(*disk.at(*tool), 4) : 0;
            totals.resealed_refusals +=
                summed >= 128 && (summed & 0x7F) >= 3 && (summed & 0x7F) <= 10 ? 1u : 0u;
        }
        EXPECT_TRUE(written.empty()) << context;
        EXPECT_EQ(refusal_text(forecast.refused, INSTALLER_PREFIX) + "\n", err.str()) << context;
        return;
    }
    ++totals.installed;
    ASSERT_TRUE(tool) << context;
    const std::set<std::uint64_t> new_chain = chain_from(disk, load_be32(*disk.at(*tool), 40));
    for (const std::uint64_t n : written) {
        if (n == *tool) {
            continue; // the RDSK block, inside a partition or not
        }
        for (const auto& [first, end] : partitions) {
            if (n >= first && n < end) {
                ++totals.partition_blocks_written;
                ADD_FAILURE() << context << ": block " << n << " of a partition written";
            }
        }
        EXPECT_TRUE(old_chain.contains(n) || new_chain.contains(n))
            << context << ": block " << n << " is in neither chain";
    }
    // The RDSK block changed only in boot_chain and its sum.
    disk_block rdsk_now = *disk.at(*tool);
    store_be32(rdsk_now, 40, load_be32(*rdsk_before, 40));
    store_be32(rdsk_now, 8, load_be32(*rdsk_before, 8));
    EXPECT_EQ(rdsk_now, *rdsk_before) << context;

    // Every reader reads the table as it did.
    const reader_view view_after = view_of(disk);
    if (view_after != view_before) {
        ++totals.views_changed;
        ADD_FAILURE() << context << "\n before: " << view_text(view_before)
                      << "\n after:  " << view_text(view_after);
    }

    // --plan named exactly these writes.
    std::set<std::uint64_t> planned(forecast.plan.chain.begin(), forecast.plan.chain.end());
    planned.insert(forecast.plan.erased_only.begin(), forecast.plan.erased_only.end());
    planned.insert(forecast.rdsk_block);
    const bool plan_matches =
        planned == written && forecast.device_writes == writes && *tool == forecast.rdsk_block;
    totals.plan_mismatches += plan_matches ? 0u : 1u;
    EXPECT_TRUE(plan_matches) << context;
}

void tell(const char* what, std::uint64_t disks, const install_totals& t) {
    std::cout << what << ": " << disks << " disks; " << t.installed << " installed, " << t.refused
              << " refused (" << t.table_refusals << " because a reader would read another table, "
              << t.resealed_refusals << " of them on an RDSK block Linux's sum covers only up to "
              << "the checksum:" << t.table_refused_seeds.substr(0, 400)
              << "); partition blocks written " << t.partition_blocks_written
              << ", readers' views changed " << t.views_changed
              << ", plans that differ from the run " << t.plan_mismatches
              << ", list or replacement bytes written " << t.list_bytes_written << "\n"
              << "  disks with list blocks larger than a sector " << t.large_blocks
              << ", with BADB pairs " << t.with_pairs
              << ", with an LSEG list shared by FSHD blocks " << t.shared_segments << "\n";
}

// The judge's own reading of the lists, on disks laid out by hand: every sector of each list
// block and of the replacement data, in the units of the RDSK block's size.
TEST(HostileDisks, TheJudgeReadsEveryListBlockWholeAndTheReplacementData) {
    struct judge_case {
        longword block_bytes;
        std::set<std::uint64_t> sectors;
    };
    // Links: BADB 1 (a pair whose good block is 20), FSHD 2 and 3 both naming LSEG 4 -> 5,
    // drive-init 6, PART 7.
    const judge_case cases[] = {
        {512, {1, 2, 3, 4, 5, 6, 7, 20}},
        {1024, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 40, 41}},
        // Rounded down, 1 sector a link, and up, 2; 2 sectors a block either way.
        {768, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 40, 41}},
    };
    for (const judge_case& c : cases) {
        SCOPED_TRACE(c.block_bytes);
        const test::disk_image image(128);
        disk_block rdsk = test::rdsk_block(0, 127, WORD_MAX);
        store_be32(rdsk, 16, c.block_bytes);
        store_be32(rdsk, 24, 1);
        store_be32(rdsk, 28, 7);
        store_be32(rdsk, 32, 2);
        store_be32(rdsk, 36, 6);
        image.put(0, test::sealed(rdsk));
        const auto list_block = [](longword id, longword next) {
            disk_block b{};
            store_be32(b, 0, id);
            store_be32(b, 4, 6);
            store_be32(b, 16, next);
            return b;
        };
        const std::uint64_t per_link = std::max<std::uint64_t>(1, c.block_bytes / 512);
        disk_block badb = list_block(ID_BADB, WORD_MAX);
        store_be32(badb, 4, 8);
        store_be32(badb, 24, 99);
        store_be32(badb, 28, 20);
        disk_block fshd = list_block(ID_FSHD, 3);
        store_be32(fshd, 72, 4);
        const std::pair<longword, disk_block> blocks[] = {
            {1, badb},
            {2, fshd},
            {3,
             [&] {
                 disk_block b = fshd;
                 store_be32(b, 16, WORD_MAX);
                 return b;
             }()},
            {4, list_block(ID_LSEG, 5)},
            {5, list_block(ID_LSEG, WORD_MAX)},
            {6, list_block(0, WORD_MAX)},
            {7, list_block(ID_PART, WORD_MAX)},
        };
        // Each way a 768-byte block is placed reads its own copy.
        for (const std::uint64_t per : {per_link, c.block_bytes % 512 != 0 ? per_link + 1 : 0}) {
            for (const auto& [link, b] : blocks) {
                if (per != 0) {
                    image.put(static_cast<block_number>(link * per), b);
                }
            }
        }
        const unique_fd fd = open_file(image.path().c_str(), O_RDONLY);
        const disk_reader disk{fd.get(), 128};
        std::vector<sector_run> runs;
        list_model(disk, runs).add(0);
        std::set<std::uint64_t> sectors;
        for (const sector_run& run : runs) {
            for (std::uint64_t n = run.first; n < run.end; ++n) {
                sectors.insert(n);
            }
        }
        EXPECT_EQ(sectors, c.sectors);
    }
}

// A scratch folder and one disk in memory, sparse, where the installer's flushes cost nothing;
// and an image file in memory too.
struct memory_disk {
    test::scratch_dir dir;
    unique_fd memory{::memfd_create("hostile-disk", MFD_CLOEXEC)};
    std::string path = "/proc/self/fd/" + std::to_string(memory.get());
    unique_fd image{::memfd_create("room-image", MFD_CLOEXEC)};
    std::string image_path = "/proc/self/fd/" + std::to_string(image.get());
};

TEST(HostileDisks, AnInstallWritesOnlyTheChainsAndTheRdskBlockAndNoReaderReadsAnotherTable) {
    constexpr std::uint64_t DISKS = 3000;
    const memory_disk m;
    ASSERT_GE(m.memory.get(), 0);
    const std::string slb = (m.dir / "slb").string();
    std::uint64_t disagreeing = 0;
    install_totals totals;
    for (std::uint64_t seed = 1; seed <= DISKS; ++seed) {
        const test::hostile_disk hostile = test::hostile_rdb_disk(seed);
        ASSERT_TRUE(test::write_hostile_disk(hostile, m.path.c_str())) << seed;
        const std::size_t image_bytes = static_cast<std::size_t>(1 + seed * 7919 % (40 * 492));
        test::write_file(slb, test::pattern_bytes(image_bytes, static_cast<std::uint8_t>(seed)));
        {
            const unique_fd fd = open_file(m.path.c_str(), O_RDONLY);
            const disk_reader disk{fd.get(), hostile.bytes / BLOCK_SIZE};
            disagreeing += tool_pick(disk) != kernel_pick(disk) ? 1u : 0u;
        }
        install_and_judge(m.path, hostile, slb, totals);
        if (HasFatalFailure()) {
            return;
        }
    }
    tell("hostile disks, the generator's images", DISKS, totals);
    std::cout << "  where the readers pick different RDSK blocks: " << disagreeing << "\n";
    EXPECT_GT(totals.installed, DISKS / 4);
    EXPECT_GT(disagreeing, 0u);
    EXPECT_GT(totals.table_refusals, 0u);
    // The generator's classes of lists are all there.
    EXPECT_GT(totals.large_blocks, 0u);
    EXPECT_GT(totals.with_pairs, 0u);
    EXPECT_GT(totals.shared_segments, 0u);
}

// The fullest installs, where the chain reaches farthest: on disks whose map is small enough
// to read, the room line counts exactly what the installer would take (the largest image it
// names installs, unless a reader would read another table after it, and a longword more is
// refused for room), and that largest image installs as above or is refused before any write.
TEST(HostileDisks, TheRoomLinesLargestImageInstallsLikeAnyOther) {
    constexpr std::uint64_t DISKS = 3000;
    const memory_disk m;
    ASSERT_GE(m.memory.get(), 0);
    ASSERT_GE(m.image.get(), 0);
    const std::string& room_image = m.image_path;
    std::uint64_t disks = 0, room_checks = 0, seed = 0;
    install_totals totals;
    while (disks < DISKS) {
        const test::hostile_disk hostile = test::hostile_rdb_disk(++seed);
        ASSERT_TRUE(test::write_hostile_disk(hostile, m.path.c_str())) << seed;
        std::optional<std::uint64_t> tool;
        {
            const unique_fd fd = open_file(m.path.c_str(), O_RDONLY);
            const disk_reader disk{fd.get(), hostile.bytes / BLOCK_SIZE};
            tool = tool_pick(disk);
            if (!tool || load_be32(*disk.at(*tool), 132) >= 20000) {
                continue;
            }
        }
        const char* inspect_args[] = {"kestrovane-inspect", "--json", m.path.c_str()};
        std::ostringstream json_out, json_err;
        ASSERT_EQ(run_inspect(inspect_args, json_out, json_err), INSPECT_OK) << seed;
        const auto room = nlohmann::json::parse(json_out.str())["room"];
        const auto largest = room["largest_image_bytes"].get<std::uint64_t>();
        if (largest == 0) {
            continue;
        }
        ++disks;
        {
            const auto dev = open_device(m.path.c_str(), device_access::read_only);
            ASSERT_TRUE(dev) << seed;
            // Written once, a longword more than the largest, and cut to each size in turn.
            const std::vector<std::uint8_t> bytes_5a(static_cast<std::size_t>(largest + 4), 0x5A);
            ASSERT_EQ(::ftruncate(m.image.get(), 0), 0);
            ASSERT_EQ(::pwrite(m.image.get(), bytes_5a.data(), bytes_5a.size(), 0),
                      static_cast<ssize_t>(bytes_5a.size()));
            for (const std::uint64_t bytes : {largest + 4, largest}) {
                ASSERT_EQ(::ftruncate(m.image.get(), static_cast<off_t>(bytes)), 0);
                const install_forecast forecast =
                    forecast_install(*dev, m.path.c_str(), room_image.c_str());
                // The largest installs, unless a reader would read another table after it.
                const bool as_counted =
                    bytes == largest
                        ? forecast.would_install ||
                              forecast.refused.what == refusal_kind::table_would_change
                        : !forecast.would_install && forecast.refused.what == refusal_kind::no_room;
                EXPECT_TRUE(as_counted)
                    << "seed " << seed << ": room " << room << ", image of " << bytes << ": "
                    << (forecast.would_install ? "installs" : refusal_text(forecast.refused, ""));
                ++room_checks;
            }
        }
        install_and_judge(m.path, hostile, room_image, totals);
        if (HasFatalFailure()) {
            return;
        }
    }
    tell("hostile disks, images of the room line's size", disks, totals);
    std::cout << "  seeds 1 to " << seed << "; room lines tried " << room_checks << "\n";
    EXPECT_GT(totals.installed, DISKS / 4);
}

} // namespace
} // namespace kestrovane
