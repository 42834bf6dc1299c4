// SPDX-License-Identifier: GPL-2.0-or-later
// The image as an install takes it: measured, checked and opened, or refused.
#pragma once

#include "disk/device.hpp"
#include "prepare/refusal.hpp"

#include <cstdint>
#include <optional>

namespace kestrovane {

struct opened_image {
    unique_fd fd;
    std::uint64_t size = 0;
};

// Measures and opens the image: a regular file outside proc and sysfs, the file opened the one
// measured, holding at least one whole longword. Nothing when it is refused, and then `why`
// says why. The install and --verify both take their image here.
std::optional<opened_image> open_image(const char* path, refusal& why);

} // namespace kestrovane
