// SPDX-License-Identifier: GPL-2.0-or-later
// The order of a run: check everything that can be checked and work the whole install out in
// memory, and only then write: the erasures and the new chain, then the RDSK block.
#include "tool/installer.hpp"

#include "bootchain/install.hpp"
#include "bootchain/write.hpp"
#include "disk/device.hpp"
#include "disk/rigid_disk_block.hpp"
#include "disk/same_storage.hpp"
#include "tool/held_signals.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <linux/magic.h>
#include <new>
#include <optional>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace kestrovane {

namespace {

constexpr const char* PREFIX = "kestrovane-install: ";

// Points fd at /dev/null; false when it cannot.
bool point_at_null(int fd) {
    unique_fd null = open_file("/dev/null", O_WRONLY);
    return null.get() >= 0 && ::dup2(null.get(), fd) == fd;
}

// Text for a stream that is the device itself would land on the disk, over whatever its
// first blocks hold: through the same file or block device, through a loop device over the
// device's file, or into the file behind a device that is a loop device. The run is then refused,
// saying so on the other stream when that one is not the device as well. False when it refuses.
bool streams_off_device(const storage_identity& device, const char* device_path, std::ostream& out,
                        std::ostream& err, stream_descriptors fds) {
    const bool out_on_device = fds.out >= 0 && same_storage(identify_storage(fds.out), device);
    const bool err_on_device = fds.err >= 0 && same_storage(identify_storage(fds.err), device);
    if (!out_on_device && !err_on_device) {
        return true;
    }
    // The run prints nothing more on such a stream, and whatever a caller or the C library
    // might still flush to it goes to /dev/null; should that fail, the stream is left unused.
    if (out_on_device) {
        static_cast<void>(point_at_null(fds.out));
    }
    if (err_on_device) {
        static_cast<void>(point_at_null(fds.err));
    }
    if (out_on_device != err_on_device) {
        (out_on_device ? err : out) << PREFIX << "Cannot print to " << device_path << "!\n"
                                    << std::flush;
    }
    return false;
}

// Throwing std::bad_alloc takes memory as well. Under a tight address-space limit the C++
// runtime may have failed to set up its emergency pool at start, and a throw into an
// exhausted heap then ends the process in std::terminate. A run therefore keeps a small
// reserve; the first allocation that fails gives it back before throwing, so that the
// exception, and the refusal that catches it, have room.
class memory_reserve {
public:
    memory_reserve() : previous_(std::set_new_handler(give_back_and_throw)) {
        reserve_ = std::malloc(RESERVE_BYTES);
    }
    ~memory_reserve() {
        std::set_new_handler(previous_);
        std::free(std::exchange(reserve_, nullptr));
    }
    memory_reserve(const memory_reserve&) = delete;
    memory_reserve& operator=(const memory_reserve&) = delete;

    bool held() const { return reserve_ != nullptr; }

private:
    static constexpr std::size_t RESERVE_BYTES = 16 * 1024;

    static void give_back_and_throw() {
        std::free(std::exchange(reserve_, nullptr));
        throw std::bad_alloc();
    }

    static inline void* reserve_ = nullptr;
    std::new_handler previous_;
};

// The stack a run may still grow into: its limit less what the process has used, counted from
// the top of the stack, where the kernel puts the program's file name last. Nothing when that
// cannot be told.
std::optional<std::uint64_t> stack_headroom() {
    struct rlimit limit {};
    const auto* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        name == nullptr) {
        return std::nullopt;
    }
    const auto top = reinterpret_cast<std::uintptr_t>(name) + std::strlen(name) + 1 + sizeof(void*);
    // The frame, not a local: a sanitizer may keep locals on a stack of its own.
    const auto now = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (top <= now) {
        return std::nullopt;
    }
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t usable = page == 0 ? limit.rlim_cur : limit.rlim_cur / page * page;
    const std::uint64_t used = top - now;
    return usable > used ? usable - used : 0;
}

