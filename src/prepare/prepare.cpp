// SPDX-License-Identifier: GPL-2.0-or-later
// The order of a run up to its first write: check everything that can be checked and work the
// whole install out in memory.
#include "prepare/prepare.hpp"

#include "bootchain/write.hpp"
#include "prepare/image.hpp"

#include <exception>
#include <utility>

namespace kestrovane {

namespace {

void prepare(const device& dev, const char* image_path, preparation& result) {
    rdb_search search = search_rdb(dev);
    result.damaged_rdsk = std::move(search.bad_checksum);
    std::optional<found_rdb>& rdb = search.found;
    if (!rdb) {
        result.refused = refusal{refusal_kind::cannot_find_rdb};
        return;
    }
    std::optional<opened_image> image = open_image(image_path, result.refused);
    if (!image) {
        return;
    }
    // Erasing the old chain and finding the new one's blocks happen in memory: a chain that
    // does not fit is refused with the disk untouched, and the image is not read for it.
    no_room why;
    std::optional<install_plan> plan = plan_install(dev, *rdb, image->size, &why);
    if (!plan) {
        result.refused = refusal{refusal_kind::no_room};
        result.refused.unreadable = why.unreadable;
        return;
    }
    block_number unreadable = 0;
    std::optional<std::vector<disk_block>> erasures = erased_only_blocks(dev, *plan, unreadable);
    if (!erasures) {
        result.refused = refusal{refusal_kind::cannot_read_block, unreadable};
        return;
    }
    std::optional<laid_out_chain> chain =
        lay_out_boot_chain(image->fd.get(), image->size, plan->chain);
    if (!chain || !image->fd.close()) {
        result.refused = refusal{refusal_kind::cannot_read_image, image_path};
        return;
    }
    store_be32(rdb->block, rdsk_field::boot_chain, plan->chain.front());
    install_writes writes{std::move(*erasures), std::move(*chain)};
    // Every reader must find the same table, with the same partitions, at every point of the
    // install where a crash could stop it.
    if (!keeps_table_views(dev, *rdb, *plan, writes)) {
        result.refused = refusal{refusal_kind::table_would_change};
        return;
    }
    result.install = prepared_install{std::move(*rdb), std::move(*plan), std::move(writes)};
}

} // namespace

preparation prepare_install(const device& dev, const char* image_path) {
    preparation result;
    // Allocations are all that throws here (std::bad_alloc, or std::length_error for a size
    // beyond what a container can hold).
    try {
        prepare(dev, image_path, result);
    } catch (const std::exception&) {
        result.install.reset();
        result.refused = refusal{refusal_kind::not_enough_memory};
    }
    return result;
}

std::optional<refusal> refuse_unwritable(const device& dev, const char* device_path) {
    if (opens_for_writing(dev, device_path)) {
        return std::nullopt;
    }
    return refusal{refusal_kind::cannot_open_device, device_path};
}

} // namespace kestrovane
