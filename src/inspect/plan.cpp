// SPDX-License-Identifier: GPL-2.0-or-later
// The install forecast for --plan: the installer's own refusal or plan, never a second copy
// of its rules.
#include "inspect/plan.hpp"

#include "prepare/prepare.hpp"

#include <algorithm>

namespace kestrovane {

namespace {

// Each accessor picks one of the plan's block lists, so that PLAN_LISTS can hold a plain function
// pointer per list and both forms read the same vectors.
const std::vector<block_number>& erased_blocks(const install_plan& plan) {
    return plan.old_chain.blocks;
}
const std::vector<block_number>& new_chain_blocks(const install_plan& plan) {
    return plan.chain;
}
const std::vector<block_number>& reclaimed_blocks(const install_plan& plan) {
    return plan.reclaimed;
}

} // namespace

// Old chain first, then new chain, then the stranded blocks reclaimed: the order in which the text
// and JSON forms show them.
const plan_list PLAN_LISTS[3] = {
    {"Erase", "erase", erased_blocks},
    {"New chain", "chain", new_chain_blocks},
    {"Stranded taken", "reclaimed", reclaimed_blocks},
};

install_forecast forecast_install(const device& dev, const char* device_path,
                                  const char* image_path) {
    install_forecast forecast;
    forecast.image_path = image_path;
    forecast.device_path = device_path;
    // A device that cannot be written is refused here, before any preparation runs, with the
    // refusal reported just as the installer would report it.
    if (const std::optional<refusal> unwritable = refuse_unwritable(dev, device_path)) {
        forecast.refused = *unwritable;
        return forecast;
    }
    preparation prepared = prepare_install(dev, image_path);
    // Taken before the install check, because the damaged RDSK candidates are shown on a refusal
    // as well as on an install.
    forecast.damaged_rdsk = std::move(prepared.damaged_rdsk);
    if (!prepared.install) {
        forecast.refused = prepared.refused;
        return forecast;
    }
    forecast.would_install = true;
    forecast.rdsk_block = prepared.install->rdb.number;
    forecast.plan = std::move(prepared.install->plan);
    // With no old chain, the RDSK block's boot_chain now holds the chain's end link; otherwise it
    // names the old chain's first block.
    forecast.boot_chain_now = forecast.plan.old_chain.blocks.empty()
                                  ? forecast.plan.old_chain.end_link
                                  : forecast.plan.old_chain.blocks.front();
    forecast.device_writes = device_writes(forecast.plan);
    forecast.flushes = device_flushes(forecast.plan);
    return forecast;
}

// Taken by value so the caller's order is kept. For example, {7, 1, 2} sorts to 1, 2, 7 and folds
// to (1, 2), (7, 7).
std::vector<std::pair<block_number, block_number>> runs_of(std::vector<block_number> blocks) {
    std::sort(blocks.begin(), blocks.end());
    std::vector<std::pair<block_number, block_number>> runs;
    for (const block_number n : blocks) {
        if (!runs.empty() && runs.back().second + 1 == n) {
            runs.back().second = n;
        } else {
            runs.emplace_back(n, n);
        }
    }
    return runs;
}

} // namespace kestrovane
