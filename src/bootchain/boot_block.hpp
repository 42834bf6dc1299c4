// The BOOT block that carries one piece of the image, and what a chain phase reports back.
#pragma once

#include "disk/device.hpp"
#include "disk/disk_block.hpp"

#include <cstddef>
#include <cstdint>

namespace kestrovane {

// A BOOT block is the common header, a link to the next block, then 123 longwords of image.
namespace boot_field {
inline constexpr std::size_t next = 16;
inline constexpr std::size_t data = 20;
} // namespace boot_field

inline constexpr std::size_t BOOT_HEADER_LONGS = boot_field::data / 4;
inline constexpr std::size_t BOOT_DATA_LONGS = LONGS_PER_BLOCK - BOOT_HEADER_LONGS;
inline constexpr std::size_t BOOT_DATA_BYTES = BOOT_DATA_LONGS * 4;

// Only whole longwords of the image count; a chain holds BOOT_DATA_LONGS of them a block.
constexpr std::uint64_t image_longs(std::uint64_t image_bytes) {
    return image_bytes / 4;
}
constexpr std::uint64_t chain_blocks(std::uint64_t image_bytes) {
    return (image_longs(image_bytes) + BOOT_DATA_LONGS - 1) / BOOT_DATA_LONGS;
}

enum class chain_status { done, not_enough_free_blocks, write_failed };

struct chain_result {
    chain_status status = chain_status::done;
    block_number failed_block = 0; // the block that could not be written
};

// A phase stopped by a failed write: writes are gathered, so the block that failed may come
// before the one being written when the failure showed.
inline chain_result write_failure(const device& dev, block_number attempted) {
    return {chain_status::write_failed, failed_write(dev).value_or(attempted)};
}

// A phase ends by handing its gathered writes to the device, so that its work is done, or
// its failure known, before it reports.
inline chain_result finish_phase(const device& dev, chain_result result) {
    if (!flush_writes(dev)) {
        return write_failure(dev, 0);
    }
    return result;
}

} // namespace kestrovane
