// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-guest-blocks: a step guest-run can start between the tools' steps, which sets up
// in the guest what no PowerPC dmsetup, mdadm or mount is there for. It talks to the kernel
// directly (linux/dm-ioctl.h, linux/raid/md_u.h, loop devices, mount), and the devices and
// mounts it makes stay for the steps after it, as the guest has one mount namespace.
//
//   dm NAME DEVICE [BAD-SECTOR]  a device-mapper device NAME, linear over the whole of DEVICE,
//                                with the error target over sector BAD-SECTOR when given, and
//                                its node /dev/mapper/NAME; prints its own node (/dev/dm-N)
//   dm-remove NAME               removes it
//   md DEVICE                    /dev/md0, a linear md array of the one member DEVICE, with no
//                                superblock (nothing is written to the member); prints /dev/md0
//   md-stop                      stops /dev/md0
//   loop FILE                    FILE attached to a loop device; prints its node
//   bind DEVICE                  DEVICE bound over /dev/sda, where the tools open it
//   unbind                       /dev/sda is the disk again
//   mount-vfat FILE DIR          FILE (a FAT image) mounted as vfat on DIR, through a loop device
//   umount DIR                   unmounts DIR
//   list DIR                     "NAME SIZE" of each entry of DIR, in name order
//   cat FILE                     FILE's bytes on stdout
//   save-cuts COUNT FILE         in FILE's directory, which it makes and removes again, runs
//                                kestrovane-inspect --save FILE once whole, then COUNT times
//                                ended by SIGINT, SIGTERM, SIGHUP and SIGPIPE in turn at
//                                instants from its start to past its end; after each, the
//                                directory must hold the whole image or nothing. Prints totals.
// Errors go to stderr with status 1.
#include "loop_disk.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <linux/major.h> // MD_MAJOR, which md_u.h's ioctl numbers use
#include <linux/raid/md_p.h>
#include <linux/raid/md_u.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kestrovane::guest::attach_loop;

constexpr const char* SDA = "/dev/sda";
constexpr const char* INSPECT = "/usr/sbin/kestrovane-inspect";

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "kestrovane-guest-blocks: %s\n", message.c_str());
    std::exit(1);
}

std::string errno_text() {
    return std::strerror(errno);
}

std::uint64_t number_of(const std::string& word) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
    if (word.empty() || errno != 0 || *end != '\0') {
        fail("not a number: " + word);
    }
    return value;
}

// The device number and size in sectors of a block device node.
std::pair<dev_t, std::uint64_t> block_device(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    std::uint64_t bytes = 0;
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISBLK(status.st_mode) ||
        ::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        fail("not a block device: " + path + ": " + errno_text());
    }
    ::close(fd);
    return {status.st_rdev, bytes / 512};
}

// devtmpfs makes a node once its device exists, which may be a moment later.
void wait_for_node(const std::string& path) {
    for (int tries = 0; tries < 100; ++tries) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail("no node " + path);
}

// ---- device-mapper

struct dm_target {
    std::uint64_t start;
    std::uint64_t length;
    std::string type;
    std::string parameters;
};

// One dm ioctl with a header for NAME and, after it, `data`; gives the header the kernel
// returned.
dm_ioctl dm_call(unsigned long request, const std::string& name, std::uint32_t targets,
                 const std::vector<char>& data) {
    const int control = ::open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        fail("cannot open /dev/mapper/control: " + errno_text());
    }
    std::vector<char> buffer(sizeof(dm_ioctl) + data.size() + 16 * 1024, 0);
    dm_ioctl header{};
    header.version[0] = DM_VERSION_MAJOR;
    header.version[1] = 0;
    header.version[2] = 0;
    header.data_size = static_cast<std::uint32_t>(buffer.size());
    header.data_start = sizeof(dm_ioctl);
    header.target_count = targets;
    std::snprintf(header.name, sizeof header.name, "%s", name.c_str());
    std::memcpy(buffer.data(), &header, sizeof header);
    std::copy(data.begin(), data.end(), buffer.begin() + sizeof(dm_ioctl));
    if (::ioctl(control, request, buffer.data()) != 0) {
        fail("device-mapper ioctl for " + name + " failed: " + errno_text());
    }
    ::close(control);
    std::memcpy(&header, buffer.data(), sizeof header);
    return header;
}

