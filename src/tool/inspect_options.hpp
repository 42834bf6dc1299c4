// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-inspect's command line: its options, the GNU rules they are read by, and the
// help text that describes them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrovane {

extern const char* const INSPECT_USAGE;

struct command_line {
    bool help = false;
    bool version = false;
    bool json = false;
    const char* verify_image = nullptr;
    const char* plan_image = nullptr;
    const char* save_file = nullptr;
    std::vector<const char*> operands;
};

// The GNU rules, as glibc applies them: options and operands in any order, "--" ends the
// options, a long option by any unambiguous prefix, its argument as the next word or after "=".
// The first complaint is kept; the scan goes on past it, so that the operands are known.
std::optional<std::string> parse_command_line(std::span<const char* const> args,
                                              command_line& line);

} // namespace kestrovane
