// SPDX-License-Identifier: GPL-2.0-or-later
// Where the readers of the table take their blocks from: the device as it is, or the device
// as it will be once some blocks are written, those held in memory over the device's reads.
#pragma once

#include "disk/device.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrovane {

// A block that is to be written, and what it will hold. The bytes are the caller's.
struct overlaid_block {
    block_number number;
    const disk_block* bytes;
};

class block_source {
public:
    // The device as it is; implicit, so that every reader of the table takes a device too.
    block_source(const device& dev) : dev_(dev) {}
    // The device with `written` laid over it; a block named twice holds the later bytes.
    block_source(const device& dev, std::vector<overlaid_block> written);

    std::uint64_t block_count() const { return dev_.block_count; }

    // Block n, counted in 64 bits as read_far_block() counts it.
    read_status read(std::uint64_t n, disk_block& buffer) const;

private:
    const device& dev_;
    std::vector<overlaid_block> written_; // sorted by number, each number once
};

} // namespace kestrovane
