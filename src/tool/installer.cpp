// SPDX-License-Identifier: GPL-2.0-or-later
// The installer's run and its guards: streams off the device, memory and stack in reserve, the
// lock, every signal held from the first write on, and the exit status. What the run does
// before its first write is prepare_install's; then it writes the erasures and the new chain,
// then the RDSK block.
#include "tool/installer.hpp"

#include "bootchain/install.hpp"
#include "disk/device.hpp"
#include "disk/output_streams.hpp"
#include "disk/same_storage.hpp"
#include "prepare/prepare.hpp"
#include "tool/held_signals.hpp"
#include "tool/memory_reserve.hpp"
#include "words/refusal_words.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace kestrovane {

namespace {

// Every error a run reports is a refusal, worded by the one table.
void refuse(std::ostream& err, const refusal& r) {
    put_refusal(err, INSTALLER_PREFIX, r);
}

// A stream on the device is refused (divert_streams_on says which, and silences it), saying
// so on the other stream when that one is not on the device as well. False when it refuses.
bool streams_off_device(const streams_on_device& on, const char* device_path, std::ostream& out,
                        std::ostream& err) {
    if (!on.any()) {
        return true;
    }
    if (on.out != on.err) {
        std::ostream& other = on.out ? err : out;
        refuse(other, refusal{refusal_kind::cannot_print, device_path});
        other << std::flush;
    }
    return false;
}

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

int not_enough_memory(std::ostream& err) {
    refuse(err, refusal{refusal_kind::not_enough_memory});
    return EXIT_REFUSED;
}

int refused(std::ostream& err, refusal_kind what, const char* device_path) {
    refuse(err, refusal{what, device_path});
    return EXIT_REFUSED;
}

// Whether the standard streams lie off the device, asked before the first text a run prints:
// of the device opened read-only just to ask, unless the device as the run opened it was
// asked already. Nothing is printed on a stream before this has said yes.
class streams_check {
public:
    streams_check(const char* device_path, std::ostream& out, std::ostream& err,
                  stream_descriptors fds)
        : device_path_(device_path), out_(out), err_(err), fds_(fds) {}

    bool off_device() {
        if (!asked_) {
            asked_ = true;
            // A device that cannot be opened is refused later, in its own words.
            off_ =
                streams_off_device(divert_streams_on(device_path_, fds_), device_path_, out_, err_);
        }
        return off_;
    }

    // The answer for the device as opened, which holds from then on.
    bool off_device(const storage_identity& opened) {
        asked_ = true;
        off_ = streams_off_device(divert_streams_on(opened, fds_), device_path_, out_, err_);
        return off_;
    }

private:
    const char* device_path_;
    std::ostream& out_;
    std::ostream& err_;
    stream_descriptors fds_;
    bool asked_ = false;
    bool off_ = false;
};

int install(const char* image_path, const char* device_path, std::ostream& out, std::ostream& err,
            device_record* record, streams_check& streams) {
    std::optional<device> dev = open_device(device_path);
    if (!dev) {
        if (!streams.off_device()) {
            return EXIT_REFUSED;
        }
        return refused(err, refusal_kind::cannot_open_device, device_path);
    }
    dev->record = record;
    // Asked again of what was opened, in case the path changed since; before the lock, so
    // that not even a refusal to lock is printed onto the disk.
    const storage_identity opened = identify_storage(dev->fd.get());
    if (opened.empty()) {
        if (!streams.off_device()) {
            return EXIT_REFUSED;
        }
        return refused(err, refusal_kind::cannot_open_device, device_path);
    }
    if (!streams.off_device(opened)) {
        return EXIT_REFUSED;
    }
    // One installer at a time, and no reader of the tables while they change.
    if (!lock_device(*dev, device_lock::exclusive, LOCK_PATIENCE)) {
        return refused(err, refusal_kind::cannot_lock_device, device_path);
    }
    preparation prepared = prepare_install(*dev, image_path);
    for (const block_number n : prepared.damaged_rdsk) {
        put_damaged_rdsk(out, INSTALLER_PREFIX, n);
    }
    if (!prepared.install) {
        refuse(err, prepared.refused);
        return EXIT_REFUSED;
    }
    prepared_install& ready = *prepared.install;

    // From the first write on, nothing but a crash ends the run before its end, and the
    // order of the writes keeps every state a crash can leave bootable or plainly empty.
    if (!hold_signals()) {
        return refused(err, refusal_kind::cannot_write_device, device_path);
    }
    const carry_out_result result = carry_out(*dev, ready.rdb, ready.plan, ready.writes, out);
    switch (result.status) {
    case carry_out_status::write_failed:
        refuse(err, refusal{refusal_kind::cannot_write_block, result.failed_block});
        return EXIT_REFUSED;
    case carry_out_status::flush_failed:
        return refused(err, refusal_kind::cannot_write_device, device_path);
    case carry_out_status::done:
        break;
    }
    if (!close_device(*dev)) {
        return refused(err, refusal_kind::cannot_write_device, device_path);
    }
    return EXIT_INSTALLED;
}

} // namespace

int run_installer(std::span<const char* const> args, const char* device_path, std::ostream& out,
                  std::ostream& err, device_record* record, stream_descriptors fds) {
    streams_check streams(device_path, out, err, fds);
    if (args.size() != 2) {
        if (!streams.off_device()) {
            return EXIT_REFUSED;
        }
        const bool named = !args.empty() && args[0] != nullptr && args[0][0] != '\0';
        refuse(err, refusal{refusal_kind::usage, named ? args[0] : "kestrovane-install"});
        return EXIT_REFUSED;
    }
    const memory_reserve reserve;
    const std::optional<std::uint64_t> headroom = stack_headroom();
    if (!reserve.held() || (headroom && *headroom < STACK_NEEDED)) {
        return streams.off_device() ? not_enough_memory(err) : EXIT_REFUSED;
    }
    // Everything a run needs is allocated before its first write, so memory that runs out
    // ends it before then, with the disk untouched.
    try {
        return install(args[1], device_path, out, err, record, streams);
    } catch (const std::exception&) {
        return streams.off_device() ? not_enough_memory(err) : EXIT_REFUSED;
    }
}

} // namespace kestrovane
