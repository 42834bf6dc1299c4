// SPDX-License-Identifier: GPL-2.0-or-later
// Walking the lists the readers follow to the table, and the sectors an install leaves alone.
#include "disk/guarded_blocks.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_set>

namespace kestrovane {

namespace {

// Where the RDSK block's lists end for the readers that follow them to their ends: other
// systems that mount partitions and load file systems and drive code from these disks (Linux
// stops the PART list sooner, and its walk is kept besides). END_OF_CHAIN ends a list for
// every one of them. A link of 0 ends it too: it names block 0, where the RDSK block or the
// disk's other table lies and no list starts, and a reader that takes links as signed
// longwords (as Linux takes the PART list's) stops there. Any other link, the top bit set or
// not, is followed as far as the device reaches, since a reader that takes links as block
// numbers goes there.
constexpr bool list_goes_on(longword link) {
    return link != END_OF_CHAIN && link != 0;
}

// A BADB block's pairs: the bad block, then the good one that holds its data.
constexpr std::size_t PAIR_BYTES = 8;
constexpr std::size_t GOOD_IN_PAIR = 4;
// The longwords of a BADB block before its pairs.
constexpr longword BADB_HEADER_LONGS = 6;

// How many pairs a BADB block of `bytes` bytes whose summed_longs is `summed` holds:
// (summed_longs - 6) / 2, no more than the block holds. A count below 6 is taken as a reader
// that works it out unsigned takes it: as many as the block holds.
std::uint64_t pairs_of(longword summed, std::uint64_t bytes) {
    const std::uint64_t room = (bytes - list_field::bad_block_pairs) / PAIR_BYTES;
    if (summed < BADB_HEADER_LONGS) {
        return room;
    }
    return std::min<std::uint64_t>((summed - BADB_HEADER_LONGS) / 2, room);
}

// One way a block is walked: as a block of a list of this kind, placed in these units. A list
// that reaches a block already walked the same way goes on from it exactly as before.
using walk_role = std::tuple<list_kind, std::uint64_t, std::uint64_t>;

// Guarded runs laid as they are found, so that what is kept grows with the distinct sectors
// guarded and never with how often a list names them: each sector keeps the kind of the
// first run found over it, neighbours of one kind are joined, and nothing at or past `reach`
// (where no run of the caller ever looks) is kept.
class run_layer {
public:
    explicit run_layer(std::uint64_t reach) : reach_(reach) {}

    void add(std::uint64_t first, std::uint64_t count, list_kind kind) {
        if (first >= reach_) {
            return;
        }
        const std::uint64_t end = first + std::min(count, reach_ - first);
        std::uint64_t from = first;
        // The runs already laid that reach into this one, from the last that starts before it.
        auto at = laid_.upper_bound(from);
        if (at != laid_.begin()) {
            --at;
        }
        while (from < end) {
            while (at != laid_.end() && at->second.first + at->second.count <= from) {
                ++at;
            }
            const std::uint64_t gap_end = at == laid_.end() ? end : std::min(end, at->first);
            if (gap_end > from) {
                at = place(at, from, gap_end - from, kind);
                from = gap_end;
            } else {
                from = at->second.first + at->second.count;
            }
        }
    }

    std::vector<guarded_run> runs() const {
        std::vector<guarded_run> runs;
        runs.reserve(laid_.size());
        for (const auto& [first, run] : laid_) {
            runs.push_back(run);
        }
        return runs;
    }

private:
    using laid_runs = std::map<std::uint64_t, guarded_run>; // by first sector, disjoint

    // Lays a run into a gap that ends at `next`, joined with its neighbours of the same kind;
    // gives the run that now holds it.
    laid_runs::iterator place(laid_runs::iterator next, std::uint64_t from, std::uint64_t count,
                              list_kind kind) {
        laid_runs::iterator run;
        if (next != laid_.begin() && std::prev(next)->second.kind == kind &&
            std::prev(next)->second.first + std::prev(next)->second.count == from) {
            run = std::prev(next);
            run->second.count += count;
        } else {
            run = laid_.emplace_hint(next, from, guarded_run{from, count, kind});
        }
        if (next != laid_.end() && next->second.kind == kind &&
            run->second.first + run->second.count == next->first) {
            run->second.count += next->second.count;
            laid_.erase(next);
        }
        return run;
    }

