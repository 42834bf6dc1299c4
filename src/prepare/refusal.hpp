// SPDX-License-Identifier: GPL-2.0-or-later
// Why a run refuses, as a value: what was refused and its subject, a path or a block number.
// Only the tools word it, from one table (src/words/refusal_words).
#pragma once

#include "disk/disk_block.hpp"

#include <optional>

namespace kestrovane {

enum class refusal_kind {
    usage,               // path: the program's name
    not_enough_memory,   // memory or stack ran out before the first write
    cannot_open_device,  // path: the device
    cannot_print,        // path: the device, which one of the output streams is
    cannot_lock_device,  // path: the device
    cannot_find_rdb,     // no valid RDSK block among the first sixteen
    cannot_stat_image,   // path: the image
    image_not_regular,   // path: the image
    cannot_open_image,   // path: the image
    cannot_read_image,   // path: the image
    image_too_small,     // path: the image, which holds no whole longword
    cannot_read_block,   // block
    table_would_change,  // a reader would read another table, or other partitions, after it
    no_room,             // the chain does not fit; `unreadable` may name why
    cannot_write_block,  // block
    cannot_write_device, // path: the device
};

// Paths are not copied: they are the caller's, and making this value never allocates, so
// that memory running out can be refused too.
struct refusal {
    refusal_kind what = refusal_kind::not_enough_memory;
    const char* path = nullptr;
    block_number block = 0;
    // For no_room: the first block of the area that could not be read, whose room may be
    // missing.
    std::optional<block_number> unreadable;

    refusal() = default;
    explicit refusal(refusal_kind kind, const char* subject = nullptr)
        : what(kind), path(subject) {}
    refusal(refusal_kind kind, block_number subject) : what(kind), block(subject) {}
};

} // namespace kestrovane
