// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target: builds a small disk from the input (RDSK block, old chain, in-use and
// damaged blocks, cycles, an image size), runs the installer's whole run on it in memory and
// checks the promises users rely on. Every check is made with this file's own reading of the
// disk format, not with the library's.
#include "support/crash_states.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::uint32_t END = 0xFFFFFFFF;
constexpr std::uint32_t RDSK = 0x5244534B, BOOT = 0x424F4F54, PART = 0x50415254, FSHD = 0x46534844,
                        LSEG = 0x4C534547, BADB = 0x42414442;

// Stops the run with the reason; libFuzzer keeps the input that led here.
#define PROMISE(condition, ...)                                                                    \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "broken promise: " __VA_ARGS__);                                  \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

using disk_bytes = std::vector<std::uint8_t>;

std::uint32_t be32(const disk_bytes& disk, std::size_t block, std::size_t offset) {
    const std::uint8_t* p = disk.data() + block * BLOCK + offset;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put32(disk_bytes& disk, std::size_t block, std::size_t offset, std::uint32_t value) {
    std::uint8_t* p = disk.data() + block * BLOCK + offset;
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// The sum rule: summed_longs longwords (at most 128) add up to zero, longword 1 counted as
// the clamped count.
std::uint32_t sum_of(const disk_bytes& disk, std::size_t block) {
    const std::uint32_t count = std::min<std::uint32_t>(be32(disk, block, 4), 128);
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        sum += i == 1 ? count : be32(disk, block, i * 4);
    }
    return sum;
}

bool valid(const disk_bytes& disk, std::size_t block) {
    return sum_of(disk, block) == 0;
}

void seal(disk_bytes& disk, std::size_t block) {
    put32(disk, block, 8, 0);
    put32(disk, block, 8, 0u - sum_of(disk, block));
}

bool in_use(std::uint32_t id) {
    return id == RDSK || id == BOOT || id == PART || id == FSHD || id == LSEG || id == BADB;
}

struct rdb_view {
    std::size_t number;
    std::uint32_t lo, hi, boot_chain;
};

// The first valid RDSK block among blocks 0 to 15, as the disk holds it.
std::optional<rdb_view> find_rdsk(const disk_bytes& disk) {
    const std::size_t blocks = disk.size() / BLOCK;
    for (std::size_t n = 0; n < 16 && n < blocks; ++n) {
        if (be32(disk, n, 0) == RDSK && valid(disk, n)) {
            return rdb_view{n, be32(disk, n, 128), be32(disk, n, 132), be32(disk, n, 40)};
        }
    }
    return std::nullopt;
}

// Linux's sum: summed_longs & 0x7F longwords, as stored.
std::uint32_t kernel_sum_of(const disk_bytes& disk, std::size_t block) {
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < (be32(disk, block, 4) & 0x7F); ++i) {
        sum += be32(disk, block, i * 4);
    }
    return sum;
}

// Linux's pick among blocks 0 to 15: its sum, or its sum with the longword at 0xdc zeroed;
// it gives up at the device's end.
std::optional<std::size_t> kernel_rdsk(const disk_bytes& disk) {
    for (std::size_t n = 0; n < 16 && n < disk.size() / BLOCK; ++n) {
        if (be32(disk, n, 0) != RDSK) {
            continue;
        }
        if (kernel_sum_of(disk, n) == 0 ||
            ((be32(disk, n, 4) & 0x7F) > 55 && kernel_sum_of(disk, n) == be32(disk, n, 0xdc))) {
            return n;
        }
    }
    return std::nullopt;
}

// The blocks of the partitions of an RDSK block's PART list: a PART block counts when either
// sum takes it (or, without `either`, when Linux's does), 16 list blocks at most, the kernel's
// overflow checks.
void add_partitions(const disk_bytes& disk, std::size_t rdsk, std::set<std::size_t>& into,
                    bool either = true) {
    const std::size_t blocks = disk.size() / BLOCK;
    const std::uint64_t size = be32(disk, rdsk, 16) / BLOCK;
    std::uint64_t link = be32(disk, rdsk, 28);
    for (int i = 0; i < 16 && link != 0 && link <= 0x7FFFFFFF; ++i) {
        const std::uint64_t n = link * size;
        if (n >= blocks) {
            return;
        }
        link = be32(disk, n, 16);
        if (be32(disk, n, 0) != PART ||
            (kernel_sum_of(disk, n) != 0 && (!either || !valid(disk, n)))) {
            continue;
        }
        std::uint64_t cylinder = std::uint64_t{be32(disk, n, 140)} * be32(disk, n, 148);
        if (cylinder > END || cylinder * size > END) {
            continue;
        }
        cylinder *= size;
        const std::uint64_t lo = be32(disk, n, 164);
        const std::uint64_t first = lo * cylinder;
        const std::uint64_t count = (be32(disk, n, 168) - lo + 1) * cylinder;
        if (count == 0 || first + count < first) {
            continue;
        }
        for (std::uint64_t b = first; b < first + count && b < blocks; ++b) {
            into.insert(static_cast<std::size_t>(b));
        }
    }
}