void make_dm(const std::string& name, const std::vector<dm_target>& table) {
    const dm_ioctl created = dm_call(DM_DEV_CREATE, name, 0, {});
    std::vector<char> specs;
    for (const dm_target& t : table) {
        // Each spec is followed by its parameters, NUL-ended, up to an 8-byte boundary; `next`
        // is the distance to the next spec.
        const std::size_t length = (sizeof(dm_target_spec) + t.parameters.size() + 1 + 7) / 8 * 8;
        dm_target_spec spec{};
        spec.sector_start = t.start;
        spec.length = t.length;
        spec.next = static_cast<std::uint32_t>(length);
        std::snprintf(spec.target_type, sizeof spec.target_type, "%s", t.type.c_str());
        const std::size_t at = specs.size();
        specs.resize(at + length, 0);
        std::memcpy(specs.data() + at, &spec, sizeof spec);
        std::memcpy(specs.data() + at + sizeof spec, t.parameters.c_str(), t.parameters.size());
    }
    dm_call(DM_TABLE_LOAD, name, static_cast<std::uint32_t>(table.size()), specs);
    dm_call(DM_DEV_SUSPEND, name, 0, {}); // without DM_SUSPEND_FLAG: resumes, the table live
    const auto number = static_cast<dev_t>(created.dev);
    const std::string node = "/dev/dm-" + std::to_string(minor(number));
    wait_for_node(node);
    // The name dmsetup gives it where no udev runs.
    const std::string named = "/dev/mapper/" + name;
    if (::mknod(named.c_str(), S_IFBLK | 0600, number) != 0) {
        fail("cannot make " + named + ": " + errno_text());
    }
    std::printf("%s\n", node.c_str());
}

void remove_dm(const std::string& name) {
    dm_call(DM_DEV_REMOVE, name, 0, {});
    static_cast<void>(::unlink(("/dev/mapper/" + name).c_str()));
}

void dm_over(const std::string& name, const std::string& device, const std::string* bad) {
    const auto [number, sectors] = block_device(device);
    const std::string under = std::to_string(major(number)) + ":" + std::to_string(minor(number));
    std::vector<dm_target> table;
    if (bad == nullptr) {
        table.push_back({0, sectors, "linear", under + " 0"});
    } else {
        const std::uint64_t sector = number_of(*bad);
        if (sector >= sectors) {
            fail("sector " + *bad + " lies past the end of " + device);
        }
        if (sector > 0) {
            table.push_back({0, sector, "linear", under + " 0"});
        }
        table.push_back({sector, 1, "error", ""});
        if (sector + 1 < sectors) {
            table.push_back({sector + 1, sectors - sector - 1, "linear",
                             under + " " + std::to_string(sector + 1)});
        }
    }
    make_dm(name, table);
}

// ---- md

int open_md0() {
    // Asking for md0 makes it, with its node; it exists already after an earlier step.
    if (::access("/dev/md0", F_OK) != 0) {
        const int fd = ::open("/sys/module/md_mod/parameters/new_array", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "md0", 3) != 3) {
            fail("cannot make md0: " + errno_text());
        }
        ::close(fd);
        wait_for_node("/dev/md0");
    }
    const int md = ::open("/dev/md0", O_RDWR | O_CLOEXEC);
    if (md < 0) {
        fail("cannot open /dev/md0: " + errno_text());
    }
    return md;
}

