// SPDX-License-Identifier: GPL-2.0-or-later
// The hostile RDB disk generator: a seed picks the size, the RDSK candidates and how each is
// summed, their PART lists and old boot chains; everything is laid out as 512-byte blocks.
#include "support/hostile_rdb.hpp"

#include "bootchain/boot_block.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace kestrovane::test {

namespace {

constexpr std::uint64_t TWO_32 = std::uint64_t{1} << 32;
constexpr longword WORD_MAX = 0xFFFFFFFF;
// The longword Linux zeroes on its second try at an RDSK block's sum.
constexpr std::size_t TRASHED_WORD = 0xdc;

// Offsets written here beyond those the tools read.
constexpr std::size_t RDSK_BLOCK_BYTES = 16, RDSK_BAD_BLOCKS = 24, RDSK_PART_LIST = 28,
                      RDSK_FS_LIST = 32, RDSK_DRIVE_INIT = 36, RDSK_BOOT_CHAIN = 40,
                      RDSK_AREA_LO = 128, RDSK_AREA_HI = 132;
constexpr std::size_t PART_NEXT = 16, PART_ENV = 128, PART_HEADS = PART_ENV + 12,
                      PART_SECTORS = PART_ENV + 20, PART_LO = PART_ENV + 36,
                      PART_HI = PART_ENV + 40, PART_DOSTYPE = PART_ENV + 64;
constexpr std::size_t FSHD_SEGMENTS = 72;

// splitmix64: the same numbers from the same seed on every host and compiler.
class random_source {
public:
    explicit random_source(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
    bool percent(unsigned p) { return below(100) < p; }
    // A count or an index, which fits in size_t on every host.
    std::size_t small(std::size_t lo, std::size_t hi) {
        return static_cast<std::size_t>(between(lo, hi));
    }
    std::size_t index(std::size_t size) { return static_cast<std::size_t>(below(size)); }
    template <class T, std::size_t N>
    T pick(const T (&list)[N]) {
        return list[below(N)];
    }

private:
    std::uint64_t state_;
};

longword word_at(const disk_block& b, std::size_t i) {
    return load_be32(b, i * 4);
}
void add_to_word(disk_block& b, std::size_t i, longword delta) {
    store_be32(b, i * 4, word_at(b, i) + delta);
}

// Linux's test of an RDSK block: its sum, or failing that the sum with 0xdc zeroed.
bool kernel_takes_rdsk(disk_block b) {
    if (kernel_rule_sum(b) == 0) {
        return true;
    }
    store_be32(b, TRASHED_WORD, 0);
    return kernel_rule_sum(b) == 0;
}

// Sets the sums so that Linux's rule and the tool's take the block or not, as far as
// summed_longs lets them differ; the caller reads back what came of it.
void seal(disk_block& b, bool kernel, bool tool) {
    const longword n = load_be32(b, block_header::summed_longs);
    const std::size_t kc = n & 0x7F;
    const std::size_t tc = std::min<longword>(n, LONGS_PER_BLOCK);
    // A longword the tool sums and Linux does not, away from every field.
    const std::size_t spare = kc <= 120 ? 120 : 127;
    const bool differ = tc > kc && tc >= 3;
    if (kc >= 3) {
        add_to_word(b, 2, 0u - kernel_rule_sum(b));
    } else if (tc >= 3) {
        add_to_word(b, 2, 0u - tool_rule_sum(b));
    }
    if (differ) {
        add_to_word(b, spare, 0u - tool_rule_sum(b));
    }
    if (!kernel && kc >= 3) {
        add_to_word(b, 2, 1);
        if (tool && differ) {
            add_to_word(b, spare, WORD_MAX);
        }
    }
    if (!tool && tc >= 3) {
        add_to_word(b, differ ? spare : 2, 1);
    }
}

std::string hex(std::uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    do {
        s.insert(s.begin(), digits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return "0x" + s;
}

// Which rules take a block, as "k1t0".
std::string takes(bool kernel, bool tool) {
    return std::string("k") + (kernel ? "1" : "0") + "t" + (tool ? "1" : "0");
}

constexpr longword SUMMED_LONGS[] = {64, 64, 64, 0, 127, 128, 129, 0xC0, 200, WORD_MAX};
// RDSK blocks valid by both sums whose Linux sum covers the checksum but not boot_chain: no
// rewrite of boot_chain keeps them valid for both readers.
constexpr longword RESEALED_LONGS[] = {0x83,  0x86,       0x8A,       0x103,
                                       0x10A, 0xFFFFFF83, 0xFFFFFF85, 0xFFFFFF8A};
// Blocks of other ids that a list may run through: nothing, an erased BOOT block, a BOOT
// block, or anything.
enum class carrier { zero, erased, boot, random };

struct planned_part {
    std::uint64_t sector; // where the block lies
    longword link;        // the link that names it
};

class disk_plan {
public:
    explicit disk_plan(std::uint64_t seed) : r_(seed ^ 0x6B657374726F7661ull) { disk_.seed = seed; }

    hostile_disk make() {
        choose_size();
        choose_rdsk();
        for (auto& [n, block] : blocks_) {
            disk_.blocks.push_back({n, block});
        }
        return std::move(disk_);
    }

private:
    // Block 0 holds nothing but an RDSK block: other tables are looked for there.
    bool is_free(std::uint64_t n) const {
        return n != 0 && n < blocks_count_ && !blocks_.contains(n);
    }
    void put(std::uint64_t n, const disk_block& b) {
        if (n < blocks_count_) {
            blocks_[n] = b;
        }
    }
    void note(const std::string& text) { disk_.description += text; }

    void choose_size() {
        const std::uint64_t kind = r_.below(20);
        if (kind < 2) {
            blocks_count_ = r_.between(1, 15);
        } else if (kind < 13) {
            blocks_count_ = r_.between(64, 16384);
        } else if (kind < 17) {
            blocks_count_ = r_.between(1 << 16, 1 << 26);
        } else {
            blocks_count_ = TWO_32 + r_.below(TWO_32);
        }
        disk_.bytes = blocks_count_ * BLOCK_SIZE + (r_.percent(20) ? r_.between(1, 511) : 0);
        const longword sizes[] = {512,  512,  512,  512,  256, 1024, 1024,
                                  2048, 2048, 4096, 8192, 0,   768,  3000};
        block_bytes_ = r_.pick(sizes);
        if (blocks_count_ > TWO_32 && r_.percent(60)) {
            const longword big[] = {2048, 4096, 8192};
            block_bytes_ = r_.pick(big);
        }
        choose_size_near_2_32();
        const longword his[] = {15, 31, 63, 127, 255, 1023, 2047};
        area_lo_ = 0;
        area_hi_ = r_.pick(his);
        const std::uint64_t how = r_.below(10);
        if (how == 0) {
            area_hi_ =
                static_cast<longword>(std::min<std::uint64_t>(blocks_count_ + 100, WORD_MAX));
        } else if (how == 1) {
            area_hi_ = WORD_MAX;
        } else if (how == 2) {
            area_lo_ = 50;
            area_hi_ = 10;
        }
        note("seed " + std::to_string(disk_.seed) + " bytes " + std::to_string(disk_.bytes) +
             " blockbytes " + std::to_string(block_bytes_) + " area " + std::to_string(area_lo_) +
             ".." + std::to_string(area_hi_) + ";");
    }

    // Sometimes a block size within 1024 bytes of 2^32, whose sectors a link counts in the
    // millions: readers place its lists past the end of every disk here.
    void choose_size_near_2_32() {
        const bool near = r_.percent(4);
        if (!near) {
            return;
        }
        const longword sizes[] = {0xFFFFFC00, 0xFFFFFDFF, 0xFFFFFE00, 0xFFFFFE01,
                                  0xFFFFFF00, 0xFFFFFFFF, 0x80000000};
        block_bytes_ = r_.pick(sizes);
    }

    // A PART list that found no room still names a block, as a disk of such sizes does.
    longword far_list(longword bb, longword list) {
        if (bb < 0x80000000 || list != WORD_MAX) {
            return list;
        }
        const auto link = static_cast<longword>(r_.between(1, 0x7FFFFFFF));
        note(" list far at " + hex(link));
        return link;
    }

    // For a block size of no whole sectors, a PART block where a reader that rounds the size
    // up finds the list's head, whose partition lies inside the RDB area.
    void place_rounded_up_part(longword bb, longword list) {
        if (bb % BLOCK_SIZE == 0 || list == 0 || list > 0x7FFFFFFF) {
            return;
        }
        const bool place = r_.percent(60);
        const std::uint64_t up = (std::uint64_t{bb} + BLOCK_SIZE - 1) / BLOCK_SIZE;
        const std::uint64_t sector = list * up;
        if (!place || !is_free(sector)) {
            return;
        }
        disk_block b{};
        store_be32(b, block_header::id, ID_PART);
        store_be32(b, block_header::summed_longs, 64);
        store_be32(b, block_header::host_id, 7);
        store_be32(b, PART_NEXT, WORD_MAX);
        inside_area_geometry(b, up);
        seal(b, true, true);
        note(" rounded-up PART@" + std::to_string(sector) + ";");
        blocks_[sector] = b;
    }

    // A partition of a few cylinders inside the RDB area, in the units of a reader that takes
    // blocks of `blksize` sectors.
    void inside_area_geometry(disk_block& b, std::uint64_t blksize) {
        const auto sectors = static_cast<longword>(r_.between(1, 8));
        const std::uint64_t cylinder = std::max<std::uint64_t>(sectors * blksize, 1);
        const std::uint64_t top = std::min<std::uint64_t>(area_hi_, 2047);
        const std::uint64_t lo = r_.below(std::max<std::uint64_t>(top / cylinder, 1)) + 1;
        const std::uint64_t hi = lo + r_.below(4);
        store_be32(b, PART_ENV, 16);
        store_be32(b, PART_HEADS, 1);
        store_be32(b, PART_SECTORS, sectors);
        store_be32(b, PART_LO, static_cast<longword>(lo));
        store_be32(b, PART_HI, static_cast<longword>(hi));
        store_be32(b, PART_DOSTYPE, 0x444F5303);
        note(" inside the area 1x" + std::to_string(sectors) + " cyl " + std::to_string(lo) + ".." +
             std::to_string(hi));
    }

    void choose_rdsk() {
        const std::uint64_t pick = r_.below(100);
        const std::size_t count = pick < 8 ? 0 : pick < 53 ? 1 : pick < 83 ? 2 : r_.small(3, 4);
        std::vector<std::uint64_t> where;
        while (where.size() < count) {
            const std::uint64_t n = r_.below(16);
            if (std::find(where.begin(), where.end(), n) == where.end()) {
                where.push_back(n);
            }
        }
        std::sort(where.begin(), where.end());
        // The candidates take their places before the lists look for room.
        for (const std::uint64_t n : where) {
            reserved_.push_back(n);
            if (n < blocks_count_) {
                blocks_[n] = disk_block{};
            }
        }
        longword shared_list = WORD_MAX;
        for (const std::uint64_t n : where) {
            const longword bb = r_.percent(85) ? block_bytes_ : r_.pick({512u, 1024u, 256u});
            const std::uint64_t blksize = bb / BLOCK_SIZE;
            note(" RDSK@" + std::to_string(n));
            longword list;
            if (shared_list != WORD_MAX && r_.percent(25)) {
                list = shared_list;
                note(" shares list " + hex(list));
            } else {
                list = make_list(blksize);
                shared_list = list;
            }
            list = far_list(bb, list);
            place_rounded_up_part(bb, list);
            const longword boot = make_chain();
            longword bad_blocks = r_.percent(25) ? make_other_list(blksize, ID_BADB) : WORD_MAX;
            longword file_systems = WORD_MAX;
            if (shared_file_systems_ != WORD_MAX && r_.percent(20)) {
                file_systems = shared_file_systems_;
                note(" shares file systems " + hex(file_systems));
            } else if (r_.percent(25)) {
                file_systems = make_other_list(blksize, ID_FSHD);
                shared_file_systems_ = file_systems;
            }
            longword drive_init = r_.percent(15) ? make_other_list(blksize, 0) : WORD_MAX;
            share_across_kinds(bad_blocks, file_systems, drive_init);
            disk_block b{};
            store_be32(b, block_header::id, ID_RDSK);
            longword summed = r_.percent(12) ? r_.pick(RESEALED_LONGS) : r_.pick(SUMMED_LONGS);
            store_be32(b, block_header::summed_longs, summed);
            store_be32(b, block_header::host_id, 7);
            store_be32(b, RDSK_BLOCK_BYTES, bb);
            store_be32(b, RDSK_BAD_BLOCKS, bad_blocks);
            store_be32(b, RDSK_PART_LIST, list);
            store_be32(b, RDSK_FS_LIST, file_systems);
            store_be32(b, RDSK_DRIVE_INIT, drive_init);
            store_be32(b, RDSK_BOOT_CHAIN, boot);
            store_be32(b, RDSK_AREA_LO, area_lo_);
            store_be32(b, RDSK_AREA_HI, area_hi_);
            // 0xdc left alone, changed after sealing over zero (Linux's second try takes it),
            // or changed after sealing over another value.
            const std::uint64_t trash = r_.below(100) < 70 ? 0 : r_.percent(70) ? 1 : 2;
            if (trash == 2) {
                store_be32(b, TRASHED_WORD, static_cast<longword>(r_.between(1, WORD_MAX)));
            }
            // One draw after the other: the order of a call's arguments differs between
            // compilers, and the disk must be the same on every host.
            const bool kernel_takes = r_.percent(75);
            const bool tool_takes = r_.percent(75);
            seal(b, kernel_takes, tool_takes);
            if (trash != 0) {
                // Changed after sealing, as a system that writes there leaves it.
                store_be32(b, TRASHED_WORD, static_cast<longword>(r_.between(1, WORD_MAX)));
            }
            note(" n " + hex(summed) + (trash != 0 ? " 0xdc changed" : "") + " " +
                 takes(kernel_takes_rdsk(b), tool_rule_sum(b) == 0) + " bb " + std::to_string(bb) +
                 " list " + hex(list) + " boot " + hex(boot) + ";");
            put(n, b);
        }
        place_data();
    }

    // Data in the partitions, so that a write there shows: the first block and one further in.
    void place_data() {
        for (const auto& [first, count] : data_extents_) {
            for (const std::uint64_t n :
                 {first, first + r_.below(std::min<std::uint64_t>(count, 1 << 20))}) {
                if (!is_free(n) || r_.percent(40)) {
                    continue;
                }
                disk_block b{};
                for (std::size_t i = 0; i < LONGS_PER_BLOCK; ++i) {
                    store_be32(b, i * 4, static_cast<longword>(r_.next()));
                }
                blocks_[n] = b;
            }
        }
    }

    // A free block for a list or chain block, named by a link of `blksize` blocks: mostly in
    // the RDB area, where an install looks for room. Nothing when none was found.
    bool find_place(std::uint64_t blksize, bool near, planned_part& place) {
        const std::uint64_t top =
            near ? std::min<std::uint64_t>(blocks_count_, 256) : blocks_count_;
        if (top <= blksize) {
            return false;
        }
        for (int tries = 0; tries < 32; ++tries) {
            const std::uint64_t link = r_.between(1, (top - 1) / blksize);
            if (link <= 0x7FFFFFFF && is_free(link * blksize) &&
                std::find(reserved_.begin(), reserved_.end(), link * blksize) == reserved_.end()) {
                place = {link * blksize, static_cast<longword>(link)};
                return true;
            }
        }
        return false;
    }

    // The link of a PART block that lies past sector 2^32 on a disk that reaches there.
    bool find_high_place(std::uint64_t blksize, planned_part& place) {
        if (blocks_count_ <= TWO_32 + 16 || blksize < 2) {
            return false;
        }
        const std::uint64_t first = (TWO_32 + blksize - 1) / blksize;
        const std::uint64_t last =
            std::min<std::uint64_t>((blocks_count_ - 1) / blksize, 0x7FFFFFFF);
        if (first > last) {
            return false;
        }
        const std::uint64_t link =
            first + r_.below(std::min<std::uint64_t>(last - first + 1, 4096));
        if (!is_free(link * blksize)) {
            return false;
        }
        place = {link * blksize, static_cast<longword>(link)};
        return true;
    }

    // The geometry of one partition, often hostile. Notes it and returns the extent it
    // means to Linux when that is plain (for data blocks placed inside it).
    void choose_geometry(disk_block& b, std::uint64_t blksize) {
        longword heads = static_cast<longword>(r_.between(1, 4));
        longword sectors = static_cast<longword>(r_.between(1, 32));
        const std::uint64_t cylinder =
            std::max<std::uint64_t>(std::uint64_t{heads} * sectors * blksize, 1);
        const std::uint64_t cylinders = std::max<std::uint64_t>(blocks_count_ / cylinder, 1);
        // Mostly near the RDB area, where an install looks for room.
        std::uint64_t lo = r_.percent(60)
                               ? r_.below(std::min<std::uint64_t>(4096 / cylinder + 1, cylinders))
                               : r_.below(cylinders);
        std::uint64_t hi =
            lo + r_.below(std::max<std::uint64_t>(
                     std::min<std::uint64_t>((cylinders - lo) / 2, 8192 / cylinder + 2), 1));
        std::string kind = "plain";
        switch (r_.below(30)) { // half of them hostile
        case 0:                 // from cylinder 0: the RDB area and the RDSK block inside
        case 1:
            lo = 0;
            kind = "from 0";
            break;
        case 2: // past the end of the device, or across it
            hi = cylinders + r_.below(100);
            kind = "across the end";
            break;
        case 3:
            lo = cylinders + r_.below(1000);
            hi = lo + r_.below(10);
            kind = "past the end";
            break;
        case 4: // no blocks at all
            hi = lo == 0 ? WORD_MAX : lo - 1;
            kind = "zero size";
            break;
        case 5: // high below low: a size that wraps
            lo = r_.between(2, 1000);
            hi = r_.below(lo - 1);
            kind = "reversed";
            break;
        case 6: // heads times sectors beyond 32 bits
            heads = 0x10000;
            sectors = static_cast<longword>(r_.between(0x10000, 0x20000));
            kind = "heads*sectors overflow";
            break;
        case 7: // the cylinder in 512-byte blocks beyond 32 bits
            heads = 0x8000;
            sectors = static_cast<longword>(r_.between(0x2000, 0x1FFFF));
            kind = "cylinder overflow";
            break;
        case 8:
            lo = 0;
            hi = WORD_MAX;
            kind = "every cylinder";
            break;
        case 9:
            (r_.percent(50) ? heads : sectors) = 0;
            kind = "no heads or sectors";
            break;
        case 10: // past sector 2^32 on a disk that reaches there
            if (blocks_count_ > TWO_32) {
                lo = std::min<std::uint64_t>(TWO_32 / cylinder + r_.below(1000), WORD_MAX);
                hi = std::min<std::uint64_t>(lo + r_.below(1000), WORD_MAX);
                kind = "past 2^32";
            }
            break;
        default:
            break;
        }
        lo = std::min<std::uint64_t>(lo, WORD_MAX);
        hi = std::min<std::uint64_t>(hi, WORD_MAX);
        store_be32(b, PART_ENV, 16);
        store_be32(b, PART_HEADS, heads);
        store_be32(b, PART_SECTORS, sectors);
        store_be32(b, PART_LO, static_cast<longword>(lo));
        store_be32(b, PART_HI, static_cast<longword>(hi));
        store_be32(b, PART_DOSTYPE, 0x444F5303);
        note(" " + kind + " " + std::to_string(heads) + "x" + std::to_string(sectors) + " cyl " +
             std::to_string(lo) + ".." + std::to_string(hi));
        // Something to keep in the partition's data, where it fits on the disk.
        const std::uint64_t per_cylinder = std::uint64_t{heads} * sectors * blksize;
        const std::uint64_t start = lo * per_cylinder;
        const std::uint64_t size = (hi - lo + 1) * per_cylinder;
        if (per_cylinder != 0 && per_cylinder <= WORD_MAX && hi >= lo && start < blocks_count_ &&
            size != 0) {
            data_extents_.push_back({start, std::min(size, blocks_count_ - start)});
        }
    }

    // A PART list for RDSK blocks of `blksize`; returns the link to its head.
    longword make_list(std::uint64_t blksize) {
        const std::uint64_t pick = r_.below(100);
        if (pick < 12) {
            const longword none[] = {WORD_MAX, 0, 0x80000000, WORD_MAX - 1};
            const longword link = r_.pick(none);
            note(" no list");
            return link;
        }
        if (blksize == 0) {
            // Every link names block 0: the list is whatever that block holds.
            const auto link = static_cast<longword>(r_.between(1, 0x7FFFFFFF));
            note(" list at block 0");
            return link;
        }
        const std::size_t length = pick < 75 ? r_.small(1, 4) : r_.small(5, 20);
        // Some lists run past the sixteen blocks Linux follows.
        const bool past_sixteen = r_.percent(20);
        const std::size_t long_length = r_.small(17, 20);
        // One list in eight leads to a block past the device's end somewhere along it.
        const std::size_t past_end = r_.percent(12) ? r_.index(length) : length;
        std::vector<planned_part> parts;
        const std::size_t blocks = past_sixteen && pick >= 75 ? long_length : length;
        for (std::size_t i = 0; i < blocks; ++i) {
            planned_part place{};
            bool found = false;
            if (r_.percent(10) && find_high_place(blksize, place)) {
                found = true;
            } else if (i == past_end && blksize != 0) {
                // Past the device's end: a block Linux cannot read.
                const std::uint64_t link = std::min<std::uint64_t>(
                    blocks_count_ / blksize + 1 + r_.below(1000), 0x7FFFFFFF);
                if (link * blksize >= blocks_count_) {
                    parts.push_back({link * blksize, static_cast<longword>(link)});
                    note(" PART past end " + hex(link));
                    break;
                }
            }
            if (!found) {
                found = find_place(blksize, r_.percent(80), place);
            }
            if (!found) {
                break;
            }
            parts.push_back(place);
            if (place.sector < blocks_count_) {
                blocks_[place.sector] = disk_block{}; // taken, filled below
            }
        }
        if (parts.empty()) {
            note(" no room for a list");
            return WORD_MAX;
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].sector >= blocks_count_) {
                continue;
            }
            longword next;
            if (i + 1 < parts.size()) {
                next = parts[i + 1].link;
                if (r_.percent(5)) {
                    next = r_.percent(50) ? 0 : WORD_MAX; // cut short
                }
            } else {
                const std::uint64_t end = r_.below(100);
                next = end < 60   ? WORD_MAX
                       : end < 72 ? 0
                       : end < 80 ? static_cast<longword>(r_.between(0x80000000, WORD_MAX))
                                  : parts[r_.index(parts.size())].link; // a loop
            }
            disk_block b{};
            const std::uint64_t kind = r_.below(100);
            if (kind >= 4 && kind < 16) {
                // The list runs on through a block of another id, where the new chain may go.
                note(" PART list through " + std::to_string(parts[i].sector) + " next " +
                     hex(next));
                blocks_[parts[i].sector] = carrier_block(next);
                continue;
            }
            store_be32(b, block_header::id, kind < 4 ? ID_BOOT : ID_PART);
            const longword summed = r_.pick(SUMMED_LONGS);
            store_be32(b, block_header::summed_longs, summed);
            store_be32(b, block_header::host_id, 7);
            store_be32(b, PART_NEXT, next);
            note(" PART@" + std::to_string(parts[i].sector) + " link " + hex(parts[i].link) +
                 " next " + hex(next) + (kind < 4 ? " not PART" : "") + " n " + hex(summed));
            if (i >= 16 && r_.percent(50)) {
                inside_area_geometry(b, blksize);
            } else {
                choose_geometry(b, blksize);
            }
            const bool kernel_takes = r_.percent(88);
            const bool tool_takes = r_.percent(88);
            seal(b, kernel_takes, tool_takes);
            note(" " + takes(kernel_rule_sum(b) == 0, tool_rule_sum(b) == 0) + ";");
            blocks_[parts[i].sector] = b;
        }
        return parts.front().link;
    }

    // A block of another id whose `next`, the longword at 16 on every list, is `next`.
    disk_block carrier_block(longword next) {
        disk_block b{};
        const auto kind = static_cast<carrier>(r_.below(4));
        if (kind == carrier::random) {
            for (std::size_t i = 0; i < LONGS_PER_BLOCK; ++i) {
                store_be32(b, i * 4, static_cast<longword>(r_.next()));
            }
            if (is_structure(load_be32(b, 0))) {
                store_be32(b, 0, 0);
            }
        } else if (kind != carrier::zero) {
            store_be32(b, block_header::id, kind == carrier::boot ? ID_BOOT : WORD_MAX);
            store_be32(b, block_header::summed_longs, 64);
        }
        store_be32(b, PART_NEXT, next);
        if (kind != carrier::zero && kind != carrier::random) {
            seal(b, true, true);
        }
        return b;
    }

    static bool is_structure(longword id) {
        return id == ID_RDSK || id == ID_BADB || id == ID_PART || id == ID_FSHD || id == ID_LSEG ||
               id == ID_BOOT;
    }

    // A bad-block (BADB), file-system (FSHD, each naming an LSEG list at 72), LSEG or
    // drive-init (`id` 0) list of a few blocks, mostly near the start of the RDB area, where
    // blocks of other ids carry it on; returns the link to its head.
    longword make_other_list(std::uint64_t blksize, longword id) {
        if (blksize == 0) {
            return WORD_MAX;
        }
        const std::size_t length = r_.small(1, 4);
        std::vector<planned_part> blocks;
        for (std::size_t i = 0; i < length; ++i) {
            planned_part place{};
            if (!find_place(blksize, r_.percent(85), place)) {
                break;
            }
            blocks.push_back(place);
            blocks_[place.sector] = disk_block{}; // taken, filled below
        }
        if (blocks.empty()) {
            return WORD_MAX;
        }
        const char* name = id == ID_BADB   ? "BADB"
                           : id == ID_FSHD ? "FSHD"
                           : id == ID_LSEG ? "LSEG"
                                           : "init";
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            longword next = i + 1 < blocks.size() ? blocks[i + 1].link : WORD_MAX;
            if (i + 1 == blocks.size() && r_.percent(10)) {
                next = blocks[r_.index(blocks.size())].link; // a loop
            }
            const bool own = id != 0 && r_.percent(50);
            note(std::string(" ") + name + (own ? "@" : " list through ") +
                 std::to_string(blocks[i].sector) + " next " + hex(next));
            if (!own) {
                blocks_[blocks[i].sector] = carrier_block(next);
                continue;
            }
            disk_block b{};
            store_be32(b, block_header::id, id);
            store_be32(b, block_header::summed_longs, 64);
            store_be32(b, PART_NEXT, next);
            if (id == ID_FSHD) {
                // Header blocks often share one LSEG list, as file systems of one kind do.
                longword segments = WORD_MAX;
                if (shared_segments_ != WORD_MAX && r_.percent(40)) {
                    segments = shared_segments_;
                    note(" shares LSEG " + hex(segments));
                } else {
                    segments = make_other_list(blksize, ID_LSEG);
                    shared_segments_ = segments;
                }
                store_be32(b, FSHD_SEGMENTS, segments);
            }
            if (id == ID_BADB) {
                add_pairs(b, blksize, blocks[i].sector);
                overstate_pairs(b, blksize, blocks[i].sector);
            }
            seal(b, true, true);
            blocks_[blocks[i].sector] = b;
        }
        note(";");
        return blocks.front().link;
    }

