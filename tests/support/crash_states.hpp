// SPDX-License-Identifier: GPL-2.0-or-later
// Every state a crash could leave on a disk, rebuilt from the writes and flushes that reached
// it, and read as boot firmware reads a disk: with this file's own reading of the format.
#pragma once

#include "disk/device.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrovane::test {

// The image bytes a boot loader would load: the first valid RDSK block among blocks 0 to 15,
// then BOOT blocks with valid sums from its boot_chain to END_OF_CHAIN, each giving its
// summed longwords past the header. Nothing when no such complete chain exists.
std::optional<std::vector<std::uint8_t>> firmware_chain(std::span<const std::uint8_t> disk);

struct crash_tally {
    std::uint64_t states = 0;
    std::uint64_t old_image = 0;     // a complete chain of what the disk held before
    std::uint64_t new_image = 0;     // a complete chain of what it holds after
    std::uint64_t no_chain = 0;      // no complete chain at all
    std::uint64_t wrong = 0;         // a complete chain of anything else
    std::string first_wrong;         // how the first wrong state was made
    std::uint64_t reruns = 0;        // states the same install was run again on
    std::uint64_t failed_reruns = 0; // ... that did not end with status 0 and the new image
    std::string first_failed_rerun;

    crash_tally& operator+=(const crash_tally& other);
};

// Runs the same install again on a crash state, the disk's bytes, which it changes in place as
// the device would be changed; gives the exit status.
using rerun_install = std::function<int(std::vector<std::uint8_t>& disk)>;

// Builds crash states from a record of a run on a disk that held `before`: every write before
// the last completed flush is on the disk; of the writes after it, each block holds its value
// from before them or one written since. For each stretch between flushes it takes the
// ordered prefixes and suffixes, cuts in block order, and `random_picks` random subsets.
// With `rerun`, every `rerun_every`-th state is also repaired by running the install again,
// which must end with status 0 and a disk that boots the new image.
crash_tally tally_crash_states(std::span<const std::uint8_t> before, const device_record& record,
                               unsigned random_picks, std::uint32_t seed = 1,
                               const rerun_install& rerun = {}, unsigned rerun_every = 1);

// A record of device writes and flushes read back from the file the write interposer keeps.
device_record read_interposer_record(const std::string& path);

// How many write calls reached the device in that record.
std::size_t read_record_calls(const std::string& path);

} // namespace kestrovane::test
