// SPDX-License-Identifier: GPL-2.0-or-later
// Which kinds of block an install could take, counted run by run.
#include "inspect/room.hpp"

#include "bootchain/boot_block.hpp"

#include <algorithm>

namespace kestrovane {

void room_tally::add(const map_run& run) {
    // Only blocks above the RDSK block count. The RDSK number is widened before adding one, so the
    // sum cannot wrap. With the RDSK at block 2, a run of 0–5 counts 3, and a run of 0–1 counts 0.
    const std::uint64_t first = std::max<std::uint64_t>(run.first, std::uint64_t{rdsk_block} + 1);
    const std::uint64_t count = run.last >= first ? run.last - first + 1 : 0;
    // Free and erased blocks add to the room, and the old chain's and stranded BOOT blocks add to
    // it while also getting their own tallies. All other kinds are never handed out.
    switch (run.kind) {
    case block_kind::free:
    case block_kind::erased_boot:
        blocks += count;
        break;
    case block_kind::boot_in_chain:
        blocks += count;
        old_chain += count;
        break;
    case block_kind::boot_not_in_chain:
        blocks += count;
        stranded += count;
        break;
    case block_kind::rdsk:
    case block_kind::badb:
    case block_kind::part:
    case block_kind::fshd:
    case block_kind::lseg:
    case block_kind::partition:
    case block_kind::rdsk_in_partition:
    case block_kind::part_list:
    case block_kind::bad_block_list:
    case block_kind::file_system_list:
    case block_kind::segment_list:
    case block_kind::drive_init_list:
    case block_kind::bad_block_replacement:
    case block_kind::unreadable:
        break;
    }
}

std::uint64_t room_tally::largest_image_bytes() const {
    // Qualified, so this calls the free function of the same name rather than this member.
    return kestrovane::largest_image_bytes(blocks);
}

} // namespace kestrovane