    // The pairs of a BADB block at `sector` of blocks of `blksize` sectors: mostly a few, some
    // so many that they run on into the block's second sector (those past it stay unwritten,
    // and read as whatever lies there); their good blocks mostly in
    // the RDB area, holding data, where the new chain would look for room. summed_longs says
    // how many, or sometimes less than 6.
    void add_pairs(disk_block& b, std::uint64_t blksize, std::uint64_t sector) {
        const std::size_t room = static_cast<std::size_t>((blksize * BLOCK_SIZE - 24) / 8);
        const bool many = r_.percent(25);
        const std::size_t count = std::min(room, many ? r_.small(20, 140) : r_.small(1, 4));
        disk_block rest{};
        const bool rest_free = is_free(sector + 1) && blksize >= 2;
        for (std::size_t i = 0; i < count; ++i) {
            longword bad = static_cast<longword>(r_.next());
            longword good = static_cast<longword>(r_.next());
            planned_part place{};
            if (r_.percent(70) && find_place(blksize, true, place)) {
                good = place.link;
                disk_block data{};
                for (std::size_t l = 0; l < LONGS_PER_BLOCK; ++l) {
                    store_be32(data, l * 4, static_cast<longword>(r_.next()));
                }
                if (is_structure(load_be32(data, 0))) {
                    store_be32(data, 0, 0);
                }
                blocks_[place.sector] = data;
                note(" pair " + hex(bad) + "->" + std::to_string(place.sector));
            }
            const std::size_t at = 24 + 8 * i;
            if (at + 8 <= BLOCK_SIZE) {
                store_be32(b, at, bad);
                store_be32(b, at + 4, good);
            } else if (rest_free && at + 8 <= 2 * BLOCK_SIZE) {
                store_be32(rest, at - BLOCK_SIZE, bad);
                store_be32(rest, at + 4 - BLOCK_SIZE, good);
            }
        }
        repeat_pairs(b, rest, count, rest_free);
        if (rest_free && count * 8 + 24 > BLOCK_SIZE) {
            blocks_[sector + 1] = rest;
            note(" pairs into " + std::to_string(sector + 1));
        }
        const bool short_count = r_.percent(10);
        const longword summed =
            short_count ? static_cast<longword>(r_.below(6)) : static_cast<longword>(6 + 2 * count);
        store_be32(b, block_header::summed_longs, summed);
        note(" BADB pairs " + std::to_string(count) + " n " + std::to_string(summed));
    }

