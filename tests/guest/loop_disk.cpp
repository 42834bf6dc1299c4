// SPDX-License-Identifier: GPL-2.0-or-later
// Loop devices, sysfs and mounts for the guest's RDB sweep.
#include "loop_disk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovane::guest {

namespace {

// Builds the message from errno as it stands when called, so it has to run right after the failing
// call and before anything else that could change errno.
std::string errno_text() {
    return std::strerror(errno);
}

std::string loop_node(unsigned n) {
    return "/dev/loop" + std::to_string(n);
}

// devtmpfs makes the node once the device exists, which may be a moment later.
int open_node(const std::string& path, int flags) {
    // Tries up to 50 times, 20 ms apart, so for about a second. Only ENOENT is retried; any other
    // failure returns at once with errno left for the caller's message.
    for (int tries = 0; tries < 50; ++tries) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
        ::usleep(20 * 1000);
    }
    return -1;
}

bool read_number(const std::string& path, std::uint64_t& value) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // One byte is kept back so the text stays NUL-terminated for strtoull. A sysfs number such as
    // "2048\n" fits easily, and the newline just ends the parse.
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    // Succeeds when at least one digit was read and the value did not overflow, e.g. "2048\n"
    // gives 2048.
    return errno == 0 && end != text;
}

} // namespace

bool mount_tmpfs(const std::string& where, std::string& error) {
    ::mkdir(where.c_str(), 0700);
    // The mkdir result is ignored, so a folder that already exists is fine; only a failed mount is
    // reported.
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        error = "cannot mount a tmpfs on " + where + ": " + errno_text();
        return false;
    }
    return true;
}

// Takes a free loop number, backs that device with file, turns on partition scanning and returns
// the number. When held is given, a read-only descriptor on the device is left open in *held, and
// the caller must close it.
std::optional<unsigned> attach_loop(const std::string& file, std::string& error, int* held) {
    const int control = open_node("/dev/loop-control", O_RDWR);
    if (control < 0) {
        error = "cannot open /dev/loop-control: " + errno_text();
        return std::nullopt;
    }
    // LOOP_CTL_GET_FREE returns a device number, e.g. 3 for /dev/loop3, and its node may appear
    // only later, which is why open_node is used.
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    if (n < 0) {
        error = "LOOP_CTL_GET_FREE failed: " + errno_text();
        return std::nullopt;
    }
    const int loop = open_node(loop_node(static_cast<unsigned>(n)), O_RDWR);
    const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = loop >= 0 && backing >= 0;
    if (!ok) {
        error = "cannot open " + loop_node(static_cast<unsigned>(n)) + " or " + file + ": " +
                errno_text();
    } else {
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        // With partition scanning on, the kernel makes loopNpM partitions from the file's
        // partition table, and loop_partitions lists them.
        config.info.lo_flags = LO_FLAGS_PARTSCAN;
        ok = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
        if (!ok) {
            error = "LOOP_CONFIGURE failed: " + errno_text();
        }
    }
    // The last close drops the device's page cache, so a later reader sees the file itself.
    if (backing >= 0) {
        ::close(backing);
    }
    // held is opened before the configuring descriptor is closed, so the device never lacks an
    // open descriptor in between.
    if (held != nullptr && ok) {
        *held = open_node(loop_node(static_cast<unsigned>(n)), O_RDONLY);
        ok = *held >= 0;
    }
    if (loop >= 0) {
        ::close(loop);
    }
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<unsigned>(n);
}

bool rescan_loop(unsigned n, std::string& error) {
    // BLKRRPART has the kernel read the loop device's partition table again, after a tool has
    // changed it in the backing file.
    const int loop = open_node(loop_node(n), O_RDONLY);
    if (loop < 0 || ::ioctl(loop, BLKRRPART) != 0) {
        error = "BLKRRPART on " + loop_node(n) + " failed: " + errno_text();
        if (loop >= 0) {
            ::close(loop);
        }
        return false;
    }
    ::close(loop);
    return true;
}

bool detach_loop(unsigned n, std::string& error) {
    // LOOP_CLR_FD detaches the backing file; the /dev/loopN node stays behind.
    const int loop = open_node(loop_node(n), O_RDWR);
    if (loop < 0 || ::ioctl(loop, LOOP_CLR_FD) != 0) {
        error = "LOOP_CLR_FD on " + loop_node(n) + " failed: " + errno_text();
        if (loop >= 0) {
            ::close(loop);
        }
        return false;
    }
    ::close(loop);
    return true;
}

// Reports start and size in the units sysfs uses, 512-byte sectors.
std::optional<std::vector<sysfs_partition>> loop_partitions(unsigned n, std::string& error) {
    const std::string name = "loop" + std::to_string(n);
    const std::string dir_path = "/sys/block/" + name;
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) {
        error = "cannot list " + dir_path + ": " + errno_text();
        return std::nullopt;
    }
    std::vector<sysfs_partition> found;
    bool ok = true;
    while (const dirent* e = ::readdir(dir)) {
        const std::string entry = e->d_name;
        // Keeps only names longer than "loopNp" that start with it: for loop3, "loop3p1" passes,
        // while "loop3" itself, "queue" and "size" are skipped.
        if (entry.size() <= name.size() + 1 || entry.compare(0, name.size() + 1, name + "p") != 0) {
            continue;
        }
        const std::string base = dir_path + "/" + entry + "/";
        std::uint64_t number = 0, start = 0, size = 0;
        // An unreadable entry fails the whole listing rather than being left out.
        if (!read_number(base + "partition", number) || !read_number(base + "start", start) ||
            !read_number(base + "size", size)) {
            error = "cannot read " + base;
            ok = false;
            break;
        }
        found.push_back({static_cast<unsigned>(number), start, size});
    }
    ::closedir(dir);
    if (!ok) {
        return std::nullopt;
    }
    // readdir order is arbitrary, so the list is sorted by partition number. An empty vector means
    // the kernel found no partitions.
    std::sort(found.begin(), found.end(), [](const sysfs_partition& a, const sysfs_partition& b) {
        return a.number < b.number;
    });
    return found;
}

bool bind_loop_over(unsigned n, const std::string& node, std::string& error) {
    // Opens of node then reach the loop device until unbind unmounts the bind.
    if (::mount(loop_node(n).c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error = "cannot bind " + loop_node(n) + " over " + node + ": " + errno_text();
        return false;
    }
    return true;
}

bool unbind(const std::string& node, std::string& error) {
    if (::umount2(node.c_str(), 0) != 0) {
        error = "cannot unmount " + node + ": " + errno_text();
        return false;
    }
    return true;
}

// Returns the data extents between from and to as [start, end) byte pairs, with holes skipped.
// Example: data at 0..4096 and 1048576..1052672, asked for 0..2 MiB, gives (0,4096) and
// (1048576,1052672).
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>>
data_runs(int fd, std::uint64_t from, std::uint64_t to, std::string& error) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::uint64_t at = from;
    while (at < to) {
        const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            // ENXIO means no data lies at or after at.
            if (errno == ENXIO) {
                break; // nothing but a hole up to the end of the file
            }
            error = std::string("SEEK_DATA failed: ") + errno_text();
            return std::nullopt;
        }
        const auto data_at = static_cast<std::uint64_t>(data);
        if (data_at >= to) {
            break;
        }
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) {
            error = std::string("SEEK_HOLE failed: ") + errno_text();
            return std::nullopt;
        }
        // A run that goes past to is cut at to, which also ends the loop.
        const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), to);
        runs.emplace_back(data_at, end);
        at = end;
    }
    return runs;
}

} // namespace kestrovane::guest
