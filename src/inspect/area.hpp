// SPDX-License-Identifier: GPL-2.0-or-later
// The view of a disk's RDB area: what heads it (the device, the RDSK block and its damaged
// neighbours), and the one pass that reads the chain and the map and hands them to a form.
#pragma once

#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"
#include "inspect/chain.hpp"
#include "inspect/map.hpp"
#include "inspect/progress.hpp"
#include "inspect/room.hpp"

#include <cstdint>
#include <new>
#include <optional>
#include <ostream>
#include <vector>

namespace kestrovane {

// The RDSK block's fields that the view shows.
struct rdsk_summary {
    block_number block;
    block_number rdb_blocks_lo;
    block_number rdb_blocks_hi;
    block_number alloc_limit;
    block_number boot_chain;
};

struct area_head {
    const char* device_path;
    std::uint64_t device_blocks;
    // Every block among 0 to 15 that says RDSK but has a wrong sum, after the valid one too:
    // the installer skips those before it and never looks at those after it.
    std::vector<block_number> damaged_rdsk;
    std::optional<rdsk_summary> rdsk; // nothing when there is no valid RDSK block
};

// The head of the view for the RDSK block found, if any.
area_head head_of(const device& dev, const char* device_path, const std::optional<found_rdb>& rdb);

// What of the area a view reads: all of it, or only what heads it and the chain (beside a
// plan, which reads only the blocks the install needs: the map of an area of 2^32 blocks
// would read the whole device).
enum class area_parts { all, head_and_chain };

// Reads the area once and hands it to `form`, the text or the JSON form: the head, then, when
// there is an RDSK block, the chain and its rows, the map and its runs, and the room, in that
// order; with area_parts::head_and_chain, the form is told that the map and room are left
// out (map_left_out) instead. What is read is shown as it is read: the form is flushed after
// the head and after the chain, and every output_watch::EVERY blocks of the map once a run has
// closed, so that a reader sees the head at once and the map as it goes, even when the map
// reads for hours. Once the form can no longer write (`writing()`), or the output's reader
// has gone, nobody is reading, and the pass stops reading too. The chain's walk is the
// installer's, and serves the listing and the map.
template <area_parts Parts = area_parts::all, typename Form>
void show_rdb_area(const device& dev, const found_rdb& rdb, Form& form, std::ostream& err,
                   const inspect_settings& settings) {
    const output_watch watch(settings);
    std::uint64_t rows = 0;
    const partition_claims partitions(dev, rdb);
    const chain_walk walk = walk_boot_chain(dev, rdb.block, partitions.guarded());
    const chain_summary chain = summarize_chain(dev, walk);
    form.chain_begin(chain);
    for_each_chain_row(dev, walk, [&](const chain_row& row) {
        form.chain_entry(row);
        return form.writing() && !watch.reader_gone(++rows);
    });
    form.chain_end(chain);
    form.flush();
    if constexpr (Parts == area_parts::head_and_chain) {
        form.map_left_out();
        return;
    }

    const map_range range = range_of(dev, rdb.block);
    form.map_begin(range);
    progress_meter meter(err, settings, range.last + 1);
    room_tally room{rdb.number};
    bool unflushed = false;
    for_each_run(
        dev, partitions, walk, range.last,
        [&](std::uint64_t n) {
            meter.at(n);
            if (unflushed && n % output_watch::EVERY == 0) {
                form.flush();
                unflushed = false;
            }
            return form.writing() && !watch.reader_gone(n);
        },
        [&](const map_run& run) {
            room.add(run);
            form.map_entry(run);
            unflushed = true;
        });
    form.map_end();
    form.room(room);
}

// What show_area() came to.
enum class area_shown {
    shown,
    no_rdsk,
    // What the walks keep ran out of memory part way: what was shown stands, cut short.
    out_of_memory,
};

// The head, and with an RDSK block the rest of the view (show_rdb_area()).
template <area_parts Parts = area_parts::all, typename Form>
area_shown show_area(const device& dev, const char* device_path, Form& form, std::ostream& err,
                     const inspect_settings& settings) {
    try {
        const std::optional<found_rdb> rdb = search_rdb(dev).found;
        form.head(head_of(dev, device_path, rdb));
        form.flush();
        if (!rdb) {
            return area_shown::no_rdsk;
        }
        show_rdb_area<Parts>(dev, *rdb, form, err, settings);
    } catch (const std::bad_alloc&) {
        form.flush();
        return area_shown::out_of_memory;
    }
    return area_shown::shown;
}

} // namespace kestrovane