    // Sometimes every pair after the first names what the first names, or the pairs take turns
    // among the first few, as a list that a faulty tool filled repeats them.
    void repeat_pairs(disk_block& b, disk_block& rest, std::size_t count, bool rest_free) {
        const bool repeat = r_.percent(20);
        const std::size_t cycle = r_.small(1, 3);
        if (!repeat || count < 2) {
            return;
        }
        for (std::size_t i = cycle; i < count; ++i) {
            const std::size_t from = 24 + 8 * (i % cycle);
            const std::size_t at = 24 + 8 * i;
            for (std::size_t w = 0; w < 8; w += 4) {
                const longword v = load_be32(b, from + w);
                if (at + 8 <= BLOCK_SIZE) {
                    store_be32(b, at + w, v);
                } else if (rest_free && at + 8 <= 2 * BLOCK_SIZE) {
                    store_be32(rest, at + w - BLOCK_SIZE, v);
                }
            }
        }
        note(" pairs repeat every " + std::to_string(cycle));
    }

    // Sometimes a summed_longs that claims more pairs than the BADB block at `sector` holds,
    // and the sector after the block laid out as if they went on there: bad and good blocks,
    // the good ones in the RDB area. No reader loads those: a block's pairs end with it.
    void overstate_pairs(disk_block& b, std::uint64_t blksize, std::uint64_t sector) {
        if (!r_.percent(15)) {
            return;
        }
        const std::size_t room = static_cast<std::size_t>((blksize * BLOCK_SIZE - 24) / 8);
        const std::size_t beyond = r_.small(1, 60);
        store_be32(b, block_header::summed_longs, static_cast<longword>(6 + 2 * (room + beyond)));
        note(" BADB claims " + std::to_string(room + beyond) + " pairs");
        const std::uint64_t after = sector + blksize;
        if (!is_free(after)) {
            return;
        }
        disk_block rest{};
        for (std::size_t i = 0; i < beyond; ++i) {
            const longword bad = static_cast<longword>(r_.next());
            const std::uint64_t at =
                r_.between(std::min(area_lo_, area_hi_), std::max(area_lo_, area_hi_));
            const std::uint64_t good = at / blksize;
            store_be32(rest, 8 * i, bad);
            store_be32(rest, 8 * i + 4, static_cast<longword>(good));
        }
        blocks_[after] = rest;
        note(" unclaimed pairs in " + std::to_string(after) + ";");
    }

