// SPDX-License-Identifier: GPL-2.0-or-later
// The rule both tools keep for their standard output and error: text for a stream that lies
// on the device they work on would land on its blocks, so such a stream is never written.
#pragma once

#include "disk/same_storage.hpp"

namespace kestrovane {

// The descriptors behind a run's output streams, when they are real ones.
struct stream_descriptors {
    int out = -1;
    int err = -1;
};

// Which of the streams lie on the device.
struct streams_on_device {
    bool out = false;
    bool err = false;
    bool any() const { return out || err; }
};

// Whether each stream shares storage with the device (same_storage: the same file or block
// device, a partition of it, a loop device over its file, its node or a partition of it,
// stacked to any depth, a device-mapper or md device over it, or the file behind a device
// that is a loop device). Each stream that does is pointed at /dev/null, so that nothing a
// caller or the C library may still flush to it reaches the disk; should that fail, the
// caller leaves it unused all the same.
streams_on_device divert_streams_on(const storage_identity& device, stream_descriptors fds);

// The same, asked of the device at `path` before a run has opened it: the path is opened only
// to ask, and nothing is found when it cannot be. A disk image file or a block device is
// opened for reading without waiting; anything else only as a name (O_PATH), so that no
// FIFO waits and no device driver sees an open.
streams_on_device divert_streams_on(const char* path, stream_descriptors fds);

} // namespace kestrovane
