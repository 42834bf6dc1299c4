// SPDX-License-Identifier: GPL-2.0-or-later
// The inspector's output plumbing: the watched findings, the caught complaints of getopt_long
// and the streams held off the device.
#include "tool/inspect_output.hpp"

#include "inspect/words.hpp"
#include "tool/installer.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace kestrovane {

// When open_memstream fails, stderr is left as it was and complaint() gives a general wording.
caught_stderr::caught_stderr() : saved_(stderr), memory_(::open_memstream(&text_, &size_)) {
    if (memory_ != nullptr) {
        stderr = memory_;
    }
}

// stderr is pointed back before the memory stream closes, so nothing writes to a closed FILE.
// text_ is freed only after fclose, which may still update it.
caught_stderr::~caught_stderr() {
    stderr = saved_;
    if (memory_ != nullptr) {
        std::fclose(memory_);
    }
    std::free(text_);
}

std::string caught_stderr::complaint() {
    // The flush sets text_ and size_ to what has been written so far.
    if (memory_ == nullptr || std::fflush(memory_) != 0) {
        return "invalid option";
    }
    std::string_view text(text_, size_);
    if (text.starts_with(INSPECT_PREFIX)) {
        text.remove_prefix(std::string_view(INSPECT_PREFIX).size());
    }
    while (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

int watched_output::finish(int output_fd) {
    static_cast<void>(sync());
    // An EBADF from close is not counted as a failed write.
    if (error_ == 0 && output_fd >= 0 && ::close(output_fd) != 0 && errno != EBADF) {
        error_ = errno;
    }
    return error_;
}

std::streamsize watched_output::xsputn(const char* text, std::streamsize count) {
    // errno is cleared so that note() can tell whether the failure set a reason; when it set none,
    // EIO stands in.
    errno = 0;
    const std::streamsize done = to_ == nullptr ? 0 : to_->sputn(text, count);
    if (done != count) {
        note();
    }
    return done;
}

watched_output::int_type watched_output::overflow(int_type c) {
    // An EOF means there is nothing to write, and that counts as success.
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char one = traits_type::to_char_type(c);
    return xsputn(&one, 1) == 1 ? c : traits_type::eof();
}

int watched_output::sync() {
    errno = 0;
    if (to_ == nullptr || to_->pubsync() != 0) {
        note();
        return -1;
    }
    return 0;
}

void watched_output::note() {
    // Only the first failure is kept; later ones are usually caused by it.
    if (error_ == 0) {
        error_ = errno != 0 ? errno : EIO;
    }
}

bool streams_off_device(const streams_on_device& on, const char* device_path, std::ostream& out,
                        std::ostream& err) {
    if (!on.any()) {
        return true;
    }
    // When only one stream lies on the device, the other one reports it. When both do, nothing is
    // printed.
    if (on.out != on.err) {
        (on.out ? err : out) << INSPECT_PREFIX << "cannot print to " << printable(device_path)
                             << ": standard " << (on.out ? "output" : "error") << " is on it\n"
                             << std::flush;
    }
    return false;
}

bool streams_off_named(const std::vector<const char*>& operands, stream_descriptors fds,
                       std::ostream& out, std::ostream& err) {
    std::vector<const char*> named = operands;
    if (named.empty()) {
        named.push_back(DEVICE_PATH);
    }
    for (const char* path : named) {
        if (!streams_off_device(divert_streams_on(path, fds), path, out, err)) {
            return false;
        }
    }
    return true;
}

} // namespace kestrovane