    // Sometimes one list kind's blocks on another's way: the bad-block list or the drive-init
    // list starting at the file-system list's head, or the file-system list at the bad-block
    // list's. Each reader walks each list whole, whatever another list walked before it.
    void share_across_kinds(longword& bad_blocks, longword& file_systems, longword& drive_init) {
        if (!r_.percent(15)) {
            return;
        }
        const std::uint64_t way = r_.below(3);
        if (way == 0 && file_systems != WORD_MAX) {
            bad_blocks = file_systems;
            note(" bad blocks share file systems " + hex(bad_blocks) + ";");
        } else if (way == 1 && file_systems != WORD_MAX) {
            drive_init = file_systems;
            note(" drive init shares file systems " + hex(drive_init) + ";");
        } else if (way == 2 && bad_blocks != WORD_MAX) {
            file_systems = bad_blocks;
            note(" file systems share bad blocks " + hex(file_systems) + ";");
        }
    }

    // An old boot chain for an RDSK block, through the RDB area and partition data; returns
    // the link to its first block.
    longword make_chain() {
        if (r_.percent(40)) {
            return WORD_MAX;
        }
        const std::size_t length = r_.small(1, 6);
        std::vector<std::uint64_t> chain;
        for (std::size_t i = 0; i < length; ++i) {
            std::uint64_t n = 0;
            const std::uint64_t where = r_.below(100);
            bool found = false;
            if (where < 35 && !data_extents_.empty()) {
                const auto& e = data_extents_[r_.index(data_extents_.size())];
                n = e.first + r_.below(std::min<std::uint64_t>(e.second, 4096));
                found = n <= WORD_MAX && is_free(n);
            } else if (where < 40) {
                n = std::min<std::uint64_t>(blocks_count_ + r_.below(100), WORD_MAX);
                chain.push_back(n);
                break;
            }
            if (!found) {
                planned_part place{};
                found = find_place(1, true, place);
                n = place.sector;
            }
            if (!found) {
                break;
            }
            chain.push_back(n);
            if (n < blocks_count_) {
                blocks_[n] = disk_block{};
            }
        }
        if (chain.empty()) {
            return WORD_MAX;
        }
        note(" chain");
        for (std::size_t i = 0; i < chain.size(); ++i) {
            if (chain[i] >= blocks_count_) {
                note(" " + std::to_string(chain[i]) + "(past end)");
                continue;
            }
            longword next = i + 1 < chain.size() ? static_cast<longword>(chain[i + 1]) : WORD_MAX;
            if (i + 1 == chain.size() && r_.percent(15)) {
                next = static_cast<longword>(chain[r_.index(chain.size())]); // a loop
            }
            disk_block b{};
            const std::size_t longs = r_.small(1, BOOT_DATA_LONGS);
            store_be32(b, block_header::id, ID_BOOT);
            store_be32(b, block_header::summed_longs,
                       static_cast<longword>(BOOT_HEADER_LONGS + longs));
            store_be32(b, block_header::host_id, 7);
            store_be32(b, boot_field::next, next);
            for (std::size_t l = 0; l < longs; ++l) {
                store_be32(b, boot_field::data + 4 * l, static_cast<longword>(r_.next()));
            }
            seal(b, true, r_.percent(90));
            note(" " + std::to_string(chain[i]) + "->" + hex(next));
            blocks_[chain[i]] = b;
        }
        note(";");
        return static_cast<longword>(chain.front());
    }

