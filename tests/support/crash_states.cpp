// SPDX-License-Identifier: GPL-2.0-or-later
// Crash states from a record of device writes, and the firmware's reading of each.
#include "support/crash_states.hpp"

#include "support/disk_image.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kestrovane::test {

namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::uint32_t RDSK = 0x5244534B;
constexpr std::uint32_t BOOT = 0x424F4F54;
constexpr std::uint32_t END = 0xFFFFFFFF;

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Counts the longwords from the one at offset 4, capped at 128 so that a corrupt count never reads
// past the 512-byte block. Longword 1 is added as that capped count rather than its raw value. The
// block is valid when the 32-bit sum, wrapping on overflow, comes to zero.
bool sum_is_zero(const std::uint8_t* block) {
    const std::uint32_t count = std::min<std::uint32_t>(be32(block + 4), 128);
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        sum += i == 1 ? count : be32(block + 4 * i);
    }
    return sum == 0;
}

// A disk as the firmware sees it: `base`, with some blocks replaced.
struct disk_view {
    std::span<const std::uint8_t> base;
    // One entry per block of base, or null where base's own block shows through. The entries point
    // into the record's event bytes and are not owned here.
    const std::vector<const std::uint8_t*>* replaced = nullptr;

    std::size_t blocks() const { return base.size() / BLOCK; }
    // There is no bounds check: callers keep n below blocks().
    const std::uint8_t* block(std::size_t n) const {
        if (replaced != nullptr && (*replaced)[n] != nullptr) {
            return (*replaced)[n];
        }
        return base.data() + n * BLOCK;
    }
};

// Takes the first block among 0 to 15 with the RDSK tag and a zero sum. It follows the longword at
// offset 40 to the first BOOT block, then each block's longword at offset 16 to the next, until
// END.
std::optional<std::vector<std::uint8_t>> read_chain(const disk_view& disk) {
    const std::uint8_t* rdsk = nullptr;
    for (std::size_t n = 0; n < 16 && n < disk.blocks(); ++n) {
        if (be32(disk.block(n)) == RDSK && sum_is_zero(disk.block(n))) {
            rdsk = disk.block(n);
            break;
        }
    }
    if (rdsk == nullptr || be32(rdsk + 40) == END) {
        return std::nullopt; // nothing to boot
    }
    std::vector<std::uint8_t> image;
    std::uint32_t n = be32(rdsk + 40);
    // A chain longer than the disk has blocks goes round in a circle: never complete.
    for (std::size_t taken = 0; n != END; ++taken) {
        if (n >= disk.blocks() || taken >= disk.blocks()) {
            return std::nullopt;
        }
        const std::uint8_t* block = disk.block(n);
        const std::uint32_t summed = be32(block + 4);
        // summed must cover the 5 header longwords (20 bytes) plus at least one data longword, and
        // at most the 128 that fill the block.
        if (be32(block) != BOOT || !sum_is_zero(block) || summed < 6 || summed > 128) {
            return std::nullopt;
        }
        // The data is longwords 5 to summed-1. For example, summed 128 gives (128-5)*4 = 492
        // bytes, starting at offset 20.
        image.insert(image.end(), block + 20, block + 20 + (summed - 5) * 4);
        n = be32(block + 16);
    }
    return image;
}

// A write not yet flushed. bytes points at the 512 bytes held in the record's event, so the record
// must outlive the tally.
struct pending_write {
    block_number block;
    const std::uint8_t* bytes;
};

} // namespace

std::optional<std::vector<std::uint8_t>> firmware_chain(std::span<const std::uint8_t> disk) {
    return read_chain({disk, nullptr});
}

// The first_wrong and first_failed_rerun texts from other are taken only when this tally has none
// yet, so the earliest one added stays.
crash_tally& crash_tally::operator+=(const crash_tally& other) {
    if (wrong == 0 && other.wrong != 0) {
        first_wrong = other.first_wrong;
    }
    if (failed_reruns == 0 && other.failed_reruns != 0) {
        first_failed_rerun = other.first_failed_rerun;
    }
    reruns += other.reruns;
    failed_reruns += other.failed_reruns;
    states += other.states;
    old_image += other.old_image;
    new_image += other.new_image;
    no_chain += other.no_chain;
    wrong += other.wrong;
    return *this;
}

