// SPDX-License-Identifier: GPL-2.0-or-later
// Ending a run with a signal at a chosen instant, for the series of interrupted saves.
#include "support/signal_cut.hpp"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestrovane::test {

// The returned status is the raw wait status, not decoded, so callers can tell a signal death from
// an exit.
int run_cut(const std::vector<std::string>& argv, int signal, std::chrono::microseconds delay) {
    std::vector<char*> words;
    for (const std::string& word : argv) {
        words.push_back(const_cast<char*>(word.c_str()));
    }
    words.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Each step runs only if the ones before it succeeded; the spawn objects are destroyed
    // whichever way it went, before `ready` is checked.
    bool ready =
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        ready =
            ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0) == 0;
    }
    pid_t pid = -1;
    ready =
        ready && posix_spawnp(&pid, words[0], &actions, &attributes, words.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!ready) {
        ADD_FAILURE() << "cannot start " << argv.front();
        return -1;
    }
    // Signal 0 means no kill. The pid has not been waited for yet, so it cannot have been reused
    // even if the child already ended.
    if (signal != 0) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, signal);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "cannot wait for " << argv.front();
        return -1;
    }
    return status;
}

timed_run run_timed(const std::vector<std::string>& argv) {
    const auto started = std::chrono::steady_clock::now();
    // The time covers starting the child and waiting for it, not only its own run.
    const int status = run_cut(argv, 0, {});
    return {status, std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)};
}

std::chrono::microseconds cut_instant(int i, int instants, std::chrono::microseconds whole) {
    // Multiplying before dividing keeps precision. With 5 instants over 1000 µs, cut 0 is at 0,
    // cut 1 at 5000/16 = 312 µs, and cut 4 at 1250 µs, a quarter past the end. A single instant
    // gives 0.
    return instants > 1 ? whole * 5 * i / (4 * (instants - 1)) : std::chrono::microseconds{0};
}

std::string tally(const std::map<std::string, int>& found) {
    std::string line;
    for (const auto& [what, count] : found) {
        // The map keeps its keys sorted, so {"cut":3, "whole":2} gives " cut 3; whole 2;".
        line += " " + what + " " + std::to_string(count) + ";";
    }
    return line;
}

} // namespace kestrovane::test
