// SPDX-License-Identifier: GPL-2.0-or-later
// Planning an install in memory, and carrying it out group by group: the RDSK block cleared
// when blocks it reaches are reused, then the erasures and the chain, then the link.
#include "bootchain/install.hpp"

#include "bootchain/boot_block.hpp"
#include "bootchain/write.hpp"

#include <algorithm>
#include <iterator>
#include <span>

namespace kestrovane {

namespace {

// Whether two sets of runs hold a block in common, in one pass over both.
bool share_any(const claimed_blocks& a, const claimed_blocks& b) {
    auto i = a.runs().begin();
    auto j = b.runs().begin();
    while (i != a.runs().end() && j != b.runs().end()) {
        if (i->first + i->count <= j->first) {
            ++i;
        } else if (j->first + j->count <= i->first) {
            ++j;
        } else {
            return true;
        }
    }
    return false;
}

// The blocks of `from` that `taken` does not hold, in ascending order, in one pass over the
// runs of both.
std::vector<block_number> blocks_not_taken(const claimed_blocks& from,
                                           const claimed_blocks& taken) {
    std::vector<block_number> left;
    auto j = taken.runs().begin();
    for (const partition_extent& run : from.runs()) {
        std::uint64_t n = run.first;
        const std::uint64_t end = run.first + run.count;
        while (n < end) {
            while (j != taken.runs().end() && j->first + j->count <= n) {
                ++j;
            }
            const std::uint64_t until =
                j == taken.runs().end() ? end : std::min(end, std::max(j->first, n));
            for (; n < until; ++n) {
                left.push_back(static_cast<block_number>(n));
            }
            if (j != taken.runs().end() && j->first <= n) {
                n = std::min(end, j->first + j->count);
            }
        }
    }
    return left;
}

} // namespace

std::optional<install_plan> plan_install(const device& dev, const found_rdb& rdb,
                                         std::uint64_t image_bytes, no_room* why) {
    if (!area_can_hold(dev, rdb, chain_blocks(image_bytes))) {
        return std::nullopt;
    }
    install_plan plan;
    known_blocks known{guarded_blocks_of(dev, rdb), {}};
    // The walk and the search read these between them: in long runs, each once.
    expect_reads(dev, rdb.number + 1,
                 surely_searched(rdb, known.guarded, chain_blocks(image_bytes)));
    plan.old_chain = erase_boot_chain(dev, rdb.block, known.guarded);
    known.erased = block_runs(plan.old_chain.blocks);
    auto placement = find_chain_blocks(dev, rdb, known, chain_blocks(image_bytes), why);
    if (!placement) {
        return std::nullopt;
    }
    plan.chain = std::move(placement->blocks);
    plan.reclaimed = std::move(placement->reclaimed);

    // The chain's blocks ascend, as the free-block search hands them out. The disk points at
    // the old chain's blocks, the block its last link names, and what boot firmware reaches
    // past the area.
    const claimed_blocks chain = block_runs(plan.chain);
    std::vector<block_number> reached = reached_by_firmware(dev, plan.old_chain);
    if (plan.old_chain.end_link != END_OF_CHAIN) {
        reached.push_back(plan.old_chain.end_link);
    }
    plan.clear_rdsk_first = share_any(chain, known.erased) ||
                            std::any_of(reached.begin(), reached.end(),
                                        [&](block_number n) { return chain.contains(n); });
    plan.erased_only = blocks_not_taken(known.erased, chain);
    return plan;
}

std::optional<std::vector<disk_block>>
erased_only_blocks(const device& dev, const install_plan& plan, block_number& unreadable) {
    std::vector<disk_block> erasures(plan.erased_only.size());
    for (std::size_t i = 0; i < erasures.size(); ++i) {
        if (read_block(dev, plan.erased_only[i], erasures[i]) == read_status::unreadable) {
            unreadable = plan.erased_only[i];
            return std::nullopt;
        }
        erase_block(erasures[i]);
    }
    return erasures;
}

namespace {

// The RDSK block as the install writes it at the end, and as it writes it first when the
// plan clears it.
disk_block final_rdsk(const disk_block& rdsk) {
    disk_block sealed = rdsk;
    set_checksum(sealed);
    return sealed;
}

disk_block cleared_rdsk(const disk_block& rdsk) {
    disk_block cleared = rdsk;
    store_be32(cleared, rdsk_field::boot_chain, END_OF_CHAIN);
    set_checksum(cleared);
    return cleared;
}

} // namespace

namespace {

// A new chain that takes no block the disk points at leaves the old chain named, and
// bootable, until the relink: its blocks are freed only after it, when nothing names them.
bool frees_old_chain_last(const install_plan& plan) {
    return !plan.clear_rdsk_first && !plan.erased_only.empty();
}

} // namespace

// The states are those a crash between two groups can leave, in the order carry_out() writes
// the groups. Within a group only blocks that no reader reads as its table are written (the
// erasures and the chain take no RDSK, PART or list block, and give no block the RDSK id), so
// no state inside one differs from its ends.
bool keeps_table_views(const device& dev, const found_rdb& rdb, const install_plan& plan,
                       const install_writes& writes) {
    const table_views before = read_table_views(dev);
    const disk_block cleared = cleared_rdsk(rdb.block);
    const disk_block last = final_rdsk(rdb.block);
    const std::span<const block_number> rdsk(&rdb.number, 1);
    // The plan's lists ascend: the erased-only blocks sorted, the chain as the search hands
    // its blocks out.
    const overlay erasures{plan.erased_only, writes.erasures};
    const overlay chain{plan.chain, writes.chain.view()};
    const overlay relink{rdsk, {&last, 1}};
    std::vector<overlay> groups;
    if (plan.clear_rdsk_first) {
        groups = {{rdsk, {&cleared, 1}}, erasures, chain, relink};
    } else if (frees_old_chain_last(plan)) {
        groups = {chain, relink, erasures};
    } else {
        groups = {erasures, chain, relink};
    }
    std::vector<overlay> written;
    for (const overlay& group : groups) {
        written.push_back(group);
        if (read_table_views(block_source(dev, written)) != before) {
            return false;
        }
    }
    return true;
}

std::uint64_t device_writes(const install_plan& plan) {
    return plan.erased_only.size() + plan.chain.size() + (plan.clear_rdsk_first ? 2 : 1);
}

unsigned device_flushes(const install_plan& plan) {
    return plan.clear_rdsk_first || frees_old_chain_last(plan) ? 3 : 2;
}

namespace {

carry_out_result stopped(std::ostream& out, bool line_open, carry_out_status status,
                         block_number failed_block = 0) {
    if (line_open) {
        out << '\n' << std::flush;
    }
    return {status, failed_block};
}

std::span<const std::uint8_t> bytes_of(std::span<const disk_block> blocks) {
    return {blocks.empty() ? nullptr : blocks.front().data(), blocks.size() * BLOCK_SIZE};
}

// Writes blocks[i] as block numbers[i], each run of consecutive numbers in one go; gives the
// first block that did not reach the device.
std::optional<block_number> write_runs(const device& dev, std::span<const block_number> numbers,
                                       std::span<const disk_block> blocks) {
    std::size_t start = 0;
    while (start < numbers.size()) {
        std::size_t end = start + 1;
        while (end < numbers.size() && numbers[end] == numbers[end - 1] + 1) {
            ++end;
        }
        if (const auto failed =
                write_blocks(dev, numbers[start], bytes_of(blocks.subspan(start, end - start)))) {
            return failed;
        }
        start = end;
    }
    return std::nullopt;
}

} // namespace

carry_out_result carry_out(const device& dev, found_rdb& rdb, const install_plan& plan,
                           const install_writes& writes, std::ostream& out) {
    set_checksum(rdb.block);
    const disk_block first_rdsk = cleared_rdsk(rdb.block);

    out << "kestrovane-install: Erasing old slb ..." << std::flush;
    if (plan.clear_rdsk_first) {
        if (!write_block(dev, rdb.number, first_rdsk)) {
            return stopped(out, true, carry_out_status::write_failed, rdb.number);
        }
        if (!flush_device(dev)) {
            return stopped(out, true, carry_out_status::flush_failed);
        }
        if (const auto failed = write_runs(dev, plan.erased_only, writes.erasures)) {
            return stopped(out, true, carry_out_status::write_failed, *failed);
        }
    }
    out << " done!\n";

    out << "kestrovane-install: Writing new slb ..." << std::flush;
    if (const auto failed = write_runs(dev, plan.chain, writes.chain.view())) {
        return stopped(out, true, carry_out_status::write_failed, *failed);
    }
    // Nothing may name the chain before all of it is on the device.
    if (!flush_device(dev)) {
        return stopped(out, true, carry_out_status::flush_failed);
    }
    out << " done!\n" << std::flush;

    if (!rewrite_rdb(dev, rdb.block, rdb.number)) {
        return stopped(out, false, carry_out_status::write_failed, rdb.number);
    }
    if (!flush_device(dev)) {
        return stopped(out, false, carry_out_status::flush_failed);
    }
    // The old chain stayed named and whole up to the relink; nothing names it now.
    if (frees_old_chain_last(plan)) {
        if (const auto failed = write_runs(dev, plan.erased_only, writes.erasures)) {
            return stopped(out, false, carry_out_status::write_failed, *failed);
        }
        if (!flush_device(dev)) {
            return stopped(out, false, carry_out_status::flush_failed);
        }
    }
    return {};
}

} // namespace kestrovane
