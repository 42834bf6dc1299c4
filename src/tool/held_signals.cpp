// SPDX-License-Identifier: GPL-2.0-or-later
// The signal mask of a run that has begun to write.
#include "tool/held_signals.hpp"

#include <climits>
#include <csignal>
#include <cstddef>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrovane {

namespace {

// Linux has 64 signals on every architecture this tool is built for.
constexpr int KERNEL_SIGNALS = 64;

} // namespace

// Whoever sends a signal (a user, a terminal, a pipe, a resource limit, a profiler, a power
// daemon, `kill -SEGV`) cannot cut the writes in half. A closed pipe or a file-size limit
// then shows as a failed write to that stream, which the run ignores. SIGTSTP, SIGTTIN and
// SIGTTOU are held with the rest: a run stopped half way would leave the disk in its between
// state, the RDSK block naming no chain, and keep the lock from the next installer for as
// long as it stayed stopped; a run takes seconds, and SIGSTOP still stops it. The faults are
// held too: the kernel forces one that the CPU raises (force_sig_fault unblocks it and resets
// it to its default action), so holding them keeps out only those that others send.
bool hold_signals() {
    // The kernel's own set, built by hand: the C library will not name the two real-time
    // signals it keeps for its threads, and a run without threads holds those too.
    constexpr std::size_t word_bits = sizeof(unsigned long) * CHAR_BIT;
    unsigned long held[KERNEL_SIGNALS / word_bits] = {};
    for (int signal = 1; signal <= KERNEL_SIGNALS; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) {
            continue;
        }
        const auto bit = static_cast<std::size_t>(signal - 1);
        held[bit / word_bits] |= 1UL << (bit % word_bits);
    }
    return ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, held, nullptr, sizeof held) == 0;
}

} // namespace kestrovane
