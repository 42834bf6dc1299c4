// SPDX-License-Identifier: GPL-2.0-or-later
// The map's progress line on the error stream.
#include "inspect/progress.hpp"

#include <algorithm>
#include <string>

namespace kestrovane {

progress_meter::progress_meter(std::ostream& err, const inspect_settings& settings,
                               std::uint64_t total)
    : err_(err), enabled_(settings.show_progress), after_(settings.progress_after), total_(total),
      start_(std::chrono::steady_clock::now()) {}

progress_meter::~progress_meter() {
    if (width_ > 0) {
        err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    }
}

void progress_meter::at(std::uint64_t done) {
    if (!enabled_ || done % 1024 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < after_ || (width_ > 0 && now - last_ < std::chrono::milliseconds(200))) {
        return;
    }
    last_ = now;
    const std::string line = "kestrovane-inspect: mapping block " + std::to_string(done) + " of " +
                             std::to_string(total_) + " (" + std::to_string(done * 100 / total_) +
                             "%)";
    err_ << '\r' << line << std::flush;
    width_ = std::max(width_, line.size());
}

} // namespace kestrovane