// A run's deepest calls need a few KiB; this leaves room to spare, and a stack that leaves
// less is refused before anything is done instead of faulting half way.
constexpr std::uint64_t STACK_NEEDED = 64 * 1024;

// Whether the path lies on proc or sysfs, whose files report a size that is not their content.
bool on_kernel_file_system(const char* path) {
    struct statfs file_system {};
    return ::statfs(path, &file_system) == 0 &&
           (file_system.f_type == PROC_SUPER_MAGIC || file_system.f_type == SYSFS_MAGIC);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

int not_enough_memory(std::ostream& err) {
    err << PREFIX << "Not enough memory!\n";
    return EXIT_REFUSED;
}

std::optional<prepared_install> prepare(const device& dev, const char* image_path,
                                        std::ostream& out, std::ostream& err) {
    std::optional<found_rdb> rdb = find_rdb(dev, out);
    if (!rdb) {
        err << PREFIX << "Cannot find RDB!\n";
        return std::nullopt;
    }

    struct stat image_status {};
    if (::stat(image_path, &image_status) != 0) {
        err << PREFIX << "Cannot stat " << image_path << "!\n";
        return std::nullopt;
    }
    // Only a regular file has a size that is its content: a device, a FIFO, or a file of the
    // kernel's own file systems (/proc, /sys), which says it is regular, reports another size
    // or none.
    if (!S_ISREG(image_status.st_mode) || on_kernel_file_system(image_path)) {
        err << PREFIX << image_path << " is not a regular file!\n";
        return std::nullopt;
    }
    // Non-blocking only so that a FIFO put in the file's place cannot hang the run; a plain
    // file reads the same either way.
    unique_fd image_fd = open_file(image_path, O_RDONLY | O_NONBLOCK);
    if (image_fd.get() < 0) {
        err << PREFIX << "Cannot open " << image_path << "!\n";
        return std::nullopt;
    }
    // The file opened must be the one measured: a file replaced or grown in between would
    // be installed cut short.
    struct stat opened_status {};
    if (::fstat(image_fd.get(), &opened_status) != 0 || !same_file(image_status, opened_status)) {
        err << PREFIX << "Cannot read " << image_path << "!\n";
        return std::nullopt;
    }
    const auto image_size = static_cast<std::uint64_t>(image_status.st_size);
    if (chain_blocks(image_size) == 0) {
        err << PREFIX << image_path << " is too small!\n";
        return std::nullopt;
    }
    // Erasing the old chain and finding the new one's blocks happen in memory: a chain that
    // does not fit is refused with the disk untouched, and the image is not read for it.
    no_room why;
    std::optional<install_plan> plan = plan_install(dev, *rdb, image_size, &why);
    if (!plan) {
        if (why.unreadable) {
            err << PREFIX << "Cannot read block " << *why.unreadable << "!\n";
        }
        err << PREFIX << "Not enough free blocks!\n";
        return std::nullopt;
    }
    block_number unreadable = 0;
    std::optional<std::vector<disk_block>> erasures = erased_only_blocks(dev, *plan, unreadable);
    if (!erasures) {
        err << PREFIX << "Cannot read block " << unreadable << "!\n";
        return std::nullopt;
    }
    std::optional<laid_out_chain> chain =
        lay_out_boot_chain(image_fd.get(), image_size, plan->chain);
    if (!chain || !image_fd.close()) {
        err << PREFIX << "Cannot read " << image_path << "!\n";
        return std::nullopt;
    }
    store_be32(rdb->block, rdsk_field::boot_chain, plan->chain.front());
    return prepared_install{std::move(*rdb), std::move(*plan),
                            install_writes{std::move(*erasures), std::move(*chain)}};
}

} // namespace

std::optional<prepared_install> prepare_install(const device& dev, const char* image_path,
                                                std::ostream& out, std::ostream& err) {
    // Allocations are all that throws here (std::bad_alloc, or std::length_error for a size
    // beyond what a container can hold).
    try {
        return prepare(dev, image_path, out, err);
    } catch (const std::exception&) {
        not_enough_memory(err);
        return std::nullopt;
    }
}

