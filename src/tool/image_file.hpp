// SPDX-License-Identifier: GPL-2.0-or-later
// Reading an image file whole, as both tools need it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kestrovane {

// The image's bytes in one heap buffer of exactly its size.
struct image_bytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;

    std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
};

// Reads exactly `size` bytes from fd and requires the file to end there, or gives nothing:
// a short read, or a file that grew, must never reach the disk. Throws std::bad_alloc when
// the image does not fit in memory.
std::optional<image_bytes> read_image(int fd, std::uint64_t size);

} // namespace kestrovane