void make_md(const std::string& member) {
    const dev_t number = block_device(member).first;
    const int md = open_md0();
    mdu_array_info_t array{};
    array.level = LEVEL_LINEAR;
    array.raid_disks = 1;
    array.nr_disks = 1;
    array.not_persistent = 1; // no superblock on the member: not a byte of it is written
    array.state = 1 << MD_SB_CLEAN;
    if (::ioctl(md, SET_ARRAY_INFO, &array) != 0) {
        fail("SET_ARRAY_INFO failed: " + errno_text());
    }
    mdu_disk_info_t disk{};
    disk.number = 0;
    disk.raid_disk = 0;
    disk.major = static_cast<int>(major(number));
    disk.minor = static_cast<int>(minor(number));
    disk.state = (1 << MD_DISK_SYNC) | (1 << MD_DISK_ACTIVE);
    if (::ioctl(md, ADD_NEW_DISK, &disk) != 0) {
        fail("ADD_NEW_DISK of " + member + " failed: " + errno_text());
    }
    mdu_param_t parameters{};
    if (::ioctl(md, RUN_ARRAY, &parameters) != 0) {
        fail("RUN_ARRAY failed: " + errno_text());
    }
    ::close(md);
    std::printf("/dev/md0\n");
}

void stop_md() {
    const int md = open_md0();
    if (::ioctl(md, STOP_ARRAY, 0) != 0) {
        fail("STOP_ARRAY failed: " + errno_text());
    }
    ::close(md);
}

// ---- files

