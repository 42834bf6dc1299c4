// SPDX-License-Identifier: GPL-2.0-or-later
// The partitions of an RDB disk, worked out from the PART list exactly as Linux's RDB
// partition parser works them out, what the kernel then lists, and which blocks they claim.
#pragma once

#include "disk/rigid_disk_block.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrovane {

// Byte offsets of the PART fields read here. The DosEnvec starts at `environment`; its
// longwords are counted from there.
namespace part_field {
inline constexpr std::size_t next = 16;                              // pb_Next
inline constexpr std::size_t environment = 128;                      // pb_Environment
inline constexpr std::size_t surfaces = environment + 3 * 4;         // de_Surfaces
inline constexpr std::size_t blocks_per_track = environment + 5 * 4; // de_BlocksPerTrack
inline constexpr std::size_t low_cyl = environment + 9 * 4;          // de_LowCyl
inline constexpr std::size_t high_cyl = environment + 10 * 4;        // de_HighCyl
} // namespace part_field

// Linux follows the PART list for at most this many blocks, so a list that loops ends.
inline constexpr unsigned PART_LIST_LIMIT = 16;

// A run of 512-byte blocks.
struct partition_extent {
    std::uint64_t first;
    std::uint64_t count;
    friend bool operator==(const partition_extent&, const partition_extent&) = default;
};

struct partition_table {
    // The partitions in list order, as claimed: they may overlap and may reach past the
    // device's end. Linux numbers them from 1 in this order.
    std::vector<partition_extent> extents;
    // A link of the list led to a block that could not be read. Linux then lists no
    // partition at all; `extents` keeps those found before it, whose data is still there.
    bool unreadable = false;
    // Every block the walk read, PART block or not, in list order: the reader's way to the
    // partitions.
    std::vector<std::uint64_t> path;
    friend bool operator==(const partition_table&, const partition_table&) = default;
};

// Which PART blocks count: those Linux accepts (its sum over `summed_longs & 0x7F`
// longwords), or, to guard what any reader may take for a partition, those that either
// Linux's sum or this tool's own (block_sum(), with its clamp) accepts.
enum class part_sums { kernel, either };

// The partition that a block of a PART list describes when it is read with `status`, in
// 512-byte blocks, for links that count `blksize` sectors: nothing when it is no PART block,
// `sums` rejects its sum, its size is zero or its numbers overflow where Linux checks them.
std::optional<partition_extent> part_block_extent(const disk_block& part, read_status status,
                                                  part_sums sums, std::uint64_t blksize);

// The partitions of the PART list that the RDSK block names. Reads at most PART_LIST_LIMIT
// blocks, with links taken in 64 bits as Linux takes them; skips a block that is not a PART
// block or whose sum `sums` rejects (its pb_Next is still followed), and a partition whose
// size is zero or whose numbers overflow.
partition_table read_partitions(const block_source& src, const found_rdb& rdb,
                                part_sums sums = part_sums::kernel);

// A partition as Linux lists it in /sys/block/<disk>/<disk>N.
struct listed_partition {
    unsigned number; // N
    std::uint64_t start;
    std::uint64_t size;
    friend bool operator==(const listed_partition&, const listed_partition&) = default;
};

// What Linux lists for the table on a device of `device_blocks` blocks: nothing when the list
// could not be read; otherwise partition N is the N-th extent, left out when it starts at or
// past the device's end and cut short at the end when it reaches past it.
std::vector<listed_partition> listed_partitions(const partition_table& table,
                                                std::uint64_t device_blocks);

// What Linux 6.1 lists for the device: the partitions of the PART list of the RDSK block it
// picks (kernel_search_rdb()), by its sum rule, through listed_partitions().
std::vector<listed_partition> linux_listed_partitions(const block_source& src);

// What each reader reads of the table: the RDSK block Linux picks (kernel_search_rdb()) and
// the partitions it lists, and the RDSK block this tool picks (search_rdb()) with its PART
// list, PART blocks counted by either sum. An install may change none of it.
struct table_views {
    std::optional<block_number> kernel_rdsk;
    bool kernel_search_unreadable = false;
    std::vector<listed_partition> kernel_listed;
    std::optional<block_number> tool_rdsk;
    partition_table tool_list;
    friend bool operator==(const table_views&, const table_views&) = default;
};
table_views read_table_views(const block_source& src);

// A PART list that some reader of the disk follows, and whose RDSK block names it: this
// tool's, and Linux's when Linux picks another RDSK block. PART blocks count by either sum.
struct reader_list {
    block_number rdsk;
    bool tool_reads = false;
    bool kernel_reads = false;
    partition_table table;
};

// The PART lists of the RDSK block this tool uses and of the one Linux picks, that one first;
// one list when both readers pick the same block.
std::vector<reader_list> partition_lists(const block_source& src, const found_rdb& rdb);

// The blocks that partitions claim, as sorted runs that neither overlap nor touch: a
// search that climbs block by block asks it cheaply, and can leap over a whole run.
class claimed_blocks {
public:
    claimed_blocks() = default;
    explicit claimed_blocks(std::span<const partition_extent> extents);

    bool contains(std::uint64_t n) const;
    // The first block at or above n that no partition claims.
    std::uint64_t next_unclaimed(std::uint64_t n) const;
    const std::vector<partition_extent>& runs() const { return runs_; }

private:
    std::vector<partition_extent> runs_;
};

// The blocks the partitions of every reader's PART list claim (partition_lists()), the ones
// found before a link that could not be read included: an install never reads them as chain
// blocks, never hands them out and never writes them.
claimed_blocks partition_blocks(std::span<const reader_list> lists);
claimed_blocks partition_blocks(const device& dev, const found_rdb& rdb);

} // namespace kestrovane