// The blocks the readers go through on their way to the table, from an RDSK block, each in
// all its sectors: its PART list as Linux walks it (links first, 16 blocks at most, 0 and the
// top bit end it), and its bad-block, file-system (each FSHD block's LSEG list at 72) and
// drive-init lists, followed through any block to END_OF_CHAIN or 0, a block seen on that walk
// or the device's end; and the good block of every pair ((summed_longs - 6) / 2, all the block
// holds below 6) of every BADB block on the bad-block list. Links count blocks of the RDSK
// block's size; a size that is no positive multiple of 512 counts both rounded down and up,
// each block spanning it rounded up, at least one sector.
void add_list_paths(const disk_bytes& disk, std::size_t rdsk, std::set<std::size_t>& into) {
    const std::size_t blocks = disk.size() / BLOCK;
    const std::uint64_t bytes = be32(disk, rdsk, 16);
    const std::uint64_t up = std::max<std::uint64_t>(1, (bytes + BLOCK - 1) / BLOCK);
    std::vector<std::uint64_t> multipliers{bytes / BLOCK};
    if (bytes % BLOCK != 0 || bytes == 0) {
        multipliers.push_back(up);
    }
    const auto add = [&](std::uint64_t first) {
        for (std::uint64_t n = first; n < first + up && n < blocks; ++n) {
            into.insert(static_cast<std::size_t>(n));
        }
    };
    for (const std::uint64_t size : multipliers) {
        std::uint64_t link = be32(disk, rdsk, 28);
        for (int i = 0; i < 16 && link != 0 && link <= 0x7FFFFFFF && link * size < blocks; ++i) {
            add(link * size);
            link = be32(disk, static_cast<std::size_t>(link * size), 16);
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> heads{
            {be32(disk, rdsk, 24), BADB}, {be32(disk, rdsk, 32), FSHD}, {be32(disk, rdsk, 36), 0}};
        for (std::size_t h = 0; h < heads.size(); ++h) {
            std::set<std::uint64_t> seen;
            for (std::uint64_t l = heads[h].first; l != END && l != 0 && l * size < blocks;) {
                const auto n = static_cast<std::size_t>(l * size);
                if (!seen.insert(n).second) {
                    break;
                }
                add(n);
                if (heads[h].second == FSHD && be32(disk, n, 0) == FSHD) {
                    heads.emplace_back(be32(disk, n, 72), 0);
                }
                if (heads[h].second == BADB && be32(disk, n, 0) == BADB) {
                    const std::uint64_t room = (up * BLOCK - 24) / 8;
                    const std::uint32_t summed = be32(disk, n, 4);
                    const std::uint64_t pairs =
                        summed < 6 ? room : std::min<std::uint64_t>((summed - 6) / 2, room);
                    for (std::uint64_t i = 0; i < pairs; ++i) {
                        const std::uint64_t at = n * BLOCK + 24 + 8 * i + 4;
                        if (at + 4 > blocks * BLOCK) {
                            break;
                        }
                        add(std::uint64_t{be32(disk, at / BLOCK, at % BLOCK)} * size);
                    }
                }
                l = be32(disk, n, 16);
            }
        }
    }
}

// What each reader reads of the table: Linux's pick and its partitions (first and count, as
// found, Linux's sum), this tool's pick and its partitions (either sum).
struct table_view {
    std::optional<std::size_t> kernel, tool;
    std::set<std::size_t> kernel_blocks, tool_blocks;
    bool operator==(const table_view&) const = default;
};

table_view view_of(const disk_bytes& disk) {
    table_view view;
    view.kernel = kernel_rdsk(disk);
    if (view.kernel) {
        add_partitions(disk, *view.kernel, view.kernel_blocks, false);
    }
    if (const auto rdb = find_rdsk(disk)) {
        view.tool = rdb->number;
        add_partitions(disk, rdb->number, view.tool_blocks);
    }
    return view;
}

// The old chain as the erase frees it: valid BOOT blocks within the area and the device,
// outside every partition and off the readers' lists, until a link ends it or returns to a
// block already taken.
std::vector<std::size_t> old_chain(const disk_bytes& disk, const rdb_view& rdb,
                                   const std::set<std::size_t>& partitions) {
    std::vector<std::size_t> chain;
    std::set<std::size_t> seen;
    for (std::uint32_t n = rdb.boot_chain;
         n != END && n <= rdb.hi && n < disk.size() / BLOCK && !seen.contains(n) &&
         !partitions.contains(n) && valid(disk, n) && be32(disk, n, 0) == BOOT;
         n = be32(disk, n, 16)) {
        chain.push_back(n);
        seen.insert(n);
    }
    return chain;
}

disk_bytes read_all(int fd, std::size_t size) {
    disk_bytes bytes(size);
    PROMISE(::pread(fd, bytes.data(), size, 0) == static_cast<ssize_t>(size), "read back");
    return bytes;
}

int memory_file(const char* name, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    PROMISE(fd >= 0, "memfd_create");
    PROMISE(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
            "write %s", name);
    return fd;
}

// A disk of up to 64 blocks, each block drawn from a handful of kinds.
disk_bytes make_disk(FuzzedDataProvider& in) {
    const std::size_t blocks = in.ConsumeIntegralInRange<std::size_t>(1, 64);
    disk_bytes disk(blocks * BLOCK, 0);
    const auto small_or_any = [&](std::uint32_t small_max) {
        switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return END;
        case 1:
            return in.ConsumeIntegral<std::uint32_t>();
        default:
            return in.ConsumeIntegralInRange<std::uint32_t>(0, small_max);
        }
    };
    for (std::size_t n = 0; n < blocks; ++n) {
        const int kind = in.ConsumeIntegralInRange(0, 9);
        std::uint32_t id = 0;
        std::uint32_t summed = 128;
        switch (kind) {
        case 0:
        case 1:
            continue; // zeros: free
        case 2:
            id = RDSK;
            // 64 for both readers' sums; others that only one of them takes.
            summed = in.ConsumeBool() ? 64 : small_or_any(200);
            put32(disk, n, 128, in.ConsumeBool() ? 0 : small_or_any(8));
            put32(disk, n, 132, small_or_any(80));
            put32(disk, n, 40, small_or_any(70));
            // A PART list, in blocks of 512 bytes or of another size.
            put32(disk, n, 16, in.ConsumeBool() ? 512 : small_or_any(4096));
            put32(disk, n, 28, small_or_any(70));
            // The other lists, which run through whatever blocks their links name.
            for (const std::size_t list : {std::size_t{24}, std::size_t{32}, std::size_t{36}}) {
                put32(disk, n, list, in.ConsumeBool() ? END : small_or_any(70));
            }
            break;
        case 3:
        case 4:
            id = BOOT;
            summed = in.ConsumeBool() ? 5 + in.ConsumeIntegralInRange<std::uint32_t>(0, 123)
                                      : small_or_any(200);
            put32(disk, n, 16, small_or_any(70));
            break;
        case 5:
            id = END; // an erased BOOT block
            break;
        case 6:
            id = PART;
            summed = in.ConsumeBool() ? 64 : small_or_any(200);
            put32(disk, n, 16, small_or_any(70));                                // pb_Next
            put32(disk, n, 140, in.ConsumeIntegralInRange<std::uint32_t>(0, 4)); // surfaces
            put32(disk, n, 148, small_or_any(16));                               // sectors
            put32(disk, n, 164, small_or_any(40));                               // low cylinder
            put32(disk, n, 168, small_or_any(40));                               // high cylinder
            break;
        case 7: {
            const std::uint32_t others[] = {FSHD, LSEG, BADB};
            id = others[in.ConsumeIntegralInRange(0, 2)];
            put32(disk, n, 16, small_or_any(70));
            put32(disk, n, 72, small_or_any(70));
            break;
        }
        default:
            id = in.ConsumeIntegral<std::uint32_t>(); // anything else
            summed = in.ConsumeIntegral<std::uint32_t>();
            break;
        }
        put32(disk, n, 0, id);
        put32(disk, n, 4, summed);
        put32(disk, n, 20, in.ConsumeIntegral<std::uint32_t>());
        seal(disk, n);
        if (in.ConsumeIntegralInRange(0, 7) == 0) {
            put32(disk, n, 8, be32(disk, n, 8) + 1); // a damaged sum
        } else if (id == RDSK && in.ConsumeIntegralInRange(0, 3) == 0) {
            put32(disk, n, 0xdc, in.ConsumeIntegral<std::uint32_t>()); // Linux forgives this one
        }
    }
    return disk;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const disk_bytes before = make_disk(in);
    const std::size_t image_size = in.ConsumeIntegralInRange<std::size_t>(0, 70 * 492);
    std::vector<std::uint8_t> image(image_size);
    const auto seed = in.ConsumeIntegral<std::uint8_t>();
    for (std::size_t i = 0; i < image_size; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 8));
    }

    const int disk_fd = memory_file("disk", before);
    const int image_fd = memory_file("image", image);
    const std::string disk_path = "/proc/self/fd/" + std::to_string(disk_fd);
    const std::string image_path = "/proc/self/fd/" + std::to_string(image_fd);
    const char* args[] = {"kestrovane-install", image_path.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    kestrovane::device_record record;
    const int status = kestrovane::run_installer(args, disk_path.c_str(), out, err, &record);
    const disk_bytes after = read_all(disk_fd, before.size());
    PROMISE(::lseek(disk_fd, 0, SEEK_END) == static_cast<off_t>(before.size()), "the disk grew");
    ::close(disk_fd);
    ::close(image_fd);

    const auto rdb = find_rdsk(before);
    // Nothing is written outside the RDB area of a disk that has one, or anywhere else.
    for (std::size_t n = 0; n < before.size() / BLOCK; ++n) {
        const bool changed =
            !std::equal(before.begin() + static_cast<std::ptrdiff_t>(n * BLOCK),
                        before.begin() + static_cast<std::ptrdiff_t>((n + 1) * BLOCK),
                        after.begin() + static_cast<std::ptrdiff_t>(n * BLOCK));
        if (changed) {
            PROMISE(rdb && n <= rdb->hi, "block %zu outside the RDB area was written", n);
            PROMISE(valid(after, n), "block %zu was written with a bad sum", n);
        }
    }
    if (status != 0) {
        // In memory no write can fail, so every refusal is one made before writing.
        PROMISE(status == 255, "status %d", status);
        PROMISE(after == before, "a refusal changed the disk: %s", err.str().c_str());
        PROMISE(record.empty(), "a refusal wrote to the device");
        return 0;
    }

    PROMISE(rdb.has_value(), "an install without an RDSK block");
    // Every reader reads the table as it did.
    PROMISE(view_of(after) == view_of(before), "a reader reads another table after the install");
    // Each block reaches the device once, the RDSK block at most twice with a flush between,
    // and no state a crash could leave holds a chain of anything but the old or new image.
    std::set<std::uint32_t> written;
    std::size_t writes = 0;
    std::size_t flushes = 0;
    for (const auto& event : record) {
        if (event.what == kestrovane::device_event::kind::write) {
            written.insert(event.block);
            ++writes;
        } else {
            ++flushes;
        }
    }
    const bool cleared_first = record.size() > 1 && record[0].block == rdb->number &&
                               record[1].what == kestrovane::device_event::kind::flush;
    PROMISE(writes == written.size() + (cleared_first ? 1 : 0), "%zu writes of %zu blocks", writes,
            written.size());
    PROMISE(flushes <= 3 && !record.empty() &&
                record.back().what == kestrovane::device_event::kind::flush,
            "the run did not end with a flush");
    // And running the same install again on any of those states repairs it: status 0, and the
    // new image is what boots.
    const auto rerun = [&](std::vector<std::uint8_t>& state) {
        const int state_fd = memory_file("state", state);
        const int rerun_image_fd = memory_file("image", image);
        const std::string state_path = "/proc/self/fd/" + std::to_string(state_fd);
        const std::string rerun_image_path = "/proc/self/fd/" + std::to_string(rerun_image_fd);
        const char* rerun_args[] = {"kestrovane-install", rerun_image_path.c_str()};
        std::ostringstream rerun_out;
        std::ostringstream rerun_err;
        const int rerun_status =
            kestrovane::run_installer(rerun_args, state_path.c_str(), rerun_out, rerun_err);
        state = read_all(state_fd, state.size());
        ::close(state_fd);
        ::close(rerun_image_fd);
        return rerun_status;
    };
    const auto tally = kestrovane::test::tally_crash_states(before, record, 8, seed, rerun);
    PROMISE(tally.wrong == 0, "a crash state holds a wrong chain: %s", tally.first_wrong.c_str());
    PROMISE(tally.failed_reruns == 0, "a rerun from a crash state failed: %s",
            tally.first_failed_rerun.c_str());

    PROMISE(err.str().empty(), "an install printed an error");
    const std::string expected_tail = "kestrovane-install: Erasing old slb ... done!\n"
                                      "kestrovane-install: Writing new slb ... done!\n";
    PROMISE(out.str().size() >= expected_tail.size() &&
                out.str().compare(out.str().size() - expected_tail.size(), expected_tail.size(),
                                  expected_tail) == 0,
            "output: %s", out.str().c_str());

    // The RDSK block keeps every byte but boot_chain and its checksum, and is valid.
    for (std::size_t offset = 0; offset < BLOCK; offset += 4) {
        if (offset != 8 && offset != 40) {
            PROMISE(be32(after, rdb->number, offset) == be32(before, rdb->number, offset),
                    "RDSK longword at %zu changed", offset);
        }
    }
    PROMISE(valid(after, rdb->number), "the RDSK block's sum is wrong");

    // The new chain holds exactly the image, above the RDSK block, within alloc_limit.
    const std::uint32_t limit = rdb->lo > rdb->hi ? 0 : rdb->hi - rdb->lo;
    const std::size_t longs = image_size / 4;
    const std::size_t needed = (longs + 122) / 123;
    std::set<std::size_t> chain;
    std::uint32_t n = be32(after, rdb->number, 40);
    std::size_t previous = rdb->number;
    for (std::size_t i = 0; i < needed; ++i) {
        PROMISE(n != END && n > previous && n <= limit && n < after.size() / BLOCK,
                "piece %zu lies at %u (after %zu, limit %u)", i, n, previous, limit);
        PROMISE(be32(after, n, 0) == BOOT && valid(after, n) && be32(after, n, 12) == 0,
                "block %u is not a sealed BOOT block", n);
        const std::size_t carried = i + 1 == needed ? longs - i * 123 : 123;
        PROMISE(be32(after, n, 4) == 5 + carried, "block %u: summed_longs", n);
        for (std::size_t b = 0; b < 492; ++b) {
            const std::size_t at = i * 492 + b;
            const std::uint8_t want = at < image_size ? image[at] : 0;
            PROMISE(after[n * BLOCK + 20 + b] == want, "block %u: data byte %zu", n, b);
        }
        chain.insert(n);
        previous = n;
        n = be32(after, n, 16);
    }
    PROMISE(needed == 0 || n == END, "the chain does not end after its last piece");
    PROMISE(needed > 0 || be32(after, rdb->number, 40) == END, "an empty image left a chain");

    // Of the blocks that were in use, only the old chain changed: reused, or erased in place;
    // and stranded BOOT blocks, only when the free blocks and the old chain are too few.
    // No block of a partition of either reader's list is written, but the RDSK block in use,
    // nor a block on a reader's way to the table; the old chain stops at both.
    std::set<std::size_t> partitions;
    std::set<std::size_t> paths;
    for (const auto rdsk : {std::optional<std::size_t>(rdb->number), kernel_rdsk(before)}) {
        if (rdsk) {
            add_partitions(before, *rdsk, partitions);
            add_list_paths(before, *rdsk, paths);
        }
    }
    for (const std::uint32_t b : written) {
        PROMISE(b == rdb->number || !partitions.contains(b), "block %u of a partition written", b);
        PROMISE(b == rdb->number || !paths.contains(b), "block %u on a reader's list written", b);
    }
    partitions.insert(paths.begin(), paths.end());
    const auto old = old_chain(before, *rdb, partitions);
    const std::set<std::size_t> old_set(old.begin(), old.end());
    std::size_t room_without_stranded = 0;
    for (std::size_t b = rdb->number + 1; b <= limit && b < before.size() / BLOCK; ++b) {
        room_without_stranded +=
            !partitions.contains(b) && (old_set.contains(b) || !in_use(be32(before, b, 0))) ? 1 : 0;
    }
    for (std::size_t b = 0; b < before.size() / BLOCK; ++b) {
        if (b == rdb->number || chain.contains(b)) {
            const bool stranded = be32(before, b, 0) == BOOT && !old_set.contains(b);
            PROMISE(b == rdb->number || old_set.contains(b) || !in_use(be32(before, b, 0)) ||
                        (stranded && room_without_stranded < needed),
                    "the chain took block %zu, which was in use", b);
            continue;
        }
        if (old_set.contains(b)) {
            PROMISE(be32(after, b, 0) == END && valid(after, b), "old block %zu not erased", b);
            for (std::size_t offset = 4; offset < BLOCK; offset += 4) {
                PROMISE(offset == 8 || be32(after, b, offset) == be32(before, b, offset),
                        "erasing block %zu changed more than its id", b);
            }
            continue;
        }
        PROMISE(std::equal(before.begin() + static_cast<std::ptrdiff_t>(b * BLOCK),
                           before.begin() + static_cast<std::ptrdiff_t>((b + 1) * BLOCK),
                           after.begin() + static_cast<std::ptrdiff_t>(b * BLOCK)),
                "block %zu, neither old chain nor new, changed", b);
    }
    return 0;
}
