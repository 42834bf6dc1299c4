// SPDX-License-Identifier: GPL-2.0-or-later
// Ending a run with a signal at a chosen instant, for the series of interrupted saves.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kestrovane::test {

// Runs argv[0] (looked up in PATH) with every signal at its default and none held, whatever
// this process was started with, and its standard streams on /dev/null; sends it `signal`
// after `delay` (0: none, it runs to its end). Its wait status, or -1 (and a test failure)
// when it cannot start.
int run_cut(const std::vector<std::string>& argv, int signal, std::chrono::microseconds delay);

// A run of argv to its end, as run_cut() makes it, and how long it took: the span the
// instants of a series are spread over.
struct timed_run {
    int status;
    std::chrono::microseconds took;
};
timed_run run_timed(const std::vector<std::string>& argv);

// The instant of cut `i` of `instants`, spread evenly from the start of a run that takes
// `whole` to a quarter past its end.
std::chrono::microseconds cut_instant(int i, int instants, std::chrono::microseconds whole);

// " what count;" for each outcome of a series, as its summary line shows them.
std::string tally(const std::map<std::string, int>& found);

} // namespace kestrovane::test
