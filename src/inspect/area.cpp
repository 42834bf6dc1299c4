// SPDX-License-Identifier: GPL-2.0-or-later
// One pass over the area, in the order both forms show it.
#include "inspect/area.hpp"

#include "disk/rigid_disk_block.hpp"

namespace kestrovane {

namespace {

std::vector<block_number> damaged_rdsk_blocks(const device& dev) {
    std::vector<block_number> damaged;
    disk_block block{};
    for (block_number n = 0; n < RDB_SEARCH_BLOCKS; ++n) {
        if (read_block(dev, n, block) == read_status::bad_checksum && block_id(block) == ID_RDSK) {
            damaged.push_back(n);
        }
    }
    return damaged;
}

rdsk_summary summarize_rdsk(const found_rdb& rdb) {
    return {rdb.number, load_be32(rdb.block, rdsk_field::rdb_blocks_lo),
            load_be32(rdb.block, rdsk_field::rdb_blocks_hi), alloc_limit(rdb.block),
            load_be32(rdb.block, rdsk_field::boot_chain)};
}

} // namespace

bool show_area(const device& dev, const char* device_path, area_form& form, std::ostream& err,
               const inspect_settings& settings) {
    const std::optional<found_rdb> rdb = search_rdb(dev).found;
    form.head({device_path, dev.block_count, damaged_rdsk_blocks(dev),
               rdb ? std::optional(summarize_rdsk(*rdb)) : std::nullopt});
    if (!rdb) {
        return false;
    }
    const claimed_blocks partitions = partition_blocks(dev, *rdb);
    const chain_walk walk = walk_boot_chain(dev, rdb->block, partitions);
    const chain_summary chain = summarize_chain(dev, walk);
    form.chain_begin(chain);
    for_each_chain_row(dev, walk, [&](const chain_row& row) {
        form.chain_entry(row);
        return form.writing();
    });
    form.chain_end(chain);

    const map_range range = range_of(dev, rdb->block);
    form.map_begin(range);
    progress_meter meter(err, settings, range.last + 1);
    room_tally room{rdb->number};
    for_each_run(
        dev, partitions, walk, range.last,
        [&](std::uint64_t n) {
            meter.at(n);
            return form.writing();
        },
        [&](const map_run& run) {
            room.add(run);
            form.map_entry(run);
        });
    form.map_end();
    form.room(room);
    return true;
}

} // namespace kestrovane