    laid_runs laid_;
    std::uint64_t reach_;
};

// Partition data as it is found, merged likewise, and cut at `reach`.
class extent_union {
public:
    explicit extent_union(std::uint64_t reach) : reach_(reach) {}

    void add(const partition_extent& e) {
        if (e.first >= reach_ || e.count == 0) {
            return;
        }
        std::uint64_t first = e.first;
        std::uint64_t end = e.first + std::min(e.count, reach_ - e.first);
        // Every run that overlaps or touches [first, end) is taken into it.
        auto at = ends_.upper_bound(first);
        if (at != ends_.begin() && std::prev(at)->second >= first) {
            --at;
        }
        while (at != ends_.end() && at->first <= end) {
            first = std::min(first, at->first);
            end = std::max(end, at->second);
            at = ends_.erase(at);
        }
        ends_.emplace_hint(at, first, end);
    }

    claimed_blocks claimed() const {
        std::vector<partition_extent> extents;
        extents.reserve(ends_.size());
        for (const auto& [first, end] : ends_) {
            extents.push_back({first, end - first});
        }
        return claimed_blocks(extents);
    }

private:
    std::map<std::uint64_t, std::uint64_t> ends_; // first sector to the end, disjoint
    std::uint64_t reach_;
};

class list_walker {
public:
    list_walker(const block_source& src, run_layer& runs, extent_union& partitions)
        : src_(src), runs_(runs), partitions_(partitions) {}

    // Follows the list from `link`, recording each block it reads in all its sectors, the
    // partition of each PART block on a PART list, and the good blocks of the pairs of a BADB
    // block on a bad-block list; gives the heads of the LSEG lists that the FSHD blocks of a
    // file-system list name, the first time each is met.
    std::vector<longword> walk(longword link, list_units units, list_kind kind) {
        std::vector<longword> segments;
        std::unordered_set<std::uint64_t>& walked = walked_[{kind, units.per_link, units.span}];
        disk_block block{};
        while (list_goes_on(link)) {
            const std::uint64_t n = std::uint64_t{link} * units.per_link;
            if (!walked.insert(n).second) {
                break;
            }
            const read_status status = src_.read(n, block);
            if (status == read_status::unreadable) {
                break;
            }
            runs_.add(n, units.span, kind);
            const longword id = block_id(block);
            // A reader mounts the partition of a block it takes for a PART block, loads the
            // segments of a block it takes for a header, and the replacement data of a block
            // it takes for a bad-block block.
            if (kind == list_kind::part) {
                if (const auto extent =
                        part_block_extent(block, status, part_sums::either, units.per_link)) {
                    partitions_.add(*extent);
                }
            } else if (kind == list_kind::file_systems && id == ID_FSHD) {
                segments.push_back(load_be32(block, list_field::segments));
            } else if (kind == list_kind::bad_blocks && id == ID_BADB) {
                add_replacements(n, block, units);
            }
            link = load_be32(block, list_field::next);
        }
        return segments;
    }

private:
    // The good block of every pair of the BADB block at sector n, whose first sector is
    // `first`: its pairs run on into the block's further sectors, which are read as far as
    // they go. A good block named by the pair before is already laid.
    void add_replacements(std::uint64_t n, const disk_block& first, list_units units) {
        const std::uint64_t pairs =
            pairs_of(load_be32(first, block_header::summed_longs), units.span * BLOCK_SIZE);
        disk_block sector = first;
        std::uint64_t in_sector = 0; // which sector of the block `sector` holds
        std::optional<longword> last_good;
        for (std::uint64_t i = 0; i < pairs; ++i) {
            const std::uint64_t at = list_field::bad_block_pairs + i * PAIR_BYTES + GOOD_IN_PAIR;
            if (at / BLOCK_SIZE != in_sector) {
                in_sector = at / BLOCK_SIZE;
                if (src_.read(n + in_sector, sector) == read_status::unreadable) {
                    return;
                }
            }
            const longword good = load_be32(sector, static_cast<std::size_t>(at % BLOCK_SIZE));
            if (good != last_good) {
                runs_.add(std::uint64_t{good} * units.per_link, units.span, list_kind::replacement);
                last_good = good;
            }
        }
    }