crash_tally tally_crash_states(std::span<const std::uint8_t> before, const device_record& record,
                               unsigned random_picks, std::uint32_t seed,
                               const rerun_install& rerun, unsigned rerun_every) {
    // base is the disk as of the last flush passed; after holds every write of the record, which
    // gives the new image to compare against.
    std::vector<std::uint8_t> base(before.begin(), before.end());
    std::vector<std::uint8_t> after = base;
    for (const auto& event : record) {
        if (event.what == device_event::kind::write) {
            if (event.block >= after.size() / BLOCK) {
                throw std::runtime_error("a write past the end of the disk");
            }
            std::copy(event.bytes.begin(), event.bytes.end(), after.begin() + event.block * BLOCK);
        }
    }
    const auto old_image = firmware_chain(before);
    const auto new_image = firmware_chain(after);

    crash_tally tally;
    // replaced is shared by every judge call. judge clears each entry it set before returning, so
    // each state starts again from base.
    std::vector<const std::uint8_t*> replaced(base.size() / BLOCK, nullptr);
    std::mt19937 random(seed);
    // Applies the taken writes in record order, so of two writes to one block the later one shows.
    // When old and new images are equal, a state counts as new, because new is tested first.
    auto judge = [&](const std::vector<pending_write>& writes, const std::vector<bool>& taken,
                     const std::string& how) {
        for (std::size_t i = 0; i < writes.size(); ++i) {
            if (taken[i]) {
                replaced[writes[i].block] = writes[i].bytes; // a later write wins
            }
        }
        const auto chain = read_chain({base, &replaced});
        // states is counted after this check, so with rerun_every 3 the reruns fall on states 0,
        // 3, 6 and so on.
        if (rerun && tally.states % rerun_every == 0) {
            std::vector<std::uint8_t> state = base;
            for (std::size_t n = 0; n < replaced.size(); ++n) {
                if (replaced[n] != nullptr) {
                    std::memcpy(state.data() + n * BLOCK, replaced[n], BLOCK);
                }
            }
            const int status = rerun(state);
            ++tally.reruns;
            // The post-increment makes only the first failure write its description.
            if ((status != 0 || firmware_chain(state) != new_image) && tally.failed_reruns++ == 0) {
                tally.first_failed_rerun = how + ": status " + std::to_string(status);
            }
        }
        // All of the stretch's blocks are cleared, taken or not, so no write leaks into the next
        // state.
        for (const auto& write : writes) {
            replaced[write.block] = nullptr;
        }
        ++tally.states;
        if (!chain) {
            ++tally.no_chain;
        } else if (chain == new_image) {
            ++tally.new_image;
        } else if (chain == old_image) {
            ++tally.old_image;
        } else if (tally.wrong++ == 0) {
            tally.first_wrong = how;
        }
    };

    // stretch counts the flushes passed; it is used only in the descriptions.
    std::size_t stretch = 0;
    auto next_event = record.begin();
    for (;;) {
        std::vector<pending_write> writes;
        for (; next_event != record.end() && next_event->what == device_event::kind::write;
             ++next_event) {
            writes.push_back({next_event->block, next_event->bytes.data()});
        }
        const std::size_t count = writes.size();
        const std::string where = "after flush " + std::to_string(stretch) + ", ";
        // j = 0 is the disk as of the last flush, and j = count is every write. For example, with
        // 3 writes: prefixes of 0 to 3 writes and suffixes from write 1 and from write 2 give 6
        // states.
        for (std::size_t j = 0; j <= count; ++j) {
            std::vector<bool> prefix(count, false);
            std::fill_n(prefix.begin(), j, true);
            judge(writes, prefix, where + "the first " + std::to_string(j) + " writes");
            if (j > 0 && j < count) {
                prefix.flip();
                judge(writes, prefix, where + "all writes from " + std::to_string(j));
            }
        }
        // Write indices ordered by block number. The sort is stable, so writes to one block keep
        // their record order.
        std::vector<std::size_t> by_block(count);
        for (std::size_t i = 0; i < count; ++i) {
            by_block[i] = i;
        }
        std::stable_sort(by_block.begin(), by_block.end(), [&](std::size_t a, std::size_t b) {
            return writes[a].block < writes[b].block;
        });
        // Each cut takes the writes to the lowest blocks, counting writes rather than distinct
        // blocks, and then the complement of that set.
        for (std::size_t cut = 1; cut < count; ++cut) {
            std::vector<bool> low(count, false);
            for (std::size_t i = 0; i < cut; ++i) {
                low[by_block[i]] = true;
            }
            judge(writes, low, where + "the lowest " + std::to_string(cut) + " blocks");
            low.flip();
            judge(writes, low, where + "all but the lowest " + std::to_string(cut) + " blocks");
        }
        // Each pick first draws its own keep chance between 0.05 and 0.95, so subsets range from
        // sparse to dense. The same seed gives the same picks.
        for (unsigned pick = 0; pick < random_picks && count > 1; ++pick) {
            std::bernoulli_distribution keep(
                std::uniform_real_distribution<double>(0.05, 0.95)(random));
            std::vector<bool> taken(count);
            for (std::size_t i = 0; i < count; ++i) {
                taken[i] = keep(random);
            }
            judge(writes, taken, where + "random pick " + std::to_string(pick));
        }
        // The flush that ends the stretch puts all of it on the disk.
        for (const auto& write : writes) {
            std::memcpy(base.data() + write.block * BLOCK, write.bytes, BLOCK);
        }
        // Writes after the last flush were judged above. There is no flush to step over, so the
        // walk ends here. A record with no writes still yields one state.
        if (next_event == record.end()) {
            break;
        }
        // The inner loop stopped on a non-write that is not the end, so next_event is that flush.
        ++next_event; // the flush
        ++stretch;
    }
    return tally;
}

