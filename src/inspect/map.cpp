// SPDX-License-Identifier: GPL-2.0-or-later
// What each block of the area is, and the runs the map folds them into.
#include "inspect/map.hpp"

#include "bootchain/free_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "inspect/words.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrovane {

namespace {

// Only the five partitioning structures carry a nonzero id. kind_of() and id_name() look these up
// by id, and every other kind is found only by `kind`.
constexpr block_kind_name KIND_NAMES[] = {
    {block_kind::free, 0, "free", "free"},
    {block_kind::erased_boot, 0, "erased BOOT, free", "erased_boot"},
    {block_kind::boot_in_chain, 0, "BOOT, in the chain", "boot_in_chain"},
    {block_kind::boot_not_in_chain, 0, "BOOT, not in the chain", "boot_not_in_chain"},
    {block_kind::rdsk, ID_RDSK, "RDSK", "rdsk"},
    {block_kind::badb, ID_BADB, "BADB", "badb"},
    {block_kind::part, ID_PART, "PART", "part"},
    {block_kind::fshd, ID_FSHD, "FSHD", "fshd"},
    {block_kind::lseg, ID_LSEG, "LSEG", "lseg"},
    {block_kind::partition, 0, "partition data", "partition"},
    {block_kind::rdsk_in_partition, 0, "RDSK, inside a partition", "rdsk_in_partition"},
    {block_kind::part_list, 0, "on the PART list", "part_list"},
    {block_kind::bad_block_list, 0, "on the bad-block list", "bad_block_list"},
    {block_kind::file_system_list, 0, "on the file-system list", "file_system_list"},
    {block_kind::segment_list, 0, "on a file system's LSEG list", "segment_list"},
    {block_kind::drive_init_list, 0, "on the drive-init list", "drive_init_list"},
    {block_kind::bad_block_replacement, 0, "bad-block replacement", "bad_block_replacement"},
    {block_kind::unreadable, 0, "unreadable", "unreadable"},
};

// The defaulted == compares all three fields, so a change in any one of them starts a new run. For
// example, an erased BOOT block with a valid sum next to one with a wrong sum makes two runs, and
// so do two partition blocks claimed by different lists.
struct kind_and_sum {
    block_kind kind;
    std::optional<bool> checksum_valid;
    std::vector<block_number> claimed_by = {};

    bool operator==(const kind_and_sum&) const = default;
};

// The map's kind for a block of another id on a list's path.
block_kind on_list(list_kind list) {
    // list_kind::replacement falls through to the return below the switch.
    switch (list) {
    case list_kind::part:
        return block_kind::part_list;
    case list_kind::bad_blocks:
        return block_kind::bad_block_list;
    case list_kind::file_systems:
        return block_kind::file_system_list;
    case list_kind::segments:
        return block_kind::segment_list;
    case list_kind::drive_init:
        return block_kind::drive_init_list;
    case list_kind::replacement:
        break;
    }
    return block_kind::bad_block_replacement;
}

kind_and_sum kind_of(const device& dev, block_number n, const partition_claims& partitions,
                     bool in_chain) {
    // Partition blocks are tested first, and so are never read; the map reports them without
    // touching their data.
    if (partitions.all().contains(n)) {
        // The one block inside a partition that an install writes.
        if (n == partitions.rdsk_block()) {
            // This block is rdb.number, the RDSK block the search found valid, so its sum is given
            // as true without reading it again.
            return {block_kind::rdsk_in_partition, true, partitions.disagreeing(n)};
        }
        return {block_kind::partition, std::nullopt, partitions.disagreeing(n)};
    }
    // Like partition data, whatever it holds; but the RDSK block is the RDSK block.
    if (n != partitions.rdsk_block() && partitions.guarded().on_path(n) == list_kind::replacement) {
        return {block_kind::bad_block_replacement, std::nullopt};
    }
    disk_block block{};
    const read_status status = read_block(dev, n, block);
    if (status == read_status::unreadable) {
        return {block_kind::unreadable, std::nullopt};
    }
    const longword id = block_id(block);
    const bool valid = status == read_status::valid;
    // The structures keep their names; anything else on a list is the list's. A BOOT block
    // there is never in the chain, nor taken back.
    if (const auto list = partitions.guarded().on_path(n);
        list && (id == ID_BOOT || !is_in_use(id))) {
        return {on_list(*list), std::nullopt};
    }
    // This is tested before is_in_use(), so an erased BOOT block gets its own kind and keeps its
    // sum instead of counting as plain free.
    if (id == END_OF_CHAIN) {
        return {block_kind::erased_boot, valid};
    }
    if (!is_in_use(id)) {
        return {block_kind::free, std::nullopt};
    }
    if (id == ID_BOOT) {
        return {in_chain ? block_kind::boot_in_chain : block_kind::boot_not_in_chain, valid};
    }
    // What reaches here carries an in-use id other than BOOT, and is named by the table row that
    // has that id.
    const auto named = std::find_if(std::begin(KIND_NAMES), std::end(KIND_NAMES),
                                    [&](const block_kind_name& k) { return k.id == id; });
    return {named->kind, valid};
}

} // namespace

