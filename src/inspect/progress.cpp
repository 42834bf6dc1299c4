// SPDX-License-Identifier: GPL-2.0-or-later
// The map's progress line on the error stream, and the watch on its output.
#include "inspect/progress.hpp"

#include <algorithm>
#include <poll.h>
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

namespace kestrovane {

bool output_watch::reader_gone(std::uint64_t done) const {
    if (fd_ < 0 || done % EVERY != 0) {
        return false;
    }
    // A pipe whose reader has closed it polls as an error, a socket as hung up; a file or a
    // terminal as neither.
    pollfd watched{fd_, 0, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

} // namespace kestrovane
