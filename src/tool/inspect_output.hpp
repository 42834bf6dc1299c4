// SPDX-License-Identifier: GPL-2.0-or-later
// The inspector's output plumbing: its findings watched for a write that fails, getopt_long's
// complaints caught, and no text for a stream that lies on the device.
#pragma once

#include "disk/output_streams.hpp"

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace kestrovane {

inline constexpr const char* INSPECT_PREFIX = "kestrovane-inspect: ";

// getopt_long() prints its complaint about a word on stderr, which in glibc is a variable that
// may be set like any other. While the options are parsed it points at memory, so that the
// complaint can go to the run's own error stream with the rest of its messages.
class caught_stderr {
public:
    caught_stderr();
    ~caught_stderr();
    caught_stderr(const caught_stderr&) = delete;
    caught_stderr& operator=(const caught_stderr&) = delete;

    // What was printed, without the program's name before it or the end of the line.
    std::string complaint();

private:
    FILE* saved_;
    char* text_ = nullptr;
    std::size_t size_ = 0;
    FILE* memory_;
};

// Passes the findings on to the output's own buffer, and keeps the reason of the first write
// that failed: the run stops writing then, and goes on to its end before it reports it.
class watched_output : public std::streambuf {
public:
    explicit watched_output(std::streambuf* to) : to_(to) {}

    // Flushes what is left, and closes `output_fd` (the descriptor behind the output, or -1):
    // closing is where some file systems report a failed write. The reason (an errno value) of
    // the first write that failed, or 0 when all arrived.
    int finish(int output_fd);

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int_type overflow(int_type c) override;
    int sync() override;

private:
    void note();

    std::streambuf* to_;
    int error_ = 0;
};

// Text for a stream on the device would land on its blocks: such a stream gets none
// (divert_streams_on), and the other says so unless it is on the device as well. False when
// the run must end there.
bool streams_off_device(const streams_on_device& on, const char* device_path, std::ostream& out,
                        std::ostream& err);

// Before the device is open, any text (a usage error, the help, a device that cannot be
// opened) is held to every device the command line names (`operands`), or /dev/sda when it
// names none.
bool streams_off_named(const std::vector<const char*>& operands, stream_descriptors fds,
                       std::ostream& out, std::ostream& err);

} // namespace kestrovane