const block_kind_name& name_of(block_kind kind) {
    return *std::find_if(std::begin(KIND_NAMES), std::end(KIND_NAMES),
                         [&](const block_kind_name& k) { return k.kind == kind; });
}

std::string id_name(longword id) {
    // BOOT blocks are split by the chain in the map, so their id is named here.
    if (id == ID_BOOT) {
        return "BOOT";
    }
    for (const block_kind_name& k : KIND_NAMES) {
        // The k.id != 0 test keeps an id of 0 from matching the kinds whose table id is 0.
        if (k.id != 0 && k.id == id) {
            return k.text;
        }
    }
    return hex(id);
}

partition_claims::partition_claims(const device& dev, const found_rdb& rdb)
    : rdsk_block_(rdb.number) {
    const std::vector<reader_list> lists = partition_lists(dev, rdb);
    // rdsk_ and lists_ grow together, one entry for each reader's list, so index i in one belongs
    // to index i in the other. disagreeing() relies on this.
    for (const reader_list& list : lists) {
        rdsk_.push_back(list.rdsk);
        lists_.emplace_back(list.table.extents);
    }
    // guarded_ merges every list's partitions and paths, within the reach of the RDSK block.
    guarded_ = guarded_blocks_of(dev, lists, reach_of(dev, rdb.block));
}

std::vector<block_number> partition_claims::disagreeing(std::uint64_t n) const {
    std::vector<block_number> claiming;
    for (std::size_t i = 0; i < lists_.size(); ++i) {
        if (lists_[i].contains(n)) {
            claiming.push_back(rdsk_[i]);
        }
    }
    // If every list claims n, or if there are no lists, the result is empty. For example, with
    // three lists of which two claim n, the result is those two lists' RDSK blocks. With no list
    // claiming n, the result is empty as well.
    if (claiming.size() == lists_.size()) {
        claiming.clear();
    }
    return claiming;
}

map_range range_of(const device& dev, const disk_block& rdsk) {
    const block_number limit = alloc_limit(rdsk);
    // `last` is inclusive. With alloc_limit 1000 on a device of 800 blocks, last is 799 and
    // device_ends_first is true. On a device of 2000 blocks, last is 1000 and device_ends_first is
    // false.
    const std::uint64_t last = std::min<std::uint64_t>(limit, dev.block_count - 1);
    return {last, last < limit, limit};
}

void for_each_run(const device& dev, const partition_claims& partitions, const chain_walk& walk,
                  std::uint64_t last, const std::function<bool(std::uint64_t)>& go_on,
                  const std::function<void(const map_run&)>& run) {
    // The chain's blocks in ascending order, met one by one as the map climbs.
    std::vector<block_number> chain(walk.blocks);
    // Sorting lets one iterator step forward as n climbs, so testing whether a block is in the
    // chain never searches the whole chain again.
    std::sort(chain.begin(), chain.end());
    auto next_in_chain = chain.begin();
    kind_and_sum run_kind{block_kind::free, std::nullopt};
    std::uint64_t run_start = 0;
    for (std::uint64_t n = 0; n <= last; ++n) {
        // go_on is asked before block n is read, with n blocks already done. When it says no, the
        // open run is dropped rather than reported.
        if (!go_on(n)) {
            return;
        }
        const auto number = static_cast<block_number>(n);
        while (next_in_chain != chain.end() && *next_in_chain < number) {
            ++next_in_chain;
        }
        const bool in_chain = next_in_chain != chain.end() && *next_in_chain == number;
        kind_and_sum kind = kind_of(dev, number, partitions, in_chain);
        // The n > 0 test keeps the placeholder kind from before block 0 from ever being reported
        // as a run.
        if (n > 0 && kind != run_kind) {
            run({run_start, n - 1, run_kind.kind, run_kind.checksum_valid, run_kind.claimed_by});
            run_start = n;
        }
        run_kind = std::move(kind);
    }
    // Only a pass that reaches `last` reports this final run; it always ends at `last`.
    run({run_start, last, run_kind.kind, run_kind.checksum_valid, run_kind.claimed_by});
}

} // namespace kestrovane
