// Erasing the old boot chain: the walk, and its read-only twin used to plan the install.
#include "bootchain/erase.hpp"

#include "disk/rigid_disk_block.hpp"

#include <unordered_set>

namespace kestrovane {

namespace {

// Reads block n and says whether the walk goes on through it. Both walks use this one rule,
// so the plan made before writing matches what the erase really frees.
bool read_live_boot_block(const device& dev, block_number n, block_number rdb_hi,
                          disk_block& buffer) {
    return n != END_OF_CHAIN && n <= rdb_hi && read_block(dev, n, buffer) == read_status::valid &&
           block_id(buffer) == ID_BOOT;
}

} // namespace

std::vector<block_number> old_boot_chain(const device& dev, const disk_block& rdsk) {
    const block_number rdb_hi = load_be32(rdsk, rdsk_field::rdb_blocks_hi);
    std::vector<block_number> chain;
    std::unordered_set<block_number> seen; // the erase stops at a block it has erased
    disk_block buffer{};
    block_number n = load_be32(rdsk, rdsk_field::boot_chain);
    while (!seen.contains(n) && read_live_boot_block(dev, n, rdb_hi, buffer)) {
        chain.push_back(n);
        seen.insert(n);
        n = load_be32(buffer, boot_field::next);
    }
    return chain;
}

chain_result erase_boot_chain(const device& dev, const disk_block& rdsk, std::ostream& out) {
    out << "kestrovane-install: Erasing old slb ..." << std::flush;
    const block_number rdb_hi = load_be32(rdsk, rdsk_field::rdb_blocks_hi);
    disk_block buffer{};
    // A chain that loops back ends there: the block it returns to no longer says BOOT.
    for (block_number n = load_be32(rdsk, rdsk_field::boot_chain);
         read_live_boot_block(dev, n, rdb_hi, buffer); n = load_be32(buffer, boot_field::next)) {
        store_be32(buffer, block_header::id, END_OF_CHAIN);
        set_checksum(buffer);
        if (!write_block(dev, n, buffer)) {
            return {chain_status::write_failed, n};
        }
    }
    out << " done!\n";
    return {};
}

} // namespace kestrovane
