// SPDX-License-Identifier: GPL-2.0-or-later
// Telling what an open descriptor lies on: the loop driver says what backs a loop device, and
// sysfs what a partition, a device-mapper or an md device lies on.
#include "disk/same_storage.hpp"

#include "disk/device.hpp"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kestrovane {

namespace {

// Far deeper than any stack the kernel lets one build; a bound all the same.
constexpr int MAX_DEPTH = 32;

std::string sysfs_of(dev_t number) {
    return "/sys/dev/block/" + std::to_string(major(number)) + ":" +
           std::to_string(minor(number));
}

// The first line of a sysfs attribute; empty when there is none.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A device number as sysfs writes it, "MAJOR:MINOR".
bool parse_number(const std::string& text, dev_t& number) {
    unsigned int major_part = 0;
    unsigned int minor_part = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%u:%u%c", &major_part, &minor_part, &end) != 2) {
        return false;
    }
    number = makedev(major_part, minor_part);
    return true;
}

class storage_walk {
public:
    storage_identity found;

    void add_file(file_key key) {
        if (std::find(found.files.begin(), found.files.end(), key) == found.files.end()) {
            found.files.push_back(key);
        }
    }

    // Block device `number`, and everything under it; `fd` is open on it, or -1.
    void block_device(dev_t number, int fd, int depth) {
        if (depth > MAX_DEPTH || std::find(found.block_devices.begin(), found.block_devices.end(),
                                           number) != found.block_devices.end()) {
            return;
        }
        found.block_devices.push_back(number);
        const std::string sysfs = sysfs_of(number);
        // A partition lies on its disk, the device one level up in sysfs.
        if (struct stat partition {}; ::stat((sysfs + "/partition").c_str(), &partition) == 0) {
            if (dev_t disk = 0; parse_number(first_line(sysfs + "/../dev"), disk)) {
                block_device(disk, -1, depth + 1);
            }
        }
        // Device-mapper and md devices (and others that stack) list what they lie on.
        const std::string slaves = sysfs + "/slaves";
        if (const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(slaves.c_str()), ::closedir);
            dir) {
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string name = entry->d_name;
                if (dev_t slave = 0;
                    name != "." && name != ".." &&
                    parse_number(first_line(slaves + "/" + name + "/dev"), slave)) {
                    block_device(slave, -1, depth + 1);
                }
            }
        }
        loop_backing(number, fd, sysfs, depth);
    }

private:
    // What backs a loop device: asked of the driver through a descriptor on it, or, where
    // none can be had, read from sysfs.
    void loop_backing(dev_t number, int fd, const std::string& sysfs, int depth) {
        const std::string backing_path = first_line(sysfs + "/loop/backing_file");
        if (backing_path.empty()) {
            return; // not a loop device, or one that is not bound
        }
        unique_fd opened;
        if (fd < 0) {
            // Its node in /dev, when that is this device.
            const std::string uevent_name = device_name(sysfs);
            if (!uevent_name.empty()) {
                opened = open_file(("/dev/" + uevent_name).c_str(), O_RDONLY | O_NONBLOCK);
                struct stat node {};
                if (opened.get() >= 0 &&
                    (::fstat(opened.get(), &node) != 0 || !S_ISBLK(node.st_mode) ||
                     node.st_rdev != number)) {
                    opened.close();
                }
                fd = opened.get();
            }
        }
        struct loop_info64 loop {};
        if (fd >= 0 && ::ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
            // The driver encodes numbers as stat() does, so they compare directly (losetup
            // does the same).
            if (loop.lo_rdevice != 0) {
                block_device(static_cast<dev_t>(loop.lo_rdevice), -1, depth + 1);
            } else {
                add_file(file_key{loop.lo_device, loop.lo_inode});
            }
            return;
        }
        // The path the loop was set up with, as sysfs gives it.
        struct stat backing {};
        if (::stat(backing_path.c_str(), &backing) != 0) {
            return;
        }
        if (S_ISBLK(backing.st_mode)) {
            block_device(backing.st_rdev, -1, depth + 1);
        } else {
            add_file(file_key{backing.st_dev, backing.st_ino});
        }
    }

    static std::string device_name(const std::string& sysfs) {
        std::ifstream in(sysfs + "/uevent");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("DEVNAME=")) {
                return line.substr(8);
            }
        }
        return {};
    }
};

} // namespace

storage_identity identify_storage(int fd) {
    storage_walk walk;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return walk.found;
    }
    if (S_ISBLK(status.st_mode)) {
        walk.block_device(status.st_rdev, fd, 0);
    } else {
        walk.add_file(file_key{status.st_dev, status.st_ino});
    }
    return walk.found;
}

bool same_storage(const storage_identity& a, const storage_identity& b) {
    const auto shared = [](const auto& one, const auto& other) {
        return std::any_of(one.begin(), one.end(), [&](const auto& item) {
            return std::find(other.begin(), other.end(), item) != other.end();
        });
    };
    return shared(a.block_devices, b.block_devices) || shared(a.files, b.files);
}

} // namespace kestrovane
