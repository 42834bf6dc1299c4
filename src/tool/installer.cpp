// SPDX-License-Identifier: GPL-2.0-or-later
// The order of a run: check everything that can be checked and work the whole install out in
// memory, and only then write: the erasures and the new chain, then the RDSK block.
#include "tool/installer.hpp"

#include "bootchain/install.hpp"
#include "bootchain/write.hpp"
#include "disk/device.hpp"
#include "disk/rigid_disk_block.hpp"

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovane {

namespace {

constexpr const char* PREFIX = "kestrovane-install: ";

// The signals a user, a terminal, a pipe or a resource limit sends. Once the first block is
// written they are held until the process ends, so that the run always reaches its end; a
// closed pipe or a file-size limit then shows as a failed write to that stream, which the
// run ignores.
bool hold_stop_signals() {
    sigset_t held;
    if (::sigemptyset(&held) != 0) {
        return false;
    }
    for (const int signal :
         {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ}) {
        if (::sigaddset(&held, signal) != 0) {
            return false;
        }
    }
    return ::sigprocmask(SIG_BLOCK, &held, nullptr) == 0;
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
    // Non-blocking only so that a FIFO without a writer cannot hang the run; a plain file
    // reads the same either way.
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
    try {
        return prepare(dev, image_path, out, err);
    } catch (const std::bad_alloc&) {
        not_enough_memory(err);
        return std::nullopt;
    }
}

namespace {

int install(const char* image_path, const char* device_path, std::ostream& out, std::ostream& err,
            device_record* record) {
    std::optional<device> dev = open_device(device_path);
    if (!dev) {
        err << PREFIX << "Cannot open " << device_path << "!\n";
        return EXIT_REFUSED;
    }
    dev->record = record;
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
    if (!hold_stop_signals()) {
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

int run_installer(std::span<const char* const> args, const char* device_path, std::ostream& out,
                  std::ostream& err, device_record* record) {
    if (args.size() != 2) {
        const char* name = args.empty() || args[0] == nullptr ? "kestrovane-install" : args[0];
        err << PREFIX << "Usage: " << name << " /path/to/Kestrovane!\n";
        return EXIT_REFUSED;
    }
    // Everything a run needs is allocated before its first write, so memory that runs out
    // ends it here with the disk untouched.
    try {
        return install(args[1], device_path, out, err, record);
    } catch (const std::bad_alloc&) {
        return not_enough_memory(err);
    }
}

} // namespace kestrovane
