// SPDX-License-Identifier: GPL-2.0-or-later
// The chain listing, over the installer's own walk: what the inspector shows is what an
// install frees.
#include "inspect/chain.hpp"

#include "bootchain/boot_block.hpp"

#include <algorithm>
#include <iterator>

namespace kestrovane {

namespace {

// One row for each way a chain can end; name_of() returns the row whose `end` matches. Only
// end_of_chain has a null tail, so end_text() gives just its lead and no block number.
constexpr chain_end_name END_NAMES[] = {
    {chain_end::end_of_chain, "end_of_chain", "ends with END_OF_CHAIN", nullptr},
    {chain_end::outside_area, "above_rdb_blocks_hi", "ends at a link to block ",
     ", above rdb_blocks_hi"},
    {chain_end::in_partition, "in_partition", "ends at a link to block ", ", inside a partition"},
    {chain_end::on_list_path, "on_list_path", "ends at a link to block ",
     ", on a list that a reader of the table follows or on data its bad-block list names"},
    {chain_end::past_device_end, "past_device_end", "ends at a link to block ",
     ", past the end of the device"},
    {chain_end::unreadable, "unreadable", "ends at block ", ", which cannot be read"},
    {chain_end::bad_checksum, "bad_checksum", "ends at block ", ", whose checksum is wrong"},
    {chain_end::not_boot, "not_boot", "ends at block ", ", which is not a BOOT block"},
    {chain_end::cycle, "cycle", "ends at a link back to block ", ", a cycle"},
};

// The block is read again here rather than taken from the walk. checksum_valid holds only for
// read_status::valid. readable holds for every status but unreadable, so a block with a wrong sum
// is still readable and still shows its fields.
chain_row read_row(const device& dev, block_number n) {
    disk_block block{};
    const read_status status = read_block(dev, n, block);
    return {n,
            block_id(block),
            load_be32(block, boot_field::next),
            load_be32(block, block_header::summed_longs),
            status == read_status::valid,
            status != read_status::unreadable};
}

} // namespace

const chain_end_name& name_of(chain_end end) {
    return *std::find_if(std::begin(END_NAMES), std::end(END_NAMES),
                         [&](const chain_end_name& e) { return e.end == end; });
}

// For example, bad_checksum with link 5 gives "ends at block 5, whose checksum is wrong". For
// end_of_chain the link is ignored.
std::string end_text(chain_end end, block_number link) {
    const chain_end_name& name = name_of(end);
    return name.tail == nullptr ? name.lead : name.lead + std::to_string(link) + name.tail;
}

chain_summary summarize_chain(const device& dev, const chain_walk& walk) {
    chain_summary summary;
    summary.blocks = walk.blocks.size();
    summary.end = walk.end;
    summary.end_link = walk.end_link;
    // The longwords come from each block's own summed_longs field, read fresh, and not from
    // anything the walk kept.
    for (const block_number n : walk.blocks) {
        summary.longs += boot_data_longs(read_row(dev, n).summed_longs);
    }
    // Only these two ends stop at a block that was read and has something to show. Every other end
    // leaves `stop` empty.
    if (walk.end == chain_end::bad_checksum || walk.end == chain_end::not_boot) {
        summary.stop = read_row(dev, walk.end_link);
    }
    return summary;
}

void for_each_chain_row(const device& dev, const chain_walk& walk,
                        const std::function<bool(const chain_row&)>& row) {
    // The rows come in the walk's order, link by link, not in block order. Blocks after the one
    // where `row` says no are never read.
    for (const block_number n : walk.blocks) {
        if (!row(read_row(dev, n))) {
            return;
        }
    }
}

} // namespace kestrovane