std::vector<std::string> names_in(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        fail("cannot list " + directory + ": " + errno_text());
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool read_whole(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bytes.clear();
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            ::close(fd);
            return false;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs the inspector's --save FILE with default signal actions, ending it with `signal`
// after `delay` (0: lets it finish); gives its wait status.
int run_save(const std::string& file, int signal, std::chrono::microseconds delay) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork failed: " + errno_text());
    }
    if (pid == 0) {
        for (int n = 1; n < NSIG; ++n) {
            ::signal(n, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const char* argv[] = {INSPECT, "--save", file.c_str(), nullptr};
        ::execv(INSPECT, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    if (signal != 0) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, signal);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid failed: " + errno_text());
        }
    }
    return status;
}

void save_cuts(std::uint64_t count, const std::string& file) {
    const std::string directory = directory_of(file);
    const std::string name = base_name(file);
    if (::mkdir(directory.c_str(), 0755) != 0) {
        fail("cannot make " + directory + ": " + errno_text());
    }
    const auto started = std::chrono::steady_clock::now();
    const int first = run_save(file, 0, {});
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    std::string whole;
    if (!WIFEXITED(first) || WEXITSTATUS(first) != 0 || !read_whole(file, whole)) {
        fail("the uncut save failed");
    }
    if (::unlink(file.c_str()) != 0) {
        fail("cannot remove " + file + ": " + errno_text());
    }
    const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    std::map<std::string, std::uint64_t> totals{
        {"instants", count},         {"whole-file", 0},  {"no-file", 0},
        {"partial-file", 0},         {"left-behind", 0}, {"ended-0", 0},
        {"ended-0-without-file", 0}, {"ended-2", 0},     {"ended-2-with-file", 0},
        {"ended-by-signal", 0},      {"other-end", 0}};
    for (std::uint64_t i = 0; i < count; ++i) {
        const int signal = SIGNALS[i % std::size(SIGNALS)];
        const auto delay = whole_run * 5 * static_cast<long>(i) /
                           (4 * static_cast<long>(std::max<std::uint64_t>(count - 1, 1)));
        const int status = run_save(file, signal, delay);
        bool named = false;
        for (const std::string& entry : names_in(directory)) {
            if (entry == name) {
                named = true;
                std::string bytes;
                ++totals[read_whole(file, bytes) && bytes == whole ? "whole-file" : "partial-file"];
                if (bytes != whole) {
                    std::fprintf(stderr, "signal %d after %lld us: %zu bytes of %zu\n", signal,
                                 static_cast<long long>(delay.count()), bytes.size(), whole.size());
                }
            } else {
                ++totals["left-behind"];
                std::fprintf(stderr, "signal %d after %lld us left %s\n", signal,
                             static_cast<long long>(delay.count()), entry.c_str());
            }
            ::unlink((directory + "/" + entry).c_str());
        }
        totals["no-file"] += named ? 0 : 1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ++totals["ended-0"];
            totals["ended-0-without-file"] += named ? 0 : 1;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 2 && signal == SIGPIPE) {
            // The inspector ignores SIGPIPE: held during the save, it ends it with status 2.
            ++totals["ended-2"];
            totals["ended-2-with-file"] += named ? 1 : 0;
        } else if (WIFSIGNALED(status) && WTERMSIG(status) == signal) {
            ++totals["ended-by-signal"];
        } else {
            ++totals["other-end"];
        }
    }
    if (::rmdir(directory.c_str()) != 0) {
        fail("cannot remove " + directory + ": " + errno_text());
    }
    std::printf("whole-run-us %lld\n", static_cast<long long>(whole_run.count()));
    for (const auto& [what, value] : totals) {
        std::printf("%s %llu\n", what.c_str(), static_cast<unsigned long long>(value));
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto wants = [&](const char* command, std::size_t least, std::size_t most) {
        return !args.empty() && args[0] == command && args.size() - 1 >= least &&
               args.size() - 1 <= most;
    };
    std::string error;
    if (wants("dm", 2, 3)) {
        dm_over(args[1], args[2], args.size() == 4 ? &args[3] : nullptr);
    } else if (wants("dm-remove", 1, 1)) {
        remove_dm(args[1]);
    } else if (wants("md", 1, 1)) {
        make_md(args[1]);
    } else if (wants("md-stop", 0, 0)) {
        stop_md();
    } else if (wants("loop", 1, 1)) {
        const auto n = attach_loop(args[1], error);
        if (!n) {
            fail(error);
        }
        std::printf("/dev/loop%u\n", *n);
    } else if (wants("bind", 1, 1)) {
        if (::mount(args[1].c_str(), SDA, nullptr, MS_BIND, nullptr) != 0) {
            fail("cannot bind " + args[1] + " over /dev/sda: " + errno_text());
        }
    } else if (wants("unbind", 0, 0)) {
        if (::umount2(SDA, 0) != 0) {
            fail("cannot unbind /dev/sda: " + errno_text());
        }
    } else if (wants("mount-vfat", 2, 2)) {
        const auto n = attach_loop(args[1], error);
        if (!n) {
            fail(error);
        }
        ::mkdir(args[2].c_str(), 0755);
        const std::string node = "/dev/loop" + std::to_string(*n);
        if (::mount(node.c_str(), args[2].c_str(), "vfat", 0, "codepage=437,iocharset=iso8859-1") !=
            0) {
            fail("cannot mount " + args[1] + " as vfat on " + args[2] + ": " + errno_text());
        }
    } else if (wants("umount", 1, 1)) {
        if (::umount2(args[1].c_str(), 0) != 0) {
            fail("cannot unmount " + args[1] + ": " + errno_text());
        }
    } else if (wants("list", 1, 1)) {
        for (const std::string& name : names_in(args[1])) {
            struct stat status {};
            if (::lstat((args[1] + "/" + name).c_str(), &status) != 0) {
                fail("cannot stat " + name + ": " + errno_text());
            }
            std::printf("%s %lld\n", name.c_str(), static_cast<long long>(status.st_size));
        }
    } else if (wants("cat", 1, 1)) {
        std::string bytes;
        if (!read_whole(args[1], bytes)) {
            fail("cannot read " + args[1] + ": " + errno_text());
        }
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    } else if (wants("save-cuts", 2, 2)) {
        save_cuts(number_of(args[1]), args[2]);
    } else {
        fail("usage: see tests/guest/stacked_blocks.cpp");
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
