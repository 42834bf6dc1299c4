// SPDX-License-Identifier: GPL-2.0-or-later
// The map of the RDB area: what each block is, by the installer's own rules, folded into runs
// of blocks of one kind, and the one table that names each kind in both forms.
#pragma once

#include "bootchain/erase.hpp"
#include "disk/guarded_blocks.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrovane {

enum class block_kind {
    free,
    erased_boot,
    boot_in_chain,
    boot_not_in_chain,
    rdsk,
    badb,
    part,
    fshd,
    lseg,
    partition,         // claimed by a partition: never read, never taken
    rdsk_in_partition, // the RDSK block this tool uses, inside a partition: rewritten in place
    // A block of another id on a list a reader follows to the table: never taken.
    part_list,
    bad_block_list,
    file_system_list,
    segment_list,
    drive_init_list,
    // Data a bad-block list says lives there in place of a bad block: never read, never taken.
    bad_block_replacement,
    unreadable,
};

// A kind's name in the text form and its token in the JSON form.
struct block_kind_name {
    block_kind kind;
    longword id; // the id that blocks of a kind of partitioning structure carry; else 0
    const char* text;
    const char* token;
};
const block_kind_name& name_of(block_kind kind);

// The name of a block id: RDSK, PART and the others, or its value in hex.
std::string id_name(longword id);

// The blocks the map covers: 0 to alloc_limit, or to the device's last block.
struct map_range {
    std::uint64_t last;
    bool device_ends_first;
    block_number alloc_limit;
};
map_range range_of(const device& dev, const disk_block& rdsk);

// The partitions of every reader's PART list (partition_lists()), kept apart so that the map
// can say whose they are where the lists disagree, and the ways to them.
class partition_claims {
public:
    partition_claims(const device& dev, const found_rdb& rdb);

    const claimed_blocks& all() const { return guarded_.partitions(); }
    // What an install leaves alone: the partitions and the lists' paths.
    const guarded_blocks& guarded() const { return guarded_; }
    block_number rdsk_block() const { return rdsk_block_; }
    // The RDSK blocks whose lists claim block n, when not every list claims it; else empty.
    std::vector<block_number> disagreeing(std::uint64_t n) const;

private:
    block_number rdsk_block_;
    std::vector<block_number> rdsk_;
    std::vector<claimed_blocks> lists_;
    guarded_blocks guarded_;
};

// Blocks first to last, all of one kind. Whether their checksums are valid: nothing for free
// blocks, partition data and unreadable blocks, whose checksum does not matter.
struct map_run {
    std::uint64_t first;
    std::uint64_t last;
    block_kind kind;
    std::optional<bool> checksum_valid;
    // Partition data that only some readers' lists claim: the RDSK blocks of those lists.
    std::vector<block_number> claimed_by = {};

    std::uint64_t count() const { return last - first + 1; }
};

// Reads blocks 0 to last once, in order, and hands on each run as it ends. Before each block,
// `go_on(n)` is asked; the map stops there, its last run untold, when it says no.
void for_each_run(const device& dev, const partition_claims& partitions, const chain_walk& walk,
                  std::uint64_t last, const std::function<bool(std::uint64_t)>& go_on,
                  const std::function<void(const map_run&)>& run);

} // namespace kestrovane
