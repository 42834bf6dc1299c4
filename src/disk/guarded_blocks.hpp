// SPDX-License-Identifier: GPL-2.0-or-later
// The blocks an install never hands out, never writes and never reads as chain blocks,
// whatever their id: every reader's partitions, and every block a reader of the table visits
// on its way there (the PART lists, the bad-block, file-system and drive-init lists).
#pragma once

#include "disk/partition_table.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrovane {

// Byte offsets of the RDSK block's other lists, and of the fields that lead through them.
namespace list_field {
inline constexpr std::size_t bad_blocks = 24;   // rdb_BadBlockList
inline constexpr std::size_t file_systems = 32; // rdb_FileSysHeaderList
inline constexpr std::size_t drive_init = 36;   // rdb_DriveInit
inline constexpr std::size_t next = 16;         // the next block of every list
inline constexpr std::size_t segments = 72;     // an FSHD block's fhb_SegListBlocks
} // namespace list_field

// The lists a reader follows to the table.
enum class list_kind { part, bad_blocks, file_systems, segments, drive_init };

struct list_block {
    std::uint64_t number;
    list_kind list; // the first list found to run through it
    friend bool operator==(const list_block&, const list_block&) = default;
};

// The blocks the readers visit besides partition data: both PART lists as each reader walks
// them (partition_lists()), and for each of their RDSK blocks the bad-block list, the
// file-system header list with each header's LSEG list, and the drive-init list, each
// followed through `next` whatever the block it names holds, to a link that ends it, to a
// block already on that walk or to the device's end. Sorted by number, each block once.
std::vector<list_block> list_paths(const block_source& src, std::span<const reader_list> lists);

class guarded_blocks {
public:
    guarded_blocks() = default;
    // Partitions alone, as tests of other rules build them.
    guarded_blocks(claimed_blocks partitions, std::vector<list_block> paths = {});

    const claimed_blocks& partitions() const { return partitions_; }
    const std::vector<list_block>& paths() const { return paths_; }
    // The list whose path runs through block n, when one does.
    std::optional<list_kind> on_path(std::uint64_t n) const;
    // Whether an install must leave block n alone, whatever it holds.
    bool contains(std::uint64_t n) const { return partitions_.contains(n) || on_path(n); }

private:
    claimed_blocks partitions_;
    std::vector<list_block> paths_; // sorted by number
};

// Every reader's partitions and ways to them, for the RDSK block this tool uses.
guarded_blocks guarded_blocks_of(const block_source& src, std::span<const reader_list> lists);
guarded_blocks guarded_blocks_of(const block_source& src, const found_rdb& rdb);

} // namespace kestrovane
