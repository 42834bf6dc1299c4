// Taking apart the boot chain of an earlier installation, and finding it without writing.
#pragma once

#include "bootchain/boot_block.hpp"
#include "disk/device.hpp"

#include <ostream>
#include <vector>

namespace kestrovane {

// The blocks that erase_boot_chain() would erase, in chain order, found without writing.
std::vector<block_number> old_boot_chain(const device& dev, const disk_block& rdsk);

// Walks the chain that the RDSK block's boot_chain names and gives each of its blocks the
// id END_OF_CHAIN, which frees it. The walk ends quietly at END_OF_CHAIN, at a link above
// the RDB area, and at a block that is unreadable, has a bad sum or is not a BOOT block.
// The RDSK block is not changed.
chain_result erase_boot_chain(const device& dev, const disk_block& rdsk, std::ostream& out);

} // namespace kestrovane
