// SPDX-License-Identifier: GPL-2.0-or-later
// Walking the lists the readers follow to the table, and the blocks an install leaves alone.
#include "disk/guarded_blocks.hpp"

#include <algorithm>
#include <unordered_set>

namespace kestrovane {

namespace {

// Where the RDSK block's other lists end. Their readers are other systems that load file
// systems and drive code from these disks: END_OF_CHAIN ends a list for every one of them. A
// link of 0 ends it too: it names block 0, where the RDSK block or the disk's other table
// lies and no list starts, and a reader that takes links as signed longwords (as Linux takes
// the PART list's) stops there. Any other link, the top bit set or not, is followed as far as
// the device reaches, since a reader that takes links as block numbers goes there. As on the
// PART list, links count blocks of the RDB's own size, and the first 512 bytes of each are
// read.
constexpr bool list_goes_on(longword link) {
    return link != END_OF_CHAIN && link != 0;
}

class list_walker {
public:
    list_walker(const block_source& src, std::vector<list_block>& into) : src_(src), into_(into) {}

    // Follows the list from `link`, recording each block it reads; gives the heads of the
    // LSEG lists its FSHD blocks name, for a file-system list.
    std::vector<longword> walk(longword link, std::uint64_t blksize, list_kind kind) {
        std::vector<longword> segments;
        std::unordered_set<std::uint64_t> seen;
        disk_block block{};
        while (list_goes_on(link)) {
            const std::uint64_t n = std::uint64_t{link} * blksize;
            if (!seen.insert(n).second || src_.read(n, block) == read_status::unreadable) {
                break;
            }
            into_.push_back({n, kind});
            // A reader loads the segments of a block it takes for a header.
            if (kind == list_kind::file_systems && block_id(block) == ID_FSHD) {
                segments.push_back(load_be32(block, list_field::segments));
            }
            link = load_be32(block, list_field::next);
        }
        return segments;
    }

private:
    const block_source& src_;
    std::vector<list_block>& into_;
};

} // namespace

std::vector<list_block> list_paths(const block_source& src, std::span<const reader_list> lists) {
    std::vector<list_block> paths;
    for (const reader_list& list : lists) {
        for (const std::uint64_t n : list.table.path) {
            paths.push_back({n, list_kind::part});
        }
    }
    list_walker walker(src, paths);
    for (const reader_list& list : lists) {
        disk_block rdsk{};
        if (src.read(list.rdsk, rdsk) == read_status::unreadable) {
            continue;
        }
        const std::uint64_t blksize = load_be32(rdsk, rdsk_field::block_bytes) / BLOCK_SIZE;
        walker.walk(load_be32(rdsk, list_field::bad_blocks), blksize, list_kind::bad_blocks);
        for (const longword head : walker.walk(load_be32(rdsk, list_field::file_systems), blksize,
                                               list_kind::file_systems)) {
            walker.walk(head, blksize, list_kind::segments);
        }
        walker.walk(load_be32(rdsk, list_field::drive_init), blksize, list_kind::drive_init);
    }
    // Each block once, under the first list found through it.
    std::stable_sort(paths.begin(), paths.end(),
                     [](const list_block& a, const list_block& b) { return a.number < b.number; });
    paths.erase(
        std::unique(paths.begin(), paths.end(),
                    [](const list_block& a, const list_block& b) { return a.number == b.number; }),
        paths.end());
    return paths;
}

guarded_blocks::guarded_blocks(claimed_blocks partitions, std::vector<list_block> paths)
    : partitions_(std::move(partitions)), paths_(std::move(paths)) {}

std::optional<list_kind> guarded_blocks::on_path(std::uint64_t n) const {
    const auto at = std::lower_bound(
        paths_.begin(), paths_.end(), n,
        [](const list_block& b, std::uint64_t number) { return b.number < number; });
    if (at == paths_.end() || at->number != n) {
        return std::nullopt;
    }
    return at->list;
}

guarded_blocks guarded_blocks_of(const block_source& src, std::span<const reader_list> lists) {
    return {partition_blocks(lists), list_paths(src, lists)};
}

guarded_blocks guarded_blocks_of(const block_source& src, const found_rdb& rdb) {
    return guarded_blocks_of(src, partition_lists(src, rdb));
}

} // namespace kestrovane
