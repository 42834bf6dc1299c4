// SPDX-License-Identifier: GPL-2.0-or-later
// Fitting the inspector's lines into a terminal of 80 columns: a long line breaks at spaces,
// its further lines indented under its text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrovane {

constexpr std::size_t LINE_WIDTH = 80;

// The columns `text` takes: its characters, counting each UTF-8 sequence once.
std::size_t columns_of(std::string_view text);

// `line` (without its newline) broken at spaces into lines of at most LINE_WIDTH columns, each
// but the first indented by `indent` spaces, joined by newlines. A word that does not fit even
// on a line of its own (a long path) stands alone on its line.
std::string wrapped(std::string_view line, std::size_t indent);

// A tool's message `line` (its prefix, such as "kestrovane-inspect: ", the first `prefix`
// bytes): whole when it fits, or else broken after the last ": " that leaves its head within
// LINE_WIDTH, its value on the lines after it (or, with no such colon, between words), those
// lines indented by two.
std::string wrapped_message(std::string_view line, std::size_t prefix);

} // namespace kestrovane
