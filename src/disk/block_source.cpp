// SPDX-License-Identifier: GPL-2.0-or-later
// Reads through the blocks laid over the device.
#include "disk/block_source.hpp"

#include <algorithm>

namespace kestrovane {

block_source::block_source(const device& dev, std::vector<overlaid_block> written)
    : dev_(dev), written_(std::move(written)) {
    // Stable, so that of two writes of one block the later one is kept.
    std::stable_sort(
        written_.begin(), written_.end(),
        [](const overlaid_block& a, const overlaid_block& b) { return a.number < b.number; });
    std::vector<overlaid_block> last;
    last.reserve(written_.size());
    for (const overlaid_block& b : written_) {
        if (!last.empty() && last.back().number == b.number) {
            last.back() = b;
        } else {
            last.push_back(b);
        }
    }
    written_ = std::move(last);
}

read_status block_source::read(std::uint64_t n, disk_block& buffer) const {
    const auto at = std::lower_bound(
        written_.begin(), written_.end(), n,
        [](const overlaid_block& b, std::uint64_t number) { return b.number < number; });
    if (at != written_.end() && at->number == n && n < dev_.block_count) {
        buffer = *at->bytes;
        return block_sum(buffer) == 0 ? read_status::valid : read_status::bad_checksum;
    }
    return read_far_block(dev_, n, buffer);
}

} // namespace kestrovane