namespace {

// Walks the interposer's record: each entry is 'W', offset and length as 8 bytes big-endian,
// then the bytes; or 'F'.
template <typename OnWrite, typename OnFlush>
void walk_record(const std::string& path, OnWrite on_write, OnFlush on_flush) {
    // A record starting with any byte other than 'W' or 'F' throws, as does one cut inside an
    // entry.
    const auto bytes = read_file(path);
    std::size_t at = 0;
    auto u64 = [&] {
        if (at + 8 > bytes.size()) {
            throw std::runtime_error("record cut short");
        }
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = value << 8 | bytes[at++];
        }
        return value;
    };
    while (at < bytes.size()) {
        const std::uint8_t kind = bytes[at++];
        if (kind == 'F') {
            on_flush();
            continue;
        }
        if (kind != 'W') {
            throw std::runtime_error("unknown record entry");
        }
        const std::uint64_t offset = u64();
        const std::uint64_t length = u64();
        // The bytes must lie within the file as well as be whole blocks.
        if (offset % BLOCK != 0 || length % BLOCK != 0 || at + length > bytes.size()) {
            throw std::runtime_error("a device write that is not whole blocks");
        }
        on_write(offset, std::span<const std::uint8_t>(bytes.data() + at, length));
        at += length;
    }
}

} // namespace

// Counts one per 'W' entry, whatever its length. A 4096-byte write counts as 1 call here but
// becomes 8 events in read_interposer_record.
std::size_t read_record_calls(const std::string& path) {
    std::size_t calls = 0;
    walk_record(
        path, [&](std::uint64_t, std::span<const std::uint8_t>) { ++calls; }, [] {});
    return calls;
}

device_record read_interposer_record(const std::string& path) {
    device_record record;
    walk_record(
        path,
        [&](std::uint64_t offset, std::span<const std::uint8_t> written) {
            // Splits each write into 512-byte block events. For example, offset 1024 with length
            // 1536 gives blocks 2, 3 and 4.
            for (std::size_t done = 0; done < written.size(); done += BLOCK) {
                device_event event{device_event::kind::write,
                                   static_cast<block_number>((offset + done) / BLOCK),
                                   {}};
                std::copy_n(written.begin() + static_cast<std::ptrdiff_t>(done), BLOCK,
                            event.bytes.begin());
                record.push_back(event);
            }
        },
        [&] {
            // A flush carries no block and no bytes.
            record.push_back({device_event::kind::flush, 0, {}});
        });
    return record;
}

} // namespace kestrovane::test
