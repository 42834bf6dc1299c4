// SPDX-License-Identifier: GPL-2.0-or-later
// The words of every refusal: each kind found in the one table, with the JSON token that
// scripts match on, no two kinds sharing one.
#include "prepare/refusal.hpp"
#include "words/refusal_words.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace kestrovane {
namespace {

// The token each kind must carry; nothing past the last kind. Without a default, a kind added
// to refusal_kind and left out here stops the build (-Wswitch).
const char* expected_token(refusal_kind kind) {
    switch (kind) {
    case refusal_kind::usage:
        return "usage";
    case refusal_kind::not_enough_memory:
        return "not_enough_memory";
    case refusal_kind::cannot_open_device:
        return "cannot_open_device";
    case refusal_kind::cannot_print:
        return "cannot_print";
    case refusal_kind::cannot_lock_device:
        return "cannot_lock_device";
    case refusal_kind::cannot_find_rdb:
        return "cannot_find_rdb";
    case refusal_kind::cannot_stat_image:
        return "cannot_stat_image";
    case refusal_kind::image_not_regular:
        return "image_not_regular";
    case refusal_kind::cannot_open_image:
        return "cannot_open_image";
    case refusal_kind::cannot_read_image:
        return "cannot_read_image";
    case refusal_kind::image_too_small:
        return "image_too_small";
    case refusal_kind::cannot_read_block:
        return "cannot_read_block";
    case refusal_kind::no_room:
        return "no_room";
    case refusal_kind::table_would_change:
        return "table_would_change";
    case refusal_kind::cannot_write_block:
        return "cannot_write_block";
    case refusal_kind::cannot_write_device:
        return "cannot_write_device";
    }
    return nullptr;
}

TEST(RefusalWords, EveryKindCarriesItsOwnToken) {
    std::set<std::string> tokens;
    // The kinds are numbered from 0 without gaps, so this meets every one of them.
    for (int value = 0; expected_token(static_cast<refusal_kind>(value)) != nullptr; ++value) {
        const auto kind = static_cast<refusal_kind>(value);
        SCOPED_TRACE(expected_token(kind));
        const refusal_words& words = words_of(kind);
        EXPECT_EQ(words.what, kind);
        EXPECT_STREQ(words.token, expected_token(kind));
        EXPECT_TRUE(tokens.insert(words.token).second) << "another kind carries " << words.token;
    }
}

} // namespace
} // namespace kestrovane
