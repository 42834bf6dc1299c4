// SPDX-License-Identifier: GPL-2.0-or-later
// Opening a device for inspection: read-only, and only a disk image file or a block device.
#pragma once

#include "disk/device.hpp"

#include <optional>
#include <string>

namespace kestrovane {

// Opens path read-only if it is a disk image file or a block device; otherwise nothing, and
// `why` says what it is or what failed.
std::optional<device> open_inspected(const char* path, std::string& why);

} // namespace kestrovane
