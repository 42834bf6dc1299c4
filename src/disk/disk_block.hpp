// SPDX-License-Identifier: GPL-2.0-or-later
// One 512-byte block as it lies on the disk: big-endian longword access at named
// offsets, the common header of checksummed blocks, the sum rule and the block identifiers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// <sys/mount.h> and <linux/fs.h> define a BLOCK_SIZE macro of 1024, which would silently
// replace the constant below; they must not be included with this header.
#ifdef BLOCK_SIZE
#error "a BLOCK_SIZE macro is defined; do not include <sys/mount.h> or <linux/fs.h> here"
#endif

namespace kestrovane {

using longword = std::uint32_t;
using block_number = std::uint32_t;

inline constexpr std::size_t BLOCK_SIZE = 512;
inline constexpr std::size_t LONGS_PER_BLOCK = BLOCK_SIZE / 4;

using disk_block = std::array<std::uint8_t, BLOCK_SIZE>;
// Blocks laid out one after another in an array are the bytes the device holds, runs of them
// written in one call.
static_assert(sizeof(disk_block) == BLOCK_SIZE);

// Byte offsets of the header that every checksummed block starts with.
namespace block_header {
inline constexpr std::size_t id = 0;
inline constexpr std::size_t summed_longs = 4;
inline constexpr std::size_t checksum = 8;
inline constexpr std::size_t host_id = 12;
} // namespace block_header

// Block identifiers: four ASCII characters read as one big-endian longword.
inline constexpr longword ID_RDSK = 0x5244534B;
inline constexpr longword ID_BADB = 0x42414442;
inline constexpr longword ID_PART = 0x50415254;
inline constexpr longword ID_FSHD = 0x46534844;
inline constexpr longword ID_LSEG = 0x4C534547;
inline constexpr longword ID_BOOT = 0x424F4F54;

// Ends a chain, marks "no chain" in a link field, and is the id of an erased BOOT block.
inline constexpr longword END_OF_CHAIN = 0xFFFFFFFF;

// The disk is big-endian whatever the host, so every field goes through these two; the first
// also reads a block in place, where it lies in a larger buffer.
constexpr longword load_be32(const std::uint8_t* block, std::size_t offset) {
    return static_cast<longword>(block[offset]) << 24 |
           static_cast<longword>(block[offset + 1]) << 16 |
           static_cast<longword>(block[offset + 2]) << 8 | static_cast<longword>(block[offset + 3]);
}

constexpr longword load_be32(const disk_block& block, std::size_t offset) {
    return load_be32(block.data(), offset);
}

constexpr void store_be32(disk_block& block, std::size_t offset, longword value) {
    block[offset] = static_cast<std::uint8_t>(value >> 24);
    block[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    block[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    block[offset + 3] = static_cast<std::uint8_t>(value);
}

constexpr longword block_id(const disk_block& block) {
    return load_be32(block, block_header::id);
}

// Sum of the longwords that `summed_longs` covers, with 32-bit wrap-around. A count above
// 128 is taken as 128, and 128 is then added in place of the stored count.
longword block_sum(const disk_block& block);

// Adjusts `checksum` so that block_sum() becomes zero (for any count of 3 or more).
void set_checksum(disk_block& block);

} // namespace kestrovane