    const block_source& src_;
    run_layer& runs_;
    extent_union& partitions_;
    std::map<walk_role, std::unordered_set<std::uint64_t>> walked_;
};

// Every list of every reader's RDSK block walked in every way a reader may take its block
// size, the PART lists first; what lies at or past `reach` is not kept.
guarded_blocks walk_lists(const block_source& src, std::span<const reader_list> lists,
                          std::uint64_t reach) {
    run_layer runs(reach);
    extent_union partitions(reach);
    // The partitions as Linux and this tool read the lists, found before any link that
    // could not be read included.
    for (const reader_list& list : lists) {
        for (const partition_extent& e : list.table.extents) {
            partitions.add(e);
        }
    }
    std::vector<disk_block> rdsk(lists.size());
    std::vector<bool> readable(lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        readable[i] = src.read(lists[i].rdsk, rdsk[i]) != read_status::unreadable;
    }
    list_walker walker(src, runs, partitions);
    // The PART lists come first: the way Linux walks them (its first sixteen blocks, links
    // taken as signed), then to their ends in every way a reader takes the block size, as the
    // system that mounts these disks follows them.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::vector<list_units> ways = units_of(
            readable[i] ? load_be32(rdsk[i], rdsk_field::block_bytes) : longword{BLOCK_SIZE});
        for (const std::uint64_t n : lists[i].table.path) {
            runs.add(n, ways.front().span, list_kind::part);
        }
        if (!readable[i]) {
            continue;
        }
        for (const list_units units : ways) {
            walker.walk(load_be32(rdsk[i], rdsk_field::partition_list), units, list_kind::part);
        }
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (!readable[i]) {
            continue;
        }
        for (const list_units units : units_of(load_be32(rdsk[i], rdsk_field::block_bytes))) {
            walker.walk(load_be32(rdsk[i], list_field::bad_blocks), units, list_kind::bad_blocks);
            for (const longword head : walker.walk(load_be32(rdsk[i], list_field::file_systems),
                                                   units, list_kind::file_systems)) {
                walker.walk(head, units, list_kind::segments);
            }
            walker.walk(load_be32(rdsk[i], list_field::drive_init), units, list_kind::drive_init);
        }
    }
    return {partitions.claimed(), runs.runs()};
}

} // namespace

std::vector<list_units> units_of(longword block_bytes) {
    const std::uint64_t down = block_bytes / BLOCK_SIZE;
    if (block_bytes % BLOCK_SIZE == 0 && down > 0) {
        return {{down, down}};
    }
    const std::uint64_t up =
        std::max<std::uint64_t>(1, (std::uint64_t{block_bytes} + BLOCK_SIZE - 1) / BLOCK_SIZE);
    return {{down, up}, {up, up}};
}

std::vector<guarded_run> list_runs(const block_source& src, std::span<const reader_list> lists) {
    return walk_lists(src, lists, src.block_count()).runs();
}

guarded_blocks::guarded_blocks(claimed_blocks partitions, std::vector<guarded_run> runs)
    : partitions_(std::move(partitions)), runs_(std::move(runs)) {}

std::optional<list_kind> guarded_blocks::on_path(std::uint64_t n) const {
    // The last run that starts at or below n is the only one that can hold it.
    const auto after = std::upper_bound(
        runs_.begin(), runs_.end(), n,
        [](std::uint64_t sector, const guarded_run& run) { return sector < run.first; });
    if (after == runs_.begin() || n - (after - 1)->first >= (after - 1)->count) {
        return std::nullopt;
    }
    return (after - 1)->kind;
}

std::uint64_t reach_of(const block_source& src, const disk_block& rdsk) {
    return std::min(src.block_count(),
                    std::uint64_t{load_be32(rdsk, rdsk_field::rdb_blocks_hi)} + 1);
}

guarded_blocks guarded_blocks_of(const block_source& src, std::span<const reader_list> lists,
                                 std::uint64_t reach) {
    return walk_lists(src, lists, reach);
}

guarded_blocks guarded_blocks_of(const block_source& src, const found_rdb& rdb) {
    return walk_lists(src, partition_lists(src, rdb), reach_of(src, rdb.block));
}

} // namespace kestrovane
