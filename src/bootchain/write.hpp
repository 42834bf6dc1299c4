// Writing the image into the RDB area as a new chain of BOOT blocks.
#pragma once

#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"

#include <cstdint>
#include <ostream>
#include <span>

namespace kestrovane {

// Lays piece `index` of the image into `block` exactly as the chain holds it: zeros, then the
// id, summed_longs, host_id 0 and the data. Only `next` and the checksum are left to set.
void lay_out_boot_block(std::span<const std::uint8_t> image, std::size_t index, disk_block& block);

// Whether a chain for an image of this size fits above the RDSK block once the old chain
// is erased. Reads only; nothing is written.
bool new_chain_fits(const device& dev, const found_rdb& rdb, std::uint64_t image_bytes);

// Cuts the image into 492-byte pieces, stores them in free blocks above the RDSK block, links
// them in order and points the RDSK buffer's boot_chain at the first. The RDSK block itself
// is not written here. An image of fewer than four bytes makes no chain and leaves
// boot_chain as END_OF_CHAIN.
chain_result write_boot_chain(const device& dev, found_rdb& rdb,
                              std::span<const std::uint8_t> image, std::ostream& out);

} // namespace kestrovane
