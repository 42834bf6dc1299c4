// SPDX-License-Identifier: GPL-2.0-or-later
// What `kestrovane-install IMAGE` would do to a device now, worked out by the installer's own
// preparation (prepare_install) on the read-only handle, and the table that names its lists
// of blocks.
#pragma once

#include "bootchain/install.hpp"
#include "disk/device.hpp"
#include "prepare/refusal.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace kestrovane {

struct install_forecast {
    const char* image_path = nullptr;
    const char* device_path = nullptr;
    // The damaged RDSK candidates it would skip, each a line on standard output before its
    // first write.
    std::vector<block_number> damaged_rdsk;
    bool would_install = false;
    refusal refused; // when it would refuse
    // When it would install:
    block_number rdsk_block = 0;
    block_number boot_chain_now = END_OF_CHAIN;
    install_plan plan;
    std::uint64_t device_writes = 0;
    unsigned flushes = 0;
};

install_forecast forecast_install(const device& dev, const char* device_path,
                                  const char* image_path);

// A list of blocks the plan names: its line in the text form, its key in the JSON form.
struct plan_list {
    const char* text;
    const char* token;
    const std::vector<block_number>& (*blocks)(const install_plan&);
};
// In the order both forms show them.
extern const plan_list PLAN_LISTS[3];

// Consecutive block numbers, folded as the map folds them: first and last of each run.
std::vector<std::pair<block_number, block_number>> runs_of(std::vector<block_number> blocks);

} // namespace kestrovane
