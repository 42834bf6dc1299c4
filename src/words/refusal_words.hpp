// SPDX-License-Identifier: GPL-2.0-or-later
// The one table that words each refusal: kestrovane-install prints its lines, and the
// inspector's --plan and --verify show the same lines, with a stable token for JSON.
#pragma once

#include "disk/disk_block.hpp"
#include "prepare/refusal.hpp"

#include <ostream>
#include <string>

namespace kestrovane {

inline constexpr const char* INSTALLER_PREFIX = "kestrovane-install: ";

// What a line names between its words.
enum class refusal_subject { none, path, block };

// A line of a refusal is `before`, its subject, and `after` unless that is null.
struct refusal_words {
    refusal_kind what;
    refusal_subject subject;
    const char* before;
    const char* after;
    const char* token; // for JSON: stays the same whatever the line names
};
const refusal_words& words_of(refusal_kind what);

// Writes the refusal's lines, each after `prefix` and ended by a newline: one line, or for
// want of room after an unreadable block, that block's line first. Allocates nothing.
void put_refusal(std::ostream& out, const char* prefix, const refusal& r);

// The same lines as one text, without the last newline.
std::string refusal_text(const refusal& r, const char* prefix);

// The notice an install prints for each damaged RDSK candidate it skips.
void put_damaged_rdsk(std::ostream& out, const char* prefix, block_number n);
std::string damaged_rdsk_text(block_number n, const char* prefix);

} // namespace kestrovane
