// SPDX-License-Identifier: GPL-2.0-or-later
// The install forecast for --plan: the installer's own refusal or plan, never a second copy
// of its rules.
#include "inspect/plan.hpp"

#include "tool/installer.hpp"

#include <algorithm>
#include <sstream>

namespace kestrovane {

const plan_list PLAN_LISTS[3] = {
    {"Erase", "erase", [](const install_plan& p) -> const auto& {return p.old_chain.blocks;
}
}
, {"New chain", "chain", [](const install_plan& p) -> const auto& {return p.chain;
}
}
, {"Stranded taken", "reclaimed", [](const install_plan& p) -> const auto& {return p.reclaimed;
}
}
,
}
;

install_forecast forecast_install(const device& dev, const char* device_path,
                                  const char* image_path) {
    install_forecast forecast;
    forecast.image_path = image_path;
    forecast.device_path = device_path;
    std::ostringstream said;
    std::ostringstream refused;
    std::optional<prepared_install> prepared;
    if (installer_could_open(dev, device_path, refused)) {
        prepared = prepare_install(dev, image_path, said, refused);
    }
    std::istringstream lines(said.str());
    for (std::string line; std::getline(lines, line);) {
        forecast.would_print.push_back(line);
    }
    if (!prepared) {
        forecast.refusal = refused.str();
        if (!forecast.refusal.empty() && forecast.refusal.back() == '\n') {
            forecast.refusal.pop_back();
        }
        return forecast;
    }
    forecast.would_install = true;
    forecast.rdsk_block = prepared->rdb.number;
    forecast.plan = std::move(prepared->plan);
    forecast.boot_chain_now = forecast.plan.old_chain.blocks.empty()
                                  ? forecast.plan.old_chain.end_link
                                  : forecast.plan.old_chain.blocks.front();
    forecast.device_writes = device_writes(forecast.plan);
    forecast.flushes = device_flushes(forecast.plan);
    return forecast;
}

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
