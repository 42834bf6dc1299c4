// SPDX-License-Identifier: GPL-2.0-or-later
// Telling what an open descriptor lies on: the loop driver says what backs a loop device, and
// sysfs what a partition, a device-mapper or an md device lies on. Nothing here takes memory
// from the heap: it runs before the installer has its reserve.
#include "disk/same_storage.hpp"

#include "disk/device.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kestrovane {

void storage_identity::add(dev_t block_device) {
    const auto known = block_devices();
    if (device_count_ < LIMIT &&
        std::find(known.begin(), known.end(), block_device) == known.end()) {
        devices_[device_count_++] = block_device;
    }
}

void storage_identity::add(file_key file) {
    const auto known = files();
    if (file_count_ < LIMIT && std::find(known.begin(), known.end(), file) == known.end()) {
        files_[file_count_++] = file;
    }
}

namespace {

// A path under /sys/dev/block/MAJOR:MINOR/ of device `number`; false when it does not fit.
bool sysfs_path(char (&path)[PATH_MAX], dev_t number, const char* below) {
    const int length = std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(number),
                                     minor(number), below);
    return length > 0 && static_cast<std::size_t>(length) < sizeof path;
}

// The first line of a sysfs attribute into `text`; false when there is none.
bool first_line(const char* path, char (&text)[PATH_MAX]) {
    const unique_fd fd = open_file(path, O_RDONLY);
    if (fd.get() < 0) {
        return false;
    }
    const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0) {
        return false;
    }
    text[got] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
    return text[0] != '\0';
}

// A device number as sysfs writes it, "MAJOR:MINOR", read from attribute `path`.
bool number_at(const char* path, dev_t& number) {
    char text[PATH_MAX];
    unsigned int major_part = 0;
    unsigned int minor_part = 0;
    char rest = 0;
    if (!first_line(path, text) ||
        std::sscanf(text, "%u:%u%c", &major_part, &minor_part, &rest) != 2) {
        return false;
    }
    number = makedev(major_part, minor_part);
    return true;
}

// A partition lies on its disk, the device one level up in sysfs.
void add_disk_of_partition(storage_identity& found, dev_t number) {
    char path[PATH_MAX];
    struct stat partition {};
    dev_t disk = 0;
    if (sysfs_path(path, number, "partition") && ::stat(path, &partition) == 0 &&
        sysfs_path(path, number, "../dev") && number_at(path, disk)) {
        found.add(disk);
    }
}

// Device-mapper and md devices (and others that stack) list what they lie on in slaves/.
void add_slaves(storage_identity& found, dev_t number) {
    char path[PATH_MAX];
    if (!sysfs_path(path, number, "slaves")) {
        return;
    }
    const unique_fd dir = open_file(path, O_RDONLY | O_DIRECTORY);
    if (dir.get() < 0) {
        return;
    }
    // The entries as the kernel gives them (linux_dirent64), without opendir's heap.
    alignas(8) char entries[4096];
    for (long got; (got = ::syscall(SYS_getdents64, dir.get(), entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            const char* entry = entries + at;
            unsigned short length = 0;
            std::memcpy(&length, entry + 16, sizeof length); // d_reclen, after d_ino and d_off
            const char* name = entry + 19;                   // d_name, after d_type
            if (length == 0) {
                return;
            }
            at += length;
            char below[PATH_MAX];
            dev_t slave = 0;
            const int fits = std::snprintf(below, sizeof below, "slaves/%s/dev", name);
            if (name[0] != '.' && fits > 0 && static_cast<std::size_t>(fits) < sizeof below &&
                sysfs_path(path, number, below) && number_at(path, slave)) {
                found.add(slave);
            }
        }
    }
}

// The node in /dev of device `number`, opened, when it is that device; -1 otherwise.
unique_fd open_node(dev_t number) {
    char path[PATH_MAX];
    char text[PATH_MAX];
    if (!sysfs_path(path, number, "uevent")) {
        return unique_fd{};
    }
    const unique_fd fd = open_file(path, O_RDONLY);
    const ssize_t got = fd.get() < 0 ? -1 : ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0) {
        return unique_fd{};
    }
    text[got] = '\0';
    const char* name = std::strstr(text, "DEVNAME=");
    if (name == nullptr) {
        return unique_fd{};
    }
    name += 8;
    const int length = std::snprintf(path, sizeof path, "/dev/%.*s",
                                     static_cast<int>(std::strcspn(name, "\n")), name);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        return unique_fd{};
    }
    unique_fd node = open_file(path, O_RDONLY | O_NONBLOCK);
    struct stat status {};
    if (node.get() >= 0 && (::fstat(node.get(), &status) != 0 || !S_ISBLK(status.st_mode) ||
                            status.st_rdev != number)) {
        node.close();
    }
    return node;
}

// What backs a loop device: asked of the driver through a descriptor on it (`fd`, or its
// node in /dev), or, where none can be had, the path sysfs gives.
void add_loop_backing(storage_identity& found, dev_t number, int fd) {
    char path[PATH_MAX];
    char backing_path[PATH_MAX];
    if (!sysfs_path(path, number, "loop/backing_file") || !first_line(path, backing_path)) {
        return; // not a loop device, or one that is not bound
    }
    unique_fd node;
    if (fd < 0) {
        node = open_node(number);
        fd = node.get();
    }
    struct loop_info64 loop {};
    if (fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        // The driver encodes numbers as stat() does, so they compare directly (losetup does
        // the same).
        if (loop.lo_rdevice != 0) {
            found.add(static_cast<dev_t>(loop.lo_rdevice));
        } else {
            found.add(file_key{loop.lo_device, loop.lo_inode});
        }
        return;
    }
    struct stat backing {};
    if (::stat(backing_path, &backing) != 0) {
        return;
    }
    if (S_ISBLK(backing.st_mode)) {
        found.add(backing.st_rdev);
    } else {
        found.add(file_key{backing.st_dev, backing.st_ino});
    }
}

} // namespace

storage_identity identify_storage(int fd) {
    storage_identity found;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return found;
    }
    if (!S_ISBLK(status.st_mode)) {
        found.add(file_key{status.st_dev, status.st_ino});
        return found;
    }
    found.add(status.st_rdev);
    // Each device found adds those it lies on behind it, each once, until none is left.
    for (std::size_t i = 0; i < found.block_devices().size(); ++i) {
        const dev_t number = found.block_devices()[i];
        add_disk_of_partition(found, number);
        add_slaves(found, number);
        add_loop_backing(found, number, i == 0 ? fd : -1);
    }
    return found;
}

bool same_storage(const storage_identity& a, const storage_identity& b) {
    const auto shared = [](const auto& one, const auto& other) {
        return std::any_of(one.begin(), one.end(), [&](const auto& item) {
            return std::find(other.begin(), other.end(), item) != other.end();
        });
    };
    return shared(a.block_devices(), b.block_devices()) || shared(a.files(), b.files());
}

} // namespace kestrovane
