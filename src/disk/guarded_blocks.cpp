// SPDX-License-Identifier: GPL-2.0-or-later
// Walking the lists the readers follow to the table, and the sectors an install leaves alone.
#include "disk/guarded_blocks.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <unordered_set>

namespace kestrovane {

namespace {

// Where the RDSK block's other lists end. Their readers are other systems that load file
// systems and drive code from these disks: END_OF_CHAIN ends a list for every one of them. A
// link of 0 ends it too: it names block 0, where the RDSK block or the disk's other table
// lies and no list starts, and a reader that takes links as signed longwords (as Linux takes
// the PART list's) stops there. Any other link, the top bit set or not, is followed as far as
// the device reaches, since a reader that takes links as block numbers goes there.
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

class list_walker {
public:
    list_walker(const block_source& src, std::vector<guarded_run>& into) : src_(src), into_(into) {}

    // Follows the list from `link`, recording each block it reads in all its sectors, and the
    // good blocks of the pairs of a BADB block on a bad-block list; gives the heads of the
    // LSEG lists that the FSHD blocks of a file-system list name, the first time each is met.
    std::vector<longword> walk(longword link, list_units units, list_kind kind) {
        std::vector<longword> segments;
        std::unordered_set<std::uint64_t>& walked = walked_[{kind, units.per_link, units.span}];
        disk_block block{};
        while (list_goes_on(link)) {
            const std::uint64_t n = std::uint64_t{link} * units.per_link;
            if (!walked.insert(n).second || src_.read(n, block) == read_status::unreadable) {
                break;
            }
            into_.push_back({n, units.span, kind});
            const longword id = block_id(block);
            // A reader loads the segments of a block it takes for a header, and the
            // replacement data of a block it takes for a bad-block block.
            if (kind == list_kind::file_systems && id == ID_FSHD) {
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
    // they go.
    void add_replacements(std::uint64_t n, const disk_block& first, list_units units) {
        const std::uint64_t pairs =
            pairs_of(load_be32(first, block_header::summed_longs), units.span * BLOCK_SIZE);
        disk_block sector = first;
        std::uint64_t in_sector = 0; // which sector of the block `sector` holds
        for (std::uint64_t i = 0; i < pairs; ++i) {
            const std::uint64_t at = list_field::bad_block_pairs + i * PAIR_BYTES + GOOD_IN_PAIR;
            if (at / BLOCK_SIZE != in_sector) {
                in_sector = at / BLOCK_SIZE;
                if (src_.read(n + in_sector, sector) == read_status::unreadable) {
                    return;
                }
            }
            const longword good = load_be32(sector, static_cast<std::size_t>(at % BLOCK_SIZE));
            into_.push_back(
                {std::uint64_t{good} * units.per_link, units.span, list_kind::replacement});
        }
    }

    const block_source& src_;
    std::vector<guarded_run>& into_;
    std::map<walk_role, std::unordered_set<std::uint64_t>> walked_;
};

// The runs in the order found, laid over each other: sorted, disjoint, each sector under the
// first run found over it, and neighbours of one kind joined.
std::vector<guarded_run> first_found(const std::vector<guarded_run>& found) {
    std::map<std::uint64_t, guarded_run> laid; // by first sector, disjoint
    for (const guarded_run& run : found) {
        std::uint64_t from = run.first;
        const std::uint64_t end = run.first + run.count;
        // The runs already laid that reach into this one, from the last that starts before it.
        auto at = laid.upper_bound(from);
        if (at != laid.begin()) {
            --at;
        }
        while (from < end) {
            while (at != laid.end() && at->second.first + at->second.count <= from) {
                ++at;
            }
            const std::uint64_t gap_end = at == laid.end() ? end : std::min(end, at->first);
            if (gap_end > from) {
                at = std::next(
                    laid.emplace_hint(at, from, guarded_run{from, gap_end - from, run.kind}));
                from = gap_end;
            } else {
                from = at->second.first + at->second.count;
            }
        }
    }
    std::vector<guarded_run> runs;
    for (const auto& [first, run] : laid) {
        if (!runs.empty() && runs.back().kind == run.kind &&
            runs.back().first + runs.back().count == first) {
            runs.back().count += run.count;
        } else {
            runs.push_back(run);
        }
    }
    return runs;
}

// An RDSK block whose rdb_BlockBytes a reader takes as `units`: the same block but for that
// field, for following its PART list in those units.
found_rdb with_units(block_number number, disk_block rdsk, list_units units) {
    store_be32(rdsk, rdsk_field::block_bytes, static_cast<longword>(units.per_link * BLOCK_SIZE));
    return {rdsk, number};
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
    std::vector<guarded_run> found;
    std::vector<disk_block> rdsk(lists.size());
    std::vector<bool> readable(lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        readable[i] = src.read(lists[i].rdsk, rdsk[i]) != read_status::unreadable;
    }
    // The PART lists come first, as Linux and this tool walk them; with a block size that is
    // not a whole number of sectors, also as a reader that rounds it up walks them.
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const std::vector<list_units> ways = units_of(
            readable[i] ? load_be32(rdsk[i], rdsk_field::block_bytes) : longword{BLOCK_SIZE});
        for (const std::uint64_t n : lists[i].table.path) {
            found.push_back({n, ways.front().span, list_kind::part});
        }
        for (std::size_t w = 1; w < ways.size(); ++w) {
            const partition_table rounded = read_partitions(
                src, with_units(lists[i].rdsk, rdsk[i], ways[w]), part_sums::either);
            for (const std::uint64_t n : rounded.path) {
                found.push_back({n, ways[w].span, list_kind::part});
            }
        }
    }
    list_walker walker(src, found);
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
    return first_found(found);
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

guarded_blocks guarded_blocks_of(const block_source& src, std::span<const reader_list> lists) {
    return {partition_blocks(lists), list_runs(src, lists)};
}

guarded_blocks guarded_blocks_of(const block_source& src, const found_rdb& rdb) {
    return guarded_blocks_of(src, partition_lists(src, rdb));
}

} // namespace kestrovane
