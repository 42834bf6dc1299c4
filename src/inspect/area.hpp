// SPDX-License-Identifier: GPL-2.0-or-later
// The view of a disk's RDB area: what heads it (the device, the RDSK block and its damaged
// neighbours), the steps in which a form is handed the chain and the map, and the one pass
// that reads them.
#pragma once

#include "inspect/chain.hpp"
#include "inspect/map.hpp"
#include "inspect/progress.hpp"
#include "inspect/room.hpp"

#include <cstdint>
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

// A form of the view: text or JSON. It is handed the head, then, when there is an RDSK block,
// the chain and its rows, the map and its runs, and the room, in that order. Once the form can
// no longer write, nobody is reading, and the pass stops reading too.
class area_form {
public:
    virtual ~area_form() = default;
    virtual bool writing() const = 0;
    virtual void head(const area_head& area) = 0;
    virtual void chain_begin(const chain_summary& chain) = 0;
    virtual void chain_entry(const chain_row& row) = 0;
    virtual void chain_end(const chain_summary& chain) = 0;
    virtual void map_begin(const map_range& range) = 0;
    virtual void map_entry(const map_run& run) = 0;
    virtual void map_end() = 0;
    virtual void room(const room_tally& tally) = 0;
};

// Reads the area once and hands it to `form`. The chain's walk is the installer's, and serves
// the listing and the map. Whether there was an RDSK block.
bool show_area(const device& dev, const char* device_path, area_form& form, std::ostream& err,
               const inspect_settings& settings);

} // namespace kestrovane