namespace {

int cannot_open(const char* device_path, std::ostream& err) {
    err << PREFIX << "Cannot open " << device_path << "!\n";
    return EXIT_REFUSED;
}

int install(const char* image_path, const char* device_path, std::ostream& out, std::ostream& err,
            device_record* record, stream_descriptors fds) {
    std::optional<device> dev = open_device(device_path);
    if (!dev) {
        return cannot_open(device_path, err);
    }
    dev->record = record;
    // Asked again of what was opened, in case the path changed since; before the lock, so
    // that not even a refusal to lock is printed onto the disk.
    const storage_identity opened = identify_storage(dev->fd.get());
    if (!opened.block_device && !opened.file) {
        return cannot_open(device_path, err);
    }
    if (!streams_off_device(opened, device_path, out, err, fds)) {
        return EXIT_REFUSED;
    }
    // One installer at a time, and no reader of the tables while they change.
    if (!lock_device(*dev, device_lock::exclusive, LOCK_PATIENCE)) {
        err << PREFIX << "Cannot lock " << device_path << "!\n";
        return EXIT_REFUSED;
    }
    std::optional<prepared_install> prepared = prepare_install(*dev, image_path, out, err);
    if (!prepared) {
        return EXIT_REFUSED;
    }

    // From the first write on, nothing but a crash ends the run before its end, and the
    // order of the writes keeps every state a crash can leave bootable or plainly empty.
    if (!hold_signals()) {
        err << PREFIX << "Cannot write " << device_path << "!\n";
        return EXIT_REFUSED;
    }
    const carry_out_result result =
        carry_out(*dev, prepared->rdb, prepared->plan, prepared->writes, out);
    switch (result.status) {
    case carry_out_status::write_failed:
        err << PREFIX << "Cannot write block " << result.failed_block << "!\n";
        return EXIT_REFUSED;
    case carry_out_status::flush_failed:
        err << PREFIX << "Cannot write " << device_path << "!\n";
        return EXIT_REFUSED;
    case carry_out_status::done:
        break;
    }
    if (!close_device(*dev)) {
        err << PREFIX << "Cannot write " << device_path << "!\n";
        return EXIT_REFUSED;
    }
    return EXIT_INSTALLED;
}

} // namespace

bool installer_could_open(const device& dev, const char* device_path, std::ostream& err) {
    if (!opens_for_writing(dev, device_path)) {
        cannot_open(device_path, err);
        return false;
    }
    return true;
}

int run_installer(std::span<const char* const> args, const char* device_path, std::ostream& out,
                  std::ostream& err, device_record* record, stream_descriptors fds) {
    // Before anything is printed, the usage line included. Opened read-only only to ask what
    // it is; a device that cannot be opened is refused with its message later.
    if (const unique_fd probe = open_file(device_path, O_RDONLY | O_NONBLOCK);
        probe.get() >= 0 &&
        !streams_off_device(identify_storage(probe.get()), device_path, out, err, fds)) {
        return EXIT_REFUSED;
    }
    if (args.size() != 2) {
        const bool named = !args.empty() && args[0] != nullptr && args[0][0] != '\0';
        err << PREFIX << "Usage: " << (named ? args[0] : "kestrovane-install")
            << " /path/to/Kestrovane!\n";
        return EXIT_REFUSED;
    }
    const memory_reserve reserve;
    const std::optional<std::uint64_t> headroom = stack_headroom();
    if (!reserve.held() || (headroom && *headroom < STACK_NEEDED)) {
        return not_enough_memory(err);
    }
    // Everything a run needs is allocated before its first write, so memory that runs out
    // ends it before then, with the disk untouched.
    try {
        return install(args[1], device_path, out, err, record, fds);
    } catch (const std::exception&) {
        return not_enough_memory(err);
    }
}

} // namespace kestrovane
