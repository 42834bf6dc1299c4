// SPDX-License-Identifier: GPL-2.0-or-later
// How far a long map has got: a line on the error stream, rewritten in place; and whether
// anyone still reads its output.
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
    // The descriptor the findings go out on, when it is a real one: output is buffered, so a
    // pipe whose reader has gone would show it only at the next write, which a long run of one
    // kind of block puts off until the whole device is read. It is closed at the end of the
    // run, where some file systems report a failed write.
    int output_fd = -1;
    // The descriptor of the error stream, when it is a real one: neither stream may lie on the
    // device.
    int error_fd = -1;
};

// Whether the reader of the output has gone (a pipe or socket closed at its other end), asked
// of the descriptor now and then without writing to it.
class output_watch {
public:
    // How many blocks or rows go by between two looks, and between two flushes of the map.
    static constexpr std::uint64_t EVERY = 1000;

    explicit output_watch(const inspect_settings& settings) : fd_(settings.output_fd) {}

    // Called for each block or row; looks only now and then.
    bool reader_gone(std::uint64_t done) const;

private:
    int fd_;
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
