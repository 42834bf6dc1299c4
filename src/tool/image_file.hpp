// Reading an image file whole, as both tools need it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kestrovane {

// Reads exactly `size` bytes from fd, or nothing: a short read must never reach the disk.
// Nothing, too, when the size does not fit in memory.
std::optional<std::vector<std::uint8_t>> read_image(int fd, std::uint64_t size);

} // namespace kestrovane
