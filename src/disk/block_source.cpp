// SPDX-License-Identifier: GPL-2.0-or-later
// Reads through the blocks laid over the device.
#include "disk/block_source.hpp"

#include <algorithm>

namespace kestrovane {

// Gives block n from the last-laid layer that holds it, found by binary search over that layer's
// ascending numbers, and judges the copy by its sum. A block no layer holds, or one at or past the
// device's end, goes to read_far_block().
read_status block_source::read(std::uint64_t n, disk_block& buffer) const {
    for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer) {
        const auto at = std::lower_bound(layer->numbers.begin(), layer->numbers.end(), n);
        if (at != layer->numbers.end() && *at == n && n < dev_.block_count) {
            buffer = layer->bytes[static_cast<std::size_t>(at - layer->numbers.begin())];
            return block_sum(buffer) == 0 ? read_status::valid : read_status::bad_checksum;
        }
    }
    return read_far_block(dev_, n, buffer);
}

} // namespace kestrovane
