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

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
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

// The partition of a PART block, in links of `blksize` sectors, when it is one that Linux's sum
// takes or, with `either`, either sum: first and end.
void add_partition(const disk_block& b, std::uint64_t blksize,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>>& into, bool either = true) {
    if (load_be32(b, 0) != ID_PART ||
        (test::kernel_rule_sum(b) != 0 && (!either || test::tool_rule_sum(b) != 0))) {
        return;
    }
    std::uint64_t cylinder = std::uint64_t{load_be32(b, 140)} * load_be32(b, 148);
    if (cylinder > WORD_MAX || cylinder * blksize > WORD_MAX) {
        return;
    }
    cylinder *= blksize;
    const std::uint64_t lo = load_be32(b, 164);
    const std::uint64_t hi = load_be32(b, 168);
    const std::uint64_t first = lo * cylinder;
    const std::uint64_t count = (hi - lo + 1) * cylinder;
    if (count != 0 && first + count >= first) {
        into.emplace_back(first, first + count);
    }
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
        add_partition(*b, blksize, into, either);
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

// The sectors of every block an RDSK block's lists lead a reader through, whole: its PART,
// bad-block, file-system (with each FSHD block's LSEG list) and drive-init lists, through any
// block to END_OF_CHAIN or 0, a block already on that walk or one that cannot be read, as the
// system that mounts these disks follows them; the partition of every PART block on the PART
// list; and the good block of every pair of every BADB block on the bad-block list
// ((summed_longs - 6) / 2 of them, all the block holds when that is below 0), in the same
// units. Links count in 64 bits, however large the block size.
class list_model {
public:
    // With `partitions`, the partition of every PART block on a PART list goes there.
    list_model(const disk_reader& disk, std::vector<sector_run>& into,
               std::vector<std::pair<std::uint64_t, std::uint64_t>>* partitions = nullptr)
        : disk_(disk), into_(into), partitions_(partitions) {}

    void add(std::uint64_t rdsk) {
        const disk_block r = *disk_.at(rdsk);
        for (const auto& [per_link, span] : block_ways(load_be32(r, 16))) {
            per_link_ = per_link;
            span_ = span;
            walk(load_be32(r, 28), ID_PART);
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
            if (header == ID_PART && partitions_ != nullptr) {
                add_partition(*b, per_link_, *partitions_);
            }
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
        // A block of millions of pairs is read a sector at a time, and a good block named by
        // the pair before is not noted again.
        std::optional<disk_block> sector;
        std::uint64_t sector_number = 0;
        std::optional<std::uint64_t> last;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t at = 24 + 8 * i + 4;
            if (!sector || sector_number != n + at / BLOCK_SIZE) {
                sector_number = n + at / BLOCK_SIZE;
                sector = disk_.at(sector_number);
            }
            if (!sector) {
                return;
            }
            const std::uint64_t good =
                load_be32(*sector, static_cast<std::size_t>(at % BLOCK_SIZE)) * per_link_;
            if (good != last) {
                into_.push_back({good, good + span_});
                last = good;
            }
        }
    }

    const disk_reader& disk_;
    std::vector<sector_run>& into_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>>* partitions_;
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

// The generator's classes of lists that the readers of a disk meet: blocks larger than a
// sector, BADB pairs, an LSEG list that more than one FSHD block names, a block size within
// 2^31 of 2^32, a PART list longer than the sixteen blocks Linux follows, a PART block that
// only a reader rounding the block size up finds, BADB pairs that name a good block again, a
// BADB block whose summed_longs claims more pairs than it holds, and a block that lists of two
// kinds (bad-block, file-system, drive-init) both reach.
enum disk_class : std::size_t {
    large_blocks,
    with_pairs,
    shared_segments,
    near_2_32,
    long_part_list,
    rounded_up_part,
    repeated_pairs,
    overstated_pairs,
    shared_across_kinds,
    class_count
};
constexpr const char* CLASS_NAMES[class_count] = {"list blocks larger than a sector",
                                                  "BADB pairs",
                                                  "an LSEG list shared by FSHD blocks",
                                                  "a block size near 2^32",
                                                  "a PART list past 16 blocks",
                                                  "a PART block the rounded-up size finds",
                                                  "repeated BADB pairs",
                                                  "a BADB block claiming more pairs than it holds",
                                                  "a block on lists of two kinds"};
using disk_classes = std::array<bool, class_count>;

// What the installs on a run of disks came to, in all and by class.
struct install_totals {
    std::uint64_t installed = 0, refused = 0, partition_blocks_written = 0, plan_mismatches = 0,
                  views_changed = 0, table_refusals = 0, resealed_refusals = 0,
                  list_bytes_written = 0, needless_refusals = 0, room_counted = 0;
    std::array<std::uint64_t, class_count> disks{}, needless{}, guarded_bytes{};
    std::string table_refused_seeds;
};

// The blocks of a list from `link` in links of `per_link` sectors, each once, through anything.
template <typename Visit>
void each_on_list(const disk_reader& disk, std::uint64_t link, std::uint64_t per_link,
                  Visit visit) {
    std::set<std::uint64_t> seen;
    while (link != WORD_MAX && link != 0 && per_link != 0 && seen.insert(link).second) {
        const auto b = disk.at(link * per_link);
        if (!b) {
            return;
        }
        visit(*b);
        link = load_be32(*b, 16);
    }
}

// The blocks of a list from `link` in links of `per_link` sectors, each once, through anything.
std::set<std::uint64_t> blocks_on_list(const disk_reader& disk, std::uint64_t link,
                                       std::uint64_t per_link) {
    std::set<std::uint64_t> blocks;
    std::uint64_t n = 0;
    each_on_list(disk, link, per_link, [&](const disk_block& b) {
        const std::uint64_t at = n == 0 ? link * per_link : n;
        blocks.insert(at);
        n = std::uint64_t{load_be32(b, 16)} * per_link;
    });
    return blocks;
}

// The malformed classes of the RDSK block `r`'s lists: a BADB block on its bad-block list
// whose summed_longs claims more pairs than the block holds, and a block that two of its
// bad-block, file-system and drive-init lists reach.
void classify_malformed(const disk_reader& disk, const disk_block& r, std::uint64_t per_link,
                        disk_classes& c) {
    each_on_list(disk, load_be32(r, 24), per_link, [&](const disk_block& b) {
        const longword summed = load_be32(b, 4);
        c[overstated_pairs] =
            c[overstated_pairs] || (load_be32(b, 0) == ID_BADB && summed >= 6 &&
                                    (summed - 6) / 2 > (per_link * BLOCK_SIZE - 24) / 8);
    });
    const auto bad_blocks = blocks_on_list(disk, load_be32(r, 24), per_link);
    const auto file_systems = blocks_on_list(disk, load_be32(r, 32), per_link);
    const auto drive_init = blocks_on_list(disk, load_be32(r, 36), per_link);
    for (const std::uint64_t n : file_systems) {
        c[shared_across_kinds] =
            c[shared_across_kinds] || bad_blocks.contains(n) || drive_init.contains(n);
    }
    for (const std::uint64_t n : bad_blocks) {
        c[shared_across_kinds] = c[shared_across_kinds] || drive_init.contains(n);
    }
}

disk_classes classes_of(const disk_reader& disk, std::optional<std::uint64_t> tool,
                        std::optional<std::uint64_t> kernel) {
    disk_classes c{};
    for (const auto rdsk : {tool, kernel}) {
        if (!rdsk) {
            continue;
        }
        const disk_block r = *disk.at(*rdsk);
        const longword bytes = load_be32(r, 16);
        const bool lists = load_be32(r, 24) != WORD_MAX || load_be32(r, 32) != WORD_MAX ||
                           load_be32(r, 36) != WORD_MAX;
        c[large_blocks] = c[large_blocks] || (lists && bytes > BLOCK_SIZE);
        c[near_2_32] = c[near_2_32] || bytes >= 0x80000000;
        const std::uint64_t per_link = bytes / BLOCK_SIZE;
        each_on_list(disk, load_be32(r, 24), per_link, [&](const disk_block& b) {
            if (load_be32(b, 0) != ID_BADB) {
                return;
            }
            c[with_pairs] = c[with_pairs] || load_be32(b, 4) != 6;
            // The pairs of the block's first sector.
            const std::uint64_t pairs =
                std::min<std::uint64_t>(load_be32(b, 4) < 6 ? 61 : (load_be32(b, 4) - 6) / 2, 61);
            std::set<longword> goods;
            for (std::uint64_t i = 0; i < pairs; ++i) {
                const auto at = static_cast<std::size_t>(28 + 8 * i);
                c[repeated_pairs] = c[repeated_pairs] || !goods.insert(load_be32(b, at)).second;
            }
        });
        std::set<std::uint64_t> heads;
        each_on_list(disk, load_be32(r, 32), per_link, [&](const disk_block& b) {
            if (load_be32(b, 0) == ID_FSHD && !heads.insert(load_be32(b, 72)).second) {
                c[shared_segments] = true;
            }
        });
        classify_malformed(disk, r, per_link, c);
        std::uint64_t part_blocks = 0;
        each_on_list(disk, load_be32(r, 28), per_link, [&](const disk_block&) { ++part_blocks; });
        c[long_part_list] = c[long_part_list] || part_blocks > 16;
        const auto ways = block_ways(bytes);
        if (ways.size() > 1) {
            each_on_list(disk, load_be32(r, 28), ways[1].first, [&](const disk_block& b) {
                c[rounded_up_part] = c[rounded_up_part] || load_be32(b, 0) == ID_PART;
            });
        }
    }
    return c;
}

// The blocks a chain of an image of `bytes` takes: 123 whole longwords a block.
std::uint64_t chain_blocks_of(std::uint64_t bytes) {
    return (bytes / 4 + 122) / 123;
}

// This judge's own count of the room an install has on the tool's RDSK block at `rdsk`, up to
// `enough`: the blocks above it, up to rdb_blocks_hi - rdb_blocks_lo and the device's end,
// that it can read and that hold no structure's id (an old chain's blocks counted as taken),
// lie in no partition and on no reader's list or replacement data.
std::uint64_t unguarded_room(const disk_reader& disk, std::uint64_t rdsk,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& partitions,
                             const std::vector<sector_run>& on_lists, std::uint64_t enough) {
    const disk_block r = *disk.at(rdsk);
    const std::uint64_t lo = load_be32(r, 128);
    const std::uint64_t hi = load_be32(r, 132);
    const std::uint64_t limit = std::min<std::uint64_t>(lo > hi ? 0 : hi - lo, disk.blocks - 1);
    // Every guarded sector as sorted runs, so that the count leaps over them.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> guarded(partitions);
    for (const sector_run& run : on_lists) {
        guarded.emplace_back(run.first, run.end);
    }
    std::sort(guarded.begin(), guarded.end());
    std::uint64_t room = 0;
    auto at = guarded.begin();
    for (std::uint64_t n = rdsk + 1; n <= limit && room < enough; ++n) {
        while (at != guarded.end() && at->second <= n) {
            ++at;
        }
        if (at != guarded.end() && at->first <= n) {
            // Runs may overlap: leap to the end of every run that holds n.
            std::uint64_t end = at->second;
            for (auto more = at; more != guarded.end() && more->first <= end; ++more) {
                end = std::max(end, more->second);
            }
            n = end - 1;
            continue;
        }
        const auto b = disk.at(n);
        if (!b) {
            continue;
        }
        const longword id = load_be32(*b, 0);
        const bool in_use = id == ID_RDSK || id == ID_BADB || id == ID_PART || id == ID_FSHD ||
                            id == ID_LSEG || id == ID_BOOT;
        room += in_use ? 0u : 1u;
    }
    return room;
}

void count_classes(const disk_classes& classes, install_totals& totals) {
    for (std::size_t i = 0; i < class_count; ++i) {
        totals.disks[i] += classes[i] ? 1u : 0u;
    }
}

// Adds to the totals of every class the disk is of.
void add_to_classes(const disk_classes& classes, std::array<std::uint64_t, class_count>& by_class,
                    std::uint64_t amount) {
    for (std::size_t i = 0; i < class_count; ++i) {
        by_class[i] += classes[i] ? amount : 0u;
    }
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
    // Every sector of every block on either reader's lists, and the replacement data; and the
    // partitions of every PART block on them, to their ends.
    std::vector<sector_run> on_lists;
    {
        list_model model(disk, on_lists, &partitions);
        for (const auto rdsk : {tool, kernel}) {
            if (rdsk) {
                model.add(*rdsk);
            }
        }
    }
    const disk_classes classes = classes_of(disk, tool, kernel);
    count_classes(classes, totals);
    const std::uint64_t needed = chain_blocks_of(std::filesystem::file_size(image));
    const std::uint64_t room = tool ? unguarded_room(disk, *tool, partitions, on_lists, needed) : 0;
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
            const bool in_partition =
                std::any_of(partitions.begin(), partitions.end(), [&](const auto& p) {
                    return e.block >= p.first && e.block < p.second;
                });
            const bool on_a_list =
                std::any_of(on_lists.begin(), on_lists.end(),
                            [&](const sector_run& run) { return run.contains(e.block); });
            if (in_partition || on_a_list) {
                const disk_block before = test::hostile_block(hostile, e.block);
                std::uint64_t bytes = 0;
                for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
                    bytes += before[i] != e.bytes[i] ? 1u : 0u;
                }
                add_to_classes(classes, totals.guarded_bytes, bytes);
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
    // No needless refusal: where this judge counts room enough for the chain, no refusal for
    // room.
    totals.room_counted += needed > 0 && room >= needed ? 1u : 0u;
    if (status != EXIT_INSTALLED && forecast.refused.what == refusal_kind::no_room && needed > 0 &&
        room >= needed) {
        ++totals.needless_refusals;
        add_to_classes(classes, totals.needless, 1);
        ADD_FAILURE() << context << ": refused for room, but " << room << " of the " << needed
                      << " blocks the chain needs are free and unguarded";
    }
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
              << ", list or replacement bytes written " << t.list_bytes_written
              << ", needless refusals " << t.needless_refusals << " (of " << t.room_counted
              << " disks where the judge counts room for the chain)\n";
    for (std::size_t i = 0; i < class_count; ++i) {
        std::cout << "  " << CLASS_NAMES[i] << ": " << t.disks[i] << " disks, " << t.needless[i]
                  << " needless refusals, " << t.guarded_bytes[i] << " guarded bytes written\n";
    }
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

// The judge's own count of the room, on disks laid out by hand: a 64-block area (1 to 63 above
// the RDSK block) less what a reader mounts or goes through.
TEST(HostileDisks, TheJudgeCountsTheRoomThatNoReaderUses) {
    struct room_case {
        const char* what;
        longword block_bytes;
        longword bad_blocks;
        longword part_list;
        std::vector<std::pair<block_number, disk_block>> blocks;
        std::uint64_t room;
    };
    std::vector<std::pair<block_number, disk_block>> long_list;
    for (longword i = 1; i < 17; ++i) {
        long_list.emplace_back(i, test::part_block(i + 1, {1, 32, 3, 3})); // 96 to 127
    }
    long_list.emplace_back(17, test::part_block(WORD_MAX, {1, 16, 2, 2})); // 32 to 47
    disk_block badb{};
    store_be32(badb, 0, ID_BADB);
    store_be32(badb, 4, 12);
    store_be32(badb, 16, WORD_MAX);
    for (std::size_t i = 0; i < 3; ++i) {
        store_be32(badb, 24 + 8 * i, 99);
        store_be32(badb, 28 + 8 * i, 20);
    }
    const room_case cases[] = {
        {"17 PART blocks, the last one's partition in the area", 512, WORD_MAX, 1, long_list,
         46 - 16},
        {"a block size of 2^32 - 1: the list lies past the end",
         0xFFFFFFFF,
         WORD_MAX,
         1,
         {{1, test::part_block(WORD_MAX, {1, 16, 0, 1})}},
         62},
        {"768 bytes: 5 and 10 on the list, 32 to 63 the partition 10 finds",
         768,
         WORD_MAX,
         5,
         {{10, test::part_block(WORD_MAX, {1, 16, 1, 1})}},
         63 - 4 - 32},
        {"a BADB block whose three pairs name block 20", 512, 1, WORD_MAX, {{1, badb}}, 61},
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::disk_image image(128);
        disk_block rdsk = test::rdsk_block(0, 63, WORD_MAX);
        store_be32(rdsk, 16, c.block_bytes);
        store_be32(rdsk, 24, c.bad_blocks);
        store_be32(rdsk, 28, c.part_list);
        image.put(0, test::sealed(rdsk));
        for (const auto& [n, b] : c.blocks) {
            image.put(n, b);
        }
        const unique_fd fd = open_file(image.path().c_str(), O_RDONLY);
        const disk_reader disk{fd.get(), 128};
        std::vector<std::pair<std::uint64_t, std::uint64_t>> partitions;
        add_partitions(disk, 0, partitions);
        std::vector<sector_run> runs;
        list_model(disk, runs, &partitions).add(0);
        EXPECT_EQ(unguarded_room(disk, 0, partitions, runs, 1000), c.room);
        EXPECT_EQ(unguarded_room(disk, 0, partitions, runs, 5), 5u);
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
    for (std::size_t i = 0; i < class_count; ++i) {
        EXPECT_GT(totals.disks[i], 0u) << CLASS_NAMES[i];
    }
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
