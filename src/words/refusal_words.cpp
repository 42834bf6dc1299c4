// SPDX-License-Identifier: GPL-2.0-or-later
// The installer's messages, each spelled once.
#include "words/refusal_words.hpp"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace kestrovane {

namespace {

using enum refusal_subject;

// What the preparation refuses, in the order a run meets it. A line that names nothing is
// all `before`.
constexpr refusal_words PREPARATION_WORDS[] = {
    {refusal_kind::cannot_open_device, path, "Cannot open ", "!", "cannot_open_device"},
    {refusal_kind::cannot_find_rdb, none, "Cannot find RDB!", nullptr, "cannot_find_rdb"},
    {refusal_kind::cannot_stat_image, path, "Cannot stat ", "!", "cannot_stat_image"},
    {refusal_kind::image_not_regular, path, "", " is not a regular file!", "image_not_regular"},
    {refusal_kind::cannot_open_image, path, "Cannot open ", "!", "cannot_open_image"},
    {refusal_kind::cannot_read_image, path, "Cannot read ", "!", "cannot_read_image"},
    {refusal_kind::image_too_small, path, "", " is too small!", "image_too_small"},
    {refusal_kind::no_room, none, "Not enough free blocks!", nullptr, "no_room"},
    {refusal_kind::cannot_read_block, block, "Cannot read block ", "!", "cannot_read_block"},
    {refusal_kind::table_would_change, none, "Linux would read other partitions after the install!",
     nullptr, "table_would_change"},
    {refusal_kind::not_enough_memory, none, "Not enough memory!", nullptr, "not_enough_memory"},
};

// What the run around it refuses, and its failures once it writes.
constexpr refusal_words RUN_WORDS[] = {
    {refusal_kind::usage, path, "Usage: ", " /path/to/Kestrovane!", "usage"},
    {refusal_kind::cannot_print, path, "Cannot print to ", "!", "cannot_print"},
    {refusal_kind::cannot_lock_device, path, "Cannot lock ", "!", "cannot_lock_device"},
    {refusal_kind::cannot_write_block, block, "Cannot write block ", "!", "cannot_write_block"},
    {refusal_kind::cannot_write_device, path, "Cannot write ", "!", "cannot_write_device"},
};

void put_line(std::ostream& out, const char* prefix, const refusal& r) {
    const refusal_words& words = words_of(r.what);
    out << prefix << words.before;
    if (words.subject == block) {
        out << r.block;
    } else if (words.subject == path && r.path != nullptr) {
        out << r.path;
    }
    if (words.after != nullptr) {
        out << words.after;
    }
    out << '\n';
}

std::string without_last_newline(const std::ostringstream& text) {
    std::string lines = text.str();
    lines.pop_back();
    return lines;
}

} // namespace

const refusal_words& words_of(refusal_kind what) {
    const auto is = [&](const refusal_words& w) { return w.what == what; };
    const auto* found =
        std::find_if(std::begin(PREPARATION_WORDS), std::end(PREPARATION_WORDS), is);
    return found != std::end(PREPARATION_WORDS)
               ? *found
               : *std::find_if(std::begin(RUN_WORDS), std::end(RUN_WORDS), is);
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