    random_source r_;
    hostile_disk disk_;
    std::uint64_t blocks_count_ = 0;
    longword block_bytes_ = 512;
    longword area_lo_ = 0, area_hi_ = 63;
    std::map<std::uint64_t, disk_block> blocks_;
    std::vector<std::uint64_t> reserved_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_extents_;
    // Lists that later RDSK blocks and FSHD blocks may name again.
    longword shared_file_systems_ = WORD_MAX;
    longword shared_segments_ = WORD_MAX;
};

} // namespace

longword kernel_rule_sum(const disk_block& block) {
    const longword count = load_be32(block, block_header::summed_longs) & 0x7F;
    longword sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += word_at(block, i);
    }
    return sum;
}

longword tool_rule_sum(const disk_block& block) {
    const longword count =
        std::min<longword>(load_be32(block, block_header::summed_longs), LONGS_PER_BLOCK);
    longword sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += i == 1 ? count : word_at(block, i);
    }
    return sum;
}

hostile_disk hostile_rdb_disk(std::uint64_t seed) {
    return disk_plan(seed).make();
}

disk_block hostile_block(const hostile_disk& disk, std::uint64_t n) {
    const auto at = std::lower_bound(
        disk.blocks.begin(), disk.blocks.end(), n,
        [](const placed_block& b, std::uint64_t number) { return b.number < number; });
    return at != disk.blocks.end() && at->number == n ? at->bytes : disk_block{};
}

bool write_hostile_disk(const hostile_disk& disk, const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ::ftruncate(fd, static_cast<off_t>(disk.bytes)) == 0;
    for (const placed_block& b : disk.blocks) {
        if (!ok) {
            break;
        }
        ok = ::pwrite(fd, b.bytes.data(), BLOCK_SIZE, static_cast<off_t>(b.number * BLOCK_SIZE)) ==
             static_cast<ssize_t>(BLOCK_SIZE);
    }
    const int saved = errno;
    if (::close(fd) != 0 && ok) {
        return false;
    }
    errno = saved;
    return ok;
}

} // namespace kestrovane::test
