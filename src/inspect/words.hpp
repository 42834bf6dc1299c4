// SPDX-License-Identifier: GPL-2.0-or-later
// The few ways the inspector spells numbers and names in its sentences: counts with their
// noun, links, longwords in hex, and paths (the installer's refusals' too) with their control
// bytes escaped.
#pragma once

#include "disk/disk_block.hpp"
#include "prepare/refusal.hpp"
#include "words/refusal_words.hpp"

#include <cstdint>
#include <string>
#include <string_view>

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

// "a PART block", "an RDSK block": the article before a block id's name (or its hex value),
// by the sound of the first letter, as RDSK, FSHD and LSEG are read letter by letter.
inline std::string with_article(const std::string& name) {
    const bool vowel_sound =
        !name.empty() && std::string_view("AEFHILMNORSX").find(name[0]) != std::string_view::npos;
    return (vowel_sound ? "an " : "a ") + name;
}

// Text with each control byte (a path may hold any byte but NUL and '/') as "\xHH", so that a
// name cannot move the cursor, end a line or clear the terminal it is shown on. Other bytes,
// UTF-8 included, are shown as they are.
inline std::string printable(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
        } else {
            shown += c;
        }
    }
    return shown;
}

// The installer's refusal in its words (refusal_text), its path shown as printable() shows it.
inline std::string printable_refusal(const refusal& r, const char* prefix) {
    if (r.path == nullptr) {
        return refusal_text(r, prefix);
    }
    refusal shown = r;
    const std::string path = printable(r.path);
    shown.path = path.c_str();
    return refusal_text(shown, prefix);
}

} // namespace kestrovane
