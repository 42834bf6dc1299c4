// SPDX-License-Identifier: GPL-2.0-or-later
// The text form: the area as labelled lines, the chain and the map as columns, and the plan.
#pragma once

#include "inspect/area.hpp"
#include "inspect/plan.hpp"

#include <ostream>

namespace kestrovane {

// The area as text on `out`.
area_shown show_area_text(const device& dev, const char* device_path, std::ostream& out,
                          std::ostream& err, const inspect_settings& settings);

void print_plan(const install_forecast& forecast, std::ostream& out);

} // namespace kestrovane
