// SPDX-License-Identifier: GPL-2.0-or-later
// The installer's messages, each spelled once.
#include "words/refusal_words.hpp"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace kestrovane {

namespace {

constexpr refusal_words WORDS[] = {
    {refusal_kind::usage, "usage", "Usage: ", " /path/to/Kestrovane!"},
    {refusal_kind::not_enough_memory, "not_enough_memory", "Not enough memory!", ""},
    {refusal_kind::cannot_open_device, "cannot_open_device", "Cannot open ", "!"},
    {refusal_kind::cannot_print, "cannot_print", "Cannot print to ", "!"},
    {refusal_kind::cannot_lock_device, "cannot_lock_device", "Cannot lock ", "!"},
    {refusal_kind::cannot_find_rdb, "cannot_find_rdb", "Cannot find RDB!", ""},
    {refusal_kind::cannot_stat_image, "cannot_stat_image", "Cannot stat ", "!"},
    {refusal_kind::image_not_regular, "image_not_regular", "", " is not a regular file!"},
    {refusal_kind::cannot_open_image, "cannot_open_image", "Cannot open ", "!"},
    {refusal_kind::cannot_read_image, "cannot_read_image", "Cannot read ", "!"},
    {refusal_kind::image_too_small, "image_too_small", "", " is too small!"},
    {refusal_kind::cannot_read_block, "cannot_read_block", "Cannot read block ", "!"},
    {refusal_kind::no_room, "no_room", "Not enough free blocks!", ""},
    {refusal_kind::cannot_write_block, "cannot_write_block", "Cannot write block ", "!"},
    {refusal_kind::cannot_write_device, "cannot_write_device", "Cannot write ", "!"},
};

// Whether the kind's subject is a block number rather than a path.
bool names_a_block(refusal_kind what) {
    return what == refusal_kind::cannot_read_block || what == refusal_kind::cannot_write_block;
}

void put_line(std::ostream& out, const char* prefix, const refusal& r) {
    const refusal_words& words = words_of(r.what);
    out << prefix << words.before;
    if (names_a_block(r.what)) {
        out << r.block;
    } else if (r.path != nullptr) {
        out << r.path;
    }
    out << words.after << '\n';
}

std::string without_last_newline(const std::ostringstream& text) {
    std::string lines = text.str();
    lines.pop_back();
    return lines;
}

} // namespace

const refusal_words& words_of(refusal_kind what) {
    return *std::find_if(std::begin(WORDS), std::end(WORDS),
                         [&](const refusal_words& w) { return w.what == what; });
}

void put_refusal(std::ostream& out, const char* prefix, const refusal& r) {
    if (r.what == refusal_kind::no_room && r.unreadable) {
        put_line(out, prefix, refusal{refusal_kind::cannot_read_block, *r.unreadable});
    }
    put_line(out, prefix, r);
}

std::string refusal_text(const refusal& r, const char* prefix) {
    std::ostringstream text;
    put_refusal(text, prefix, r);
    return without_last_newline(text);
}

void put_damaged_rdsk(std::ostream& out, const char* prefix, block_number n) {
    out << prefix << "Bad checksum at block " << n << '\n';
}

std::string damaged_rdsk_text(block_number n, const char* prefix) {
    std::ostringstream text;
    put_damaged_rdsk(text, prefix, n);
    return without_last_newline(text);
}

} // namespace kestrovane
