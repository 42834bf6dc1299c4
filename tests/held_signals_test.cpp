// SPDX-License-Identifier: GPL-2.0-or-later
// The signal mask of a run that has begun to write: what others send waits, while a fault of
// the process itself still ends it.
#include "tool/held_signals.hpp"

#include <csignal>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovane {
namespace {

// Runs `body` in a child that holds the signals first (when asked), and gives its wait status.
template <typename Body>
int in_child(bool hold, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // From an empty mask: an in-process run earlier in this process held everything.
        sigset_t none;
        sigemptyset(&none);
        if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0 || (hold && !hold_signals())) {
            ::_exit(3);
        }
        body();
        ::_exit(0);
    }
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return status;
}

// A write to a page that may not be touched: a fault the CPU raises, not a signal sent.
void fault() {
    void* page = ::mmap(nullptr, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        ::_exit(4);
    }
    *static_cast<volatile std::uint32_t*>(page) = 1;
}

TEST(HeldSignals, AFaultSignalSentByAnotherWaitsWhileTheRunsOwnFaultStillEndsIt) {
#ifdef KESTROVANE_USER_EMULATOR
    // qemu's user-mode emulator, which runs a cross build's tests, ends itself on a SIGFPE or
    // SIGILL it is sent, held or not, as if its own code had faulted; Linux holds them.
    const auto sent = {SIGSEGV, SIGBUS, SIGTERM, SIGINT, SIGHUP, SIGTSTP};
#else
    const auto sent = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP, SIGTSTP};
#endif
    for (const int signal : sent) {
        SCOPED_TRACE(std::string("signal ") + ::strsignal(signal));
        const int held = in_child(true, [signal] { ::kill(::getpid(), signal); });
        EXPECT_TRUE(WIFEXITED(held) && WEXITSTATUS(held) == 0) << "wait status " << held;
    }
    // Without the mask the same sent signal ends the child (a sanitizer's handler exits
    // instead of dying by it): the cases above can tell.
    const int unheld = in_child(false, [] { ::kill(::getpid(), SIGSEGV); });
    EXPECT_FALSE(WIFEXITED(unheld) && WEXITSTATUS(unheld) == 0) << "wait status " << unheld;

    const int faulted = in_child(true, fault);
    EXPECT_TRUE(WIFSIGNALED(faulted) && WTERMSIG(faulted) == SIGSEGV) << "wait status " << faulted;
}

} // namespace
} // namespace kestrovane
