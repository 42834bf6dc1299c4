// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON form: the area, the chain, the map, the room and the plan as one object, with the
// same keys on every disk.
#pragma once

#include "inspect/area.hpp"
#include "inspect/plan.hpp"

#include <ostream>

namespace kestrovane {

// The area as one JSON object on `out`; with the forecast, when there is one (--plan), the
// area's head, its chain and the plan, but no map and no room (null), which would read the
// whole area where the plan reads only what the install needs. A view that ran out of memory is
// left unclosed.
area_shown show_area_json(const device& dev, const char* device_path,
                          const install_forecast* forecast, std::ostream& out, std::ostream& err,
                          const inspect_settings& settings);

} // namespace kestrovane
