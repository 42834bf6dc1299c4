// SPDX-License-Identifier: GPL-2.0-or-later
// Which standard streams lie on the device, and pointing those at /dev/null.
#include "disk/output_streams.hpp"

#include "disk/device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovane {

namespace {

// Points fd at /dev/null; false when it cannot.
bool point_at_null(int fd) {
    const unique_fd null = open_file("/dev/null", O_WRONLY);
    // dup2 returns fd only when it succeeds; when /dev/null cannot be opened, the descriptor is
    // negative and dup2 is never tried.
    return null.get() >= 0 && ::dup2(null.get(), fd) == fd;
}

} // namespace

streams_on_device divert_streams_on(const storage_identity& device, stream_descriptors fds) {
    streams_on_device on;
    // A negative descriptor stands for no real stream, so it is never identified and stays marked
    // as off the device.
    on.out = fds.out >= 0 && same_storage(identify_storage(fds.out), device);
    on.err = fds.err >= 0 && same_storage(identify_storage(fds.err), device);
    if (on.out) {
        static_cast<void>(point_at_null(fds.out));
    }
    if (on.err) {
        static_cast<void>(point_at_null(fds.err));
    }
    return on;
}

streams_on_device divert_streams_on(const char* path, stream_descriptors fds) {
    struct stat status {};
    // A path that cannot be stat'ed yields the default result, with neither stream marked or
    // diverted.
    if (::stat(path, &status) != 0) {
        return {};
    }
    const bool disk = S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
    const unique_fd probe = open_file(path, disk ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH);
    if (probe.get() < 0) {
        return {};
    }
    // The identity comes from the opened descriptor, so the streams are matched by the same rules
    // as the first overload.
    return divert_streams_on(identify_storage(probe.get()), fds);
}

} // namespace kestrovane
