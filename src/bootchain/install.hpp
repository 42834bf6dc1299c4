// SPDX-License-Identifier: GPL-2.0-or-later
// An install worked out whole in memory before the device is touched, then handed to the
// device in an order that a crash at any instant cannot turn into a chain of the wrong image.
#pragma once

#include "bootchain/erase.hpp"
#include "bootchain/write.hpp"
#include "disk/rigid_disk_block.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

namespace kestrovane {

struct install_plan {
    chain_walk old_chain;                  // the blocks the erase frees, and where it stopped
    std::vector<block_number> chain;       // the new chain's blocks, in chain order
    std::vector<block_number> reclaimed;   // stranded BOOT blocks the chain takes, sorted
    std::vector<block_number> erased_only; // freed blocks the new chain does not take, sorted
    // The new chain takes a block that the disk still points at (a block of the old chain, the
    // block its last link names, or one that boot firmware reaches through links that leave
    // the RDB area or run through partition data), so boot_chain must name nothing while
    // they change.
    bool clear_rdsk_first = false;
};

// Erases the old chain and finds the new chain's blocks, in the plan only: the plan, or
// nothing when a chain of this image does not fit even with the old one and the stranded BOOT
// blocks freed, and then `why`, when given, says whether blocks could not be read. A chain
// longer than the area is refused before anything is read. Nothing is written.
std::optional<install_plan> plan_install(const device& dev, const found_rdb& rdb,
                                         std::uint64_t image_bytes, no_room* why = nullptr);

// What carrying out a plan writes besides the RDSK block, all of it ready before the first
// write.
struct install_writes {
    std::vector<disk_block> erasures; // the plan's erased_only blocks, erased, in that order
    laid_out_chain chain;             // the plan's chain, in chain order
};

// The erased-only blocks of the plan as they will be written: read again, and erased. The
// blocks the new chain takes are not kept, since it writes them whole. Nothing when one of them
// can no longer be read, and then `unreadable` names it. Throws std::bad_alloc.
std::optional<std::vector<disk_block>>
erased_only_blocks(const device& dev, const install_plan& plan, block_number& unreadable);

// Whether every reader reads the table as it does now (read_table_views()) at each point
// where carry_out() stops between groups of writes: once the RDSK block is cleared, once the
// erasures and the chain are written, and at the end. The writes are laid over the device in
// memory; nothing is written. `rdb` holds the new boot_chain.
bool keeps_table_views(const device& dev, const found_rdb& rdb, const install_plan& plan,
                       const install_writes& writes);

// What carrying out the plan costs the device.
std::uint64_t device_writes(const install_plan& plan);
unsigned device_flushes(const install_plan& plan);

enum class carry_out_status { done, write_failed, flush_failed };

struct carry_out_result {
    carry_out_status status = carry_out_status::done;
    block_number failed_block = 0; // the first block that did not reach the device
};

// With clear_rdsk_first: the RDSK block naming no chain, the erasures and the chain, then the
// RDSK block with its new boot_chain. Without (the new chain takes no block the disk points
// at): the chain, the RDSK block with its new boot_chain, then the erasures, so that the old
// chain stays named and whole until the relink. Each group is flushed before the next. Prints
// the progress lines as the groups go out; a failure ends an open progress line and stops at
// once, with nothing written after it. Allocates nothing once it writes.
carry_out_result carry_out(const device& dev, found_rdb& rdb, const install_plan& plan,
                           const install_writes& writes, std::ostream& out);

} // namespace kestrovane
