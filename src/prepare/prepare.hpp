// SPDX-License-Identifier: GPL-2.0-or-later
// Everything an install does before its first write, in memory only, as values: the RDSK
// search, the image's checks, the plan and every block it writes; or the refusal.
#pragma once

#include "bootchain/install.hpp"
#include "disk/device.hpp"
#include "disk/rigid_disk_block.hpp"
#include "prepare/refusal.hpp"

#include <optional>
#include <vector>

namespace kestrovane {

// Everything an install is before its first write: the RDSK block with its new boot_chain,
// the plan, and every block it writes.
struct prepared_install {
    found_rdb rdb;
    install_plan plan;
    install_writes writes;
};

struct preparation {
    // The candidates with the RDSK id but a wrong sum that the search skipped, in block order;
    // kept when a later step refuses.
    std::vector<block_number> damaged_rdsk;
    std::optional<prepared_install> install;
    refusal refused; // why, when there is no install
};

// Finds the RDSK block, measures and opens the image, plans the install, and lays out the
// erasures and the chain with the image read into it. Memory that runs out is a refusal like
// the others. Works on a device opened read-only as well.
preparation prepare_install(const device& dev, const char* image_path);

// The refusal of a device that the installer could not open for writing, asked of `dev`, a
// handle on it opened read-only, which is not opened for writing; nothing when it could.
std::optional<refusal> refuse_unwritable(const device& dev, const char* device_path);

} // namespace kestrovane
