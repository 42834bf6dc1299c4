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

// Blocks that are to be written, and what they will hold: `numbers` ascending, each once, and
// bytes[i] the content of block numbers[i]. Both are the caller's; nothing is copied, so that
// laying a large chain over the device costs nothing until a block of it is read.
struct overlay {
    std::span<const block_number> numbers;
    std::span<const disk_block> bytes;
};

class block_source {
public:
    // The device as it is; implicit, so that every reader of the table takes a device too.
    block_source(const device& dev) : dev_(dev) {}
    // The device with `layers` laid over it, each over the ones before it.
    block_source(const device& dev, std::vector<overlay> layers)
        : dev_(dev), layers_(std::move(layers)) {}

    std::uint64_t block_count() const { return dev_.block_count; }

    // Block n, counted in 64 bits as read_far_block() counts it.
    read_status read(std::uint64_t n, disk_block& buffer) const;

private:
    const device& dev_;
    std::vector<overlay> layers_;
};

} // namespace kestrovane
