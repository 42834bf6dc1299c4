// SPDX-License-Identifier: GPL-2.0-or-later
// Following the PART list the way Linux's block/partitions/amiga.c does, step for step, so
// that the partitions this tool protects are the ones the kernel serves.
#include "disk/partition_table.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace kestrovane {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The kernel takes a link as a signed longword: 0, END_OF_CHAIN and every other link with
// the top bit set end the list.
constexpr bool links_on(longword link) {
    return link != 0 && link <= 0x7FFFFFFF;
}

// The partition a valid PART block describes, in 512-byte blocks; nothing when its size is
// zero or a product or sum of its numbers would overflow where the kernel checks.
std::optional<partition_extent> extent_of(const disk_block& part, std::uint64_t blksize) {
    const std::uint64_t heads = load_be32(part, part_field::surfaces);
    const std::uint64_t sectors = load_be32(part, part_field::blocks_per_track);
    // Blocks per cylinder, held in 32 bits by the kernel: first in the RDB's own block
    // size, then in 512-byte blocks.
    std::uint64_t cylinder = heads * sectors;
    if (cylinder > U32_MAX) {
        return std::nullopt;
    }
    cylinder *= blksize;
    if (cylinder > U32_MAX) {
        return std::nullopt;
    }
    const std::uint64_t lo = load_be32(part, part_field::low_cyl);
    const std::uint64_t hi = load_be32(part, part_field::high_cyl);
    const std::uint64_t first = lo * cylinder;
    // In 64 bits with wrap-around, as the kernel works it out: a high cylinder one below the
    // low one gives zero, and any lower one a size whose end overflows below.
    const std::uint64_t count = (hi - lo + 1) * cylinder;
    if (count == 0 || first + count < first) {
        return std::nullopt;
    }
    return partition_extent{first, count};
}

} // namespace

std::optional<partition_extent> part_block_extent(const disk_block& part, read_status status,
                                                  part_sums sums, std::uint64_t blksize) {
    const bool summed =
        kernel_sum(part) == 0 || (sums == part_sums::either && status == read_status::valid);
    if (block_id(part) != ID_PART || !summed) {
        return std::nullopt;
    }
    return extent_of(part, blksize);
}

partition_table read_partitions(const block_source& src, const found_rdb& rdb, part_sums sums) {
    partition_table table;
    // The list's links count blocks of the RDB's own size; the kernel reads the first 512
    // bytes of each. A size below 512 makes the multiplier zero, and every link block 0.
    const std::uint64_t blksize = load_be32(rdb.block, rdsk_field::block_bytes) / BLOCK_SIZE;
    longword link = load_be32(rdb.block, rdsk_field::partition_list);
    disk_block part{};
    for (unsigned read = 0; links_on(link) && read < PART_LIST_LIMIT; ++read) {
        // Below 2^31 times below 2^23, in 64 bits as the kernel's sector_t: no product wraps
        // and its overflow check never fires, so a link can name a block past 2^32 - 1, and
        // Linux reads that block.
        const std::uint64_t n = link * blksize;
        const read_status status = src.read(n, part);
        if (status == read_status::unreadable) {
            table.unreadable = true;
            break;
        }
        table.path.push_back(n);
        // The next link is taken before the block is judged, so the list goes on past a
        // block that is not a PART block or whose sum is wrong.
        link = load_be32(part, part_field::next);
        if (const auto extent = part_block_extent(part, status, sums, blksize)) {
            table.extents.push_back(*extent);
        }
    }
    return table;
}

std::vector<listed_partition> listed_partitions(const partition_table& table,
                                                std::uint64_t device_blocks) {
    std::vector<listed_partition> listed;
    if (table.unreadable) {
        return listed;
    }
    unsigned number = 0;
    for (const partition_extent& e : table.extents) {
        ++number;
        if (e.first >= device_blocks) {
            continue;
        }
        listed.push_back({number, e.first, std::min(e.count, device_blocks - e.first)});
    }
    return listed;
}

claimed_blocks::claimed_blocks(std::span<const partition_extent> extents) {
    std::vector<partition_extent> sorted(extents.begin(), extents.end());
    std::sort(
        sorted.begin(), sorted.end(),
        [](const partition_extent& a, const partition_extent& b) { return a.first < b.first; });
    // read_partitions() lets no end overflow; an extent from elsewhere is cut at 2^64 - 1.
    const auto end_of = [](const partition_extent& e) {
        return e.count > std::numeric_limits<std::uint64_t>::max() - e.first
                   ? std::numeric_limits<std::uint64_t>::max()
                   : e.first + e.count;
    };
    for (const partition_extent& e : sorted) {
        if (e.count == 0) {
            continue;
        }
        if (!runs_.empty() && e.first <= runs_.back().first + runs_.back().count) {
            partition_extent& last = runs_.back();
            last.count = std::max(last.first + last.count, end_of(e)) - last.first;
        } else {
            runs_.push_back({e.first, end_of(e) - e.first});
        }
    }
}

bool claimed_blocks::contains(std::uint64_t n) const {
    return next_unclaimed(n) != n;
}

std::uint64_t claimed_blocks::next_unclaimed(std::uint64_t n) const {
    // The last run that starts at or below n is the only one that can hold it.
    const auto after = std::upper_bound(
        runs_.begin(), runs_.end(), n,
        [](std::uint64_t block, const partition_extent& run) { return block < run.first; });
    if (after == runs_.begin()) {
        return n;
    }
    const partition_extent& run = *(after - 1);
    return n - run.first < run.count ? run.first + run.count : n;
}

std::vector<listed_partition> linux_listed_partitions(const block_source& src) {
    const kernel_rdb_search search = kernel_search_rdb(src);
    if (!search.found) {
        return {};
    }
    return listed_partitions(read_partitions(src, *search.found), src.block_count());
}

table_views read_table_views(const block_source& src) {
    table_views views;
    const kernel_rdb_search kernel = kernel_search_rdb(src);
    views.kernel_search_unreadable = kernel.unreadable;
    if (kernel.found) {
        views.kernel_rdsk = kernel.found->number;
        views.kernel_listed =
            listed_partitions(read_partitions(src, *kernel.found), src.block_count());
    }
    if (const std::optional<found_rdb> tool = search_rdb(src).found) {
        views.tool_rdsk = tool->number;
        views.tool_list = read_partitions(src, *tool, part_sums::either);
    }
    return views;
}

std::vector<reader_list> partition_lists(const block_source& src, const found_rdb& rdb) {
    std::vector<reader_list> lists;
    lists.push_back({rdb.number, true, false, read_partitions(src, rdb, part_sums::either)});
    const kernel_rdb_search kernel = kernel_search_rdb(src);
    if (kernel.found && kernel.found->number == rdb.number) {
        lists.front().kernel_reads = true;
    } else if (kernel.found) {
        lists.push_back({kernel.found->number, false, true,
                         read_partitions(src, *kernel.found, part_sums::either)});
    }
    return lists;
}

claimed_blocks partition_blocks(std::span<const reader_list> lists) {
    std::vector<partition_extent> extents;
    for (const reader_list& list : lists) {
        extents.insert(extents.end(), list.table.extents.begin(), list.table.extents.end());
    }
    return claimed_blocks(extents);
}

claimed_blocks partition_blocks(const device& dev, const found_rdb& rdb) {
    return partition_blocks(partition_lists(dev, rdb));
}

} // namespace kestrovane
