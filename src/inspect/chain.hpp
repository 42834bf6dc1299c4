// SPDX-License-Identifier: GPL-2.0-or-later
// The listing of the boot chain: its length, how it ends, and its blocks one row each, with
// the one table that names each way a chain can end in both forms.
#pragma once

#include "bootchain/erase.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kestrovane {

// A block as the listing shows it, read as it comes.
struct chain_row {
    block_number block;
    longword id;
    block_number next;
    longword summed_longs;
    bool checksum_valid;
    bool readable;
};

// How a chain ends, in the text form's words and as the JSON form's token. The text is
// `lead`, then the link's number and `tail` when there is a tail.
struct chain_end_name {
    chain_end end;
    const char* token;
    const char* lead;
    const char* tail;
};
const chain_end_name& name_of(chain_end end);

// "ends at block 5, whose checksum is wrong": the text form's words for how a chain ends.
std::string end_text(chain_end end, block_number link);

struct chain_summary {
    std::uint64_t blocks = 0;
    std::uint64_t longs = 0;
    chain_end end = chain_end::end_of_chain;
    block_number end_link = END_OF_CHAIN;
    // The block the walk stopped at, when it is one to show: a bad sum or another kind.
    std::optional<chain_row> stop;

    // No chain at all: boot_chain holds END_OF_CHAIN.
    bool none() const { return blocks == 0 && end == chain_end::end_of_chain; }
};

// Reads each block of the walk once, and the one it stopped at, and keeps none of them.
chain_summary summarize_chain(const device& dev, const chain_walk& walk);

// Reads the chain's blocks again, one at a time, and hands each on as a row: a device can
// change or fail between two reads, and the listing then says so rather than show a stale
// row. Stops when `row` says no.
void for_each_chain_row(const device& dev, const chain_walk& walk,
                        const std::function<bool(const chain_row&)>& row);

} // namespace kestrovane
