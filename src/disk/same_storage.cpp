// SPDX-License-Identifier: GPL-2.0-or-later
// Telling what an open descriptor reaches, asking the loop driver for what lies behind a loop
// device.
#include "disk/same_storage.hpp"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace kestrovane {

storage_identity identify_storage(int fd) {
    storage_identity identity;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return identity;
    }
    if (!S_ISBLK(status.st_mode)) {
        identity.file = file_key{status.st_dev, status.st_ino};
        return identity;
    }
    identity.block_device = status.st_rdev;
    // Any block device may be asked; only a bound loop device answers. The driver encodes the
    // backing file's device number as stat() does, so the two compare directly (losetup does
    // the same).
    struct loop_info64 loop {};
    if (::ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        identity.file = file_key{loop.lo_device, loop.lo_inode};
    }
    return identity;
}

bool same_storage(const storage_identity& a, const storage_identity& b) {
    return (a.block_device && a.block_device == b.block_device) || (a.file && a.file == b.file);
}

} // namespace kestrovane
