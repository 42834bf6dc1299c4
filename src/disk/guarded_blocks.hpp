// SPDX-License-Identifier: GPL-2.0-or-later
// The blocks an install never hands out, never writes and never reads as chain blocks,
// whatever their id: every reader's partitions, every block a reader of the table visits on
// its way there (the PART lists, the bad-block, file-system and drive-init lists), each in
// all the sectors it spans, and the replacement data the bad-block lists point at.
#pragma once

#include "disk/partition_table.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrovane {

// Byte offsets of the RDSK block's other lists, and of the fields that lead through them.
namespace list_field {
inline constexpr std::size_t bad_blocks = 24;      // rdb_BadBlockList
inline constexpr std::size_t file_systems = 32;    // rdb_FileSysHeaderList
inline constexpr std::size_t drive_init = 36;      // rdb_DriveInit
inline constexpr std::size_t next = 16;            // the next block of every list
inline constexpr std::size_t segments = 72;        // an FSHD block's fhb_SegListBlocks
inline constexpr std::size_t bad_block_pairs = 24; // a BADB block's first bbe_BadBlock
} // namespace list_field

// What a guarded run of sectors is, besides partition data: a block of one of the lists a
// reader follows to the table, or the data a bad-block list says lives in place of a bad
// block (`replacement`), which is no list but is loaded like partition data.
enum class list_kind { part, bad_blocks, file_systems, segments, drive_init, replacement };

// Sectors first to first + count - 1, all of one kind.
struct guarded_run {
    std::uint64_t first;
    std::uint64_t count;
    list_kind kind;
    friend bool operator==(const guarded_run&, const guarded_run&) = default;
};

// Where a reader finds the blocks that an RDSK block's links name: a link counts `per_link`
// sectors, and a block spans `span` sectors from there.
struct list_units {
    std::uint64_t per_link;
    std::uint64_t span;
    friend bool operator==(const list_units&, const list_units&) = default;
};

// The ways a reader may place the blocks of an RDSK block whose rdb_BlockBytes is
// `block_bytes`. A positive multiple of 512 is one way: blocks of that many bytes. Any other
// size is no size a disk's blocks have, so both ways a reader may take it are guarded: the
// size divided by 512 rounded down, as Linux takes it for the PART list (below 512 every link
// then names sector 0), and rounded up to whole sectors; either way a block spans the
// rounded-up number of sectors, at least one.
std::vector<list_units> units_of(longword block_bytes);

// The sectors the readers visit besides partition data, and the replacement data, for every
// reader's RDSK block: the PART lists, the bad-block list with the good block of each pair of
// every BADB block on it, the file-system header list with each header's LSEG list, and the
// drive-init list, each followed through `next` whatever the block it names holds, to a link
// that ends it, to a block already walked in the same way or to the device's end. Each block
// is read once for each way it is walked, whatever number of lists lead to it. Sorted runs
// that neither overlap nor touch with the same kind; where runs of two kinds meet, each
// sector keeps the kind of the first one found over it (the PART lists are walked first).
std::vector<guarded_run> list_runs(const block_source& src, std::span<const reader_list> lists);

class guarded_blocks {
public:
    guarded_blocks() = default;
    // Partitions alone, as tests of other rules build them.
    guarded_blocks(claimed_blocks partitions, std::vector<guarded_run> runs = {});

    const claimed_blocks& partitions() const { return partitions_; }
    // Everything guarded but partition data, as sorted runs.
    const std::vector<guarded_run>& runs() const { return runs_; }
    // What guards sector n besides partition data, when something does.
    std::optional<list_kind> on_path(std::uint64_t n) const;
    // Whether an install must leave sector n alone, whatever it holds.
    bool contains(std::uint64_t n) const { return partitions_.contains(n) || on_path(n); }

private:
    claimed_blocks partitions_;
    std::vector<guarded_run> runs_; // sorted, disjoint
};

// The sectors below which a run on the RDSK block `rdsk` looks: the area's end or the device's,
// whichever comes first. Nothing guarded at or past it is kept.
std::uint64_t reach_of(const block_source& src, const disk_block& rdsk);

// Every reader's partitions and ways to them, for the RDSK block this tool uses, below
// `reach`: the partitions of every PART block of every list to its end, in every way a reader
// takes the block size (units_of()), and the runs of list_runs(). What is kept grows with the
// distinct guarded sectors below `reach`, never with how often a list or a pair names them.
guarded_blocks guarded_blocks_of(const block_source& src, std::span<const reader_list> lists,
                                 std::uint64_t reach);
guarded_blocks guarded_blocks_of(const block_source& src, const found_rdb& rdb);

} // namespace kestrovane
