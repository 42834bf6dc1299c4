// SPDX-License-Identifier: GPL-2.0-or-later
// How far a long map has got: a line on the error stream, rewritten in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>

namespace kestrovane {

struct inspect_settings {
    // Whether a long map shows how far it has got on the error stream; main() asks for it
    // when standard error is a terminal.
    bool show_progress = false;
    // How long the map runs before its progress first shows.
    std::chrono::milliseconds progress_after{1000};
};

// Shows, when the settings ask for it, once the map has run for a while, and is wiped again at the
// end so that nothing of it stays on the terminal.
class progress_meter {
public:
    progress_meter(std::ostream& err, const inspect_settings& settings, std::uint64_t total);
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;
    ~progress_meter();

    // Called for each block; looks at the clock only now and then.
    void at(std::uint64_t done);

private:
    std::ostream& err_;
    bool enabled_;
    std::chrono::milliseconds after_;
    std::uint64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_{};
    std::size_t width_ = 0;
};

} // namespace kestrovane
