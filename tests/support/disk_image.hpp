// SPDX-License-Identifier: GPL-2.0-or-later
// Disk-image files for tests: scratch folders, block builders and whole-disk snapshots.
#pragma once

#include "disk/device.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace kestrovane::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A zero-filled disk-image file of a given number of blocks.
class disk_image {
public:
    explicit disk_image(std::uint64_t blocks, const std::string& name = "disk.img");
    const std::filesystem::path& path() const { return path_; }

    void put(block_number n, const disk_block& block) const;
    disk_block get(block_number n) const;
    std::vector<std::uint8_t> bytes() const;
    device open() const; // read-write, as the installer opens it

private:
    scratch_dir dir_;
    std::filesystem::path path_;
};

// The checksum worked out independently of the library, for blocks of 3 or more summed longs:
// above 128, as the tool sums them, over the first 128 with the count taken as 128.
disk_block sealed(disk_block block);

// The same block with its checksum off by one, so its sum is no longer zero.
disk_block with_bad_sum(disk_block block);

// A sealed block with the given id and summed_longs and all else zero.
disk_block block_with_id(longword id, longword summed_longs = 128);

// A sealed RDSK block with the fields the installer reads.
disk_block rdsk_block(longword lo, longword hi, longword boot_chain);

// An RDSK block as rdsk_block(0, 63, END_OF_CHAIN) makes it, whose PART list starts at
// `list`, counted in blocks of `block_bytes`.
disk_block rdsk_with_partitions(longword block_bytes, longword list);

// The DosEnvec numbers that place a partition: heads, sectors per track, first and last
// cylinder.
struct part_geometry {
    longword heads;
    longword sectors;
    longword lo;
    longword hi;
};

// A PART block with its link and geometry, summed the way Linux checks it: over
// `summed_longs & 0x7F` longwords, as stored.
disk_block part_block(longword next, part_geometry g, longword summed_longs = 64);

// A sealed BOOT block carrying `longs` as its data, summed over exactly those longwords.
disk_block boot_block(longword next, std::initializer_list<longword> longs);

// The typical disk of the end-to-end tests: an RDSK block at 0 with a 64-block area, an old
// three-block chain from block 1 and a partition block at 4.
void typical_disk(const disk_image& disk);

// A disk of 1024 blocks whose RDSK block at 3 comes after two candidates with bad sums, with
// PART blocks scattered over the RDB area and no partition list.
void rdsk_behind_two_bad_candidates(const disk_image& disk);

// `count` bytes of a repeatable, position-dependent pattern, so misplaced bytes show.
std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint8_t seed = 1);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// The image bytes a chain holds, following boot_chain of the RDSK block at `rdsk_number`;
// stops at END_OF_CHAIN, or after `max_blocks` blocks. The chain's blocks go to `blocks`.
std::vector<std::uint8_t> chain_payload(const disk_image& disk, block_number rdsk_number,
                                        std::size_t max_blocks = 1u << 20,
                                        std::vector<block_number>* blocks = nullptr);

} // namespace kestrovane::test
