// SPDX-License-Identifier: GPL-2.0-or-later
// Seeded hostile RDB disks: RDSK candidates that one sum rule takes and the other does not, or
// that no rewrite keeps valid for both, PART lists that loop, overflow, reach past 2^32
// sectors, cover the RDB area or run through blocks of other ids, bad-block, file-system
// (with LSEG) and drive-init lists through blocks of other ids, and old boot chains through
// partition data, each given as the blocks to write on a sparse file.
#pragma once

#include "disk/disk_block.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrovane::test {

struct placed_block {
    std::uint64_t number; // in 512-byte blocks
    disk_block bytes;
};

// A disk as a sparse file: `bytes` long (not always whole blocks), zero but for `blocks`.
struct hostile_disk {
    std::uint64_t seed = 0;
    std::uint64_t bytes = 0;
    std::vector<placed_block> blocks; // ascending, each number once, all within the file
    std::string description;          // what was laid out where, for a failure message
};

// The same seed gives the same disk on every host.
hostile_disk hostile_rdb_disk(std::uint64_t seed);

// What the disk holds at block n before anything ran on it.
disk_block hostile_block(const hostile_disk& disk, std::uint64_t n);

// Creates or truncates `path` and writes the disk there; false with errno set on failure.
bool write_hostile_disk(const hostile_disk& disk, const char* path);

// The sums of the two readers, worked out here without the library: Linux's (the low seven
// bits of summed_longs, every longword as stored) and this tool's (summed_longs clamped to
// 128, the clamped count added in its place).
longword kernel_rule_sum(const disk_block& block);
longword tool_rule_sum(const disk_block& block);

} // namespace kestrovane::test
