// SPDX-License-Identifier: GPL-2.0-or-later
// Planning an install in the held writes, and carrying it out group by group: the RDSK block
// cleared when blocks it reaches are reused, then the erasures and the chain, then the link.
#include "bootchain/install.hpp"

#include "bootchain/boot_block.hpp"
#include "bootchain/write.hpp"

#include <algorithm>
#include <iterator>

namespace kestrovane {

std::optional<install_plan> plan_install(const device& dev, const found_rdb& rdb,
                                         std::uint64_t image_bytes, no_room* why) {
    if (!area_can_hold(dev, rdb, chain_blocks(image_bytes))) {
        return std::nullopt;
    }
    install_plan plan;
    const claimed_blocks partitions = partition_blocks(dev, rdb);
    plan.old_chain = erase_boot_chain(dev, rdb.block, partitions);
    auto placement = find_chain_blocks(dev, rdb, partitions, chain_blocks(image_bytes), why);
    if (!placement) {
        return std::nullopt;
    }
    plan.chain = std::move(placement->blocks);
    plan.reclaimed = std::move(placement->reclaimed);

    std::vector<block_number> pointed_at = plan.old_chain.blocks;
    if (plan.old_chain.end_link != END_OF_CHAIN) {
        pointed_at.push_back(plan.old_chain.end_link);
    }
    const auto past_area = reached_past_area(dev, plan.old_chain);
    pointed_at.insert(pointed_at.end(), past_area.begin(), past_area.end());
    std::sort(pointed_at.begin(), pointed_at.end());
    // The chain's blocks ascend, as the free-block search hands them out.
    plan.clear_rdsk_first = std::any_of(plan.chain.begin(), plan.chain.end(), [&](block_number n) {
        return std::binary_search(pointed_at.begin(), pointed_at.end(), n);
    });
    std::vector<block_number> erased = plan.old_chain.blocks;
    std::sort(erased.begin(), erased.end());
    std::set_difference(erased.begin(), erased.end(), plan.chain.begin(), plan.chain.end(),
                        std::back_inserter(plan.erased_only));
    return plan;
}

std::uint64_t device_writes(const install_plan& plan) {
    return plan.erased_only.size() + plan.chain.size() + (plan.clear_rdsk_first ? 2 : 1);
}

unsigned device_flushes(const install_plan& plan) {
    return plan.clear_rdsk_first ? 3 : 2;
}

namespace {

carry_out_result stopped(std::ostream& out, bool line_open, carry_out_status status,
                         block_number failed_block = 0) {
    if (line_open) {
        out << '\n' << std::flush;
    }
    return {status, failed_block};
}

} // namespace

carry_out_result carry_out(const device& dev, found_rdb& rdb, const install_plan& plan,
                           std::ostream& out) {
    const block_number rdsk_block[] = {rdb.number};
    // The RDSK block is held before anything goes out, so that writing it later only
    // replaces what is held and allocates nothing.
    set_checksum(rdb.block);
    disk_block first_rdsk = rdb.block;
    if (plan.clear_rdsk_first) {
        store_be32(first_rdsk, rdsk_field::boot_chain, END_OF_CHAIN);
        set_checksum(first_rdsk);
    }
    write_block(dev, rdb.number, first_rdsk);

    out << "kestrovane-install: Erasing old slb ..." << std::flush;
    if (plan.clear_rdsk_first) {
        if (const auto failed = put_blocks(dev, rdsk_block)) {
            return stopped(out, true, carry_out_status::write_failed, *failed);
        }
        if (!flush_device(dev)) {
            return stopped(out, true, carry_out_status::flush_failed);
        }
    }
    if (const auto failed = put_blocks(dev, plan.erased_only)) {
        return stopped(out, true, carry_out_status::write_failed, *failed);
    }
    out << " done!\n";

    out << "kestrovane-install: Writing new slb ..." << std::flush;
    if (const auto failed = put_blocks(dev, plan.chain)) {
        return stopped(out, true, carry_out_status::write_failed, *failed);
    }
    // Nothing may name the chain before all of it is on the device.
    if (!flush_device(dev)) {
        return stopped(out, true, carry_out_status::flush_failed);
    }
    out << " done!\n" << std::flush;

    rewrite_rdb(dev, rdb.block, rdb.number);
    if (const auto failed = put_blocks(dev, rdsk_block)) {
        return stopped(out, false, carry_out_status::write_failed, *failed);
    }
    if (!flush_device(dev)) {
        return stopped(out, false, carry_out_status::flush_failed);
    }
    return {};
}

} // namespace kestrovane
