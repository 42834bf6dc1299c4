// SPDX-License-Identifier: GPL-2.0-or-later
// The installer's run from command line to exit status, over any device path and streams.
#pragma once

#include "disk/device.hpp"
#include "disk/output_streams.hpp"

#include <chrono>
#include <ostream>
#include <span>

namespace kestrovane {

inline constexpr const char* DEVICE_PATH = "/dev/sda";

// How long a run waits for another holder of the device's lock.
inline constexpr std::chrono::seconds LOCK_PATIENCE{60};

inline constexpr int EXIT_INSTALLED = 0;
inline constexpr int EXIT_REFUSED = 255;

// args is the whole command line, program name first. Progress goes to out, errors to err.
// Every check that can be made before writing is made before the first block is written. A
// run whose output or error stream (fds) lies on the device is refused before it prints.
// With a record, every write and flush that reaches the device is noted in it.
int run_installer(std::span<const char* const> args, const char* device_path, std::ostream& out,
                  std::ostream& err, device_record* record = nullptr, stream_descriptors fds = {});

} // namespace kestrovane
