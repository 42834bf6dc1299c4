// SPDX-License-Identifier: GPL-2.0-or-later
// The few ways the inspector spells numbers in its sentences: counts with their noun, links
// and longwords in hex.
#pragma once

#include "disk/disk_block.hpp"

#include <cstdint>
#include <string>

namespace kestrovane {

// "1 block", "2 blocks".
inline std::string count_of(std::uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// A link as the text form shows it.
inline std::string link_text(block_number n) {
    return n == END_OF_CHAIN ? std::string("END_OF_CHAIN") : std::to_string(n);
}

// "0x0000000A".
inline std::string hex(longword value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "0x00000000";
    for (std::size_t i = 9; value != 0; --i, value >>= 4) {
        text[i] = digits[value & 0xF];
    }
    return text;
}

} // namespace kestrovane
