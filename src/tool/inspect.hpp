// SPDX-License-Identifier: GPL-2.0-or-later
// The read-only inspector: a map of a disk's RDB area and its boot chain, as text or JSON,
// and a check that the chain holds exactly a given image.
#pragma once

#include "inspect/progress.hpp"

#include <ostream>
#include <span>

namespace kestrovane {

inline constexpr int INSPECT_OK = 0;         // map shown; or the chain holds the image
inline constexpr int INSPECT_DIFFERENT = 1;  // no RDSK block; or the chain differs
inline constexpr int INSPECT_CANNOT_RUN = 2; // usage, or the device or image cannot be read

// args is the whole command line, program name first. The device named there, or /dev/sda,
// is opened read-only. Findings go to out, errors and progress to err; when the settings name
// the descriptors behind them, a run with either on the device prints nothing there and ends
// with status 2 before reading it. At the end out is flushed (and settings.output_fd closed):
// output that did not all arrive is reported and ends the run with status 2, but for a
// --save that saved its file, whose status stays 0.
int run_inspect(std::span<const char* const> args, std::ostream& out, std::ostream& err,
                const inspect_settings& settings = {});

} // namespace kestrovane
