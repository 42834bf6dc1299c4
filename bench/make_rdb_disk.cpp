// SPDX-License-Identifier: GPL-2.0-or-later
// Makes a disk-image file for the benchmark: a valid RDSK block at block 0 whose RDB area is
// blocks 0 to HI, no boot chain, and zeros everywhere else; or, with FSHD and LSEG counts, a
// file-system header list of FSHD blocks from block 1 on, followed by their LSEG blocks:
// `shared`, every header naming one LSEG list of LSEG blocks, or `own`, each header naming an
// LSEG list of one block of its own (LSEG is then the FSHD count); or, with `pairs`, a disk of
// 4096-byte blocks whose RDB area is blocks 0 to 2047 and whose bad-block list is COUNT BADB
// blocks past the area, each full of pairs: `repeated`, every pair naming good block 3, or
// `distinct`, no two pairs naming the same good block; or, with `huge`, a 4 GiB disk of
// 0x80000000-byte blocks whose one BADB block says it holds all the pairs it has room for
// (268 million, every one naming block 0).
#include "disk/disk_block.hpp"
#include "disk/guarded_blocks.hpp"
#include "disk/rigid_disk_block.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrovane;

disk_block list_block(longword id, longword next) {
    disk_block b{};
    store_be32(b, block_header::id, id);
    store_be32(b, block_header::summed_longs, 128);
    store_be32(b, list_field::next, next);
    return b;
}

// The disks of bad-block lists whose pairs repeat, and their control; 0 when written.
int bad_block_disk(const char* file, const char* layout, const char* count_word) {
    const bool huge = std::strcmp(layout, "huge") == 0;
    const bool repeated = std::strcmp(layout, "repeated") == 0;
    if (!huge && !repeated && std::strcmp(layout, "distinct") != 0) {
        std::fprintf(stderr, "pairs: the layout is repeated, distinct or huge\n");
        return 2;
    }
    const longword block_bytes = huge ? 0x80000000 : 4096;
    const std::uint64_t per_link = block_bytes / BLOCK_SIZE;
    const longword first_link = huge ? 1 : 256; // past the area, blocks 0 to 2047
    const longword count = huge ? 1 : static_cast<longword>(std::strtoul(count_word, nullptr, 10));
    const std::uint64_t sectors = (std::uint64_t{first_link} + count) * per_link;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(sectors * BLOCK_SIZE)) == 0;
    const auto put = [&](std::uint64_t n, const disk_block& b) {
        ok = ok && ::pwrite(fd, b.data(), BLOCK_SIZE, static_cast<off_t>(n * BLOCK_SIZE)) ==
                       static_cast<ssize_t>(BLOCK_SIZE);
    };
    disk_block rdsk{};
    store_be32(rdsk, block_header::id, ID_RDSK);
    store_be32(rdsk, block_header::summed_longs, 64);
    store_be32(rdsk, rdsk_field::block_bytes, block_bytes);
    store_be32(rdsk, list_field::bad_blocks, first_link);
    store_be32(rdsk, rdsk_field::partition_list, END_OF_CHAIN);
    store_be32(rdsk, list_field::file_systems, END_OF_CHAIN);
    store_be32(rdsk, list_field::drive_init, END_OF_CHAIN);
    store_be32(rdsk, rdsk_field::boot_chain, END_OF_CHAIN);
    store_be32(rdsk, rdsk_field::rdb_blocks_lo, 0);
    store_be32(rdsk, rdsk_field::rdb_blocks_hi, 2047);
    set_checksum(rdsk);
    put(0, rdsk);
    // A 4096-byte BADB block holds 509 pairs over its eight sectors.
    constexpr std::uint64_t PAIRS = (4096 - 24) / 8;
    std::uint64_t good = 1u << 20;
    for (longword i = 0; i < count && ok; ++i) {
        const longword link = first_link + i;
        std::vector<std::uint8_t> bytes(huge ? BLOCK_SIZE : 4096);
        disk_block head = list_block(ID_BADB, i + 1 < count ? link + 1 : END_OF_CHAIN);
        store_be32(head, block_header::summed_longs,
                   huge ? END_OF_CHAIN : static_cast<longword>(6 + 2 * PAIRS));
        std::copy(head.begin(), head.end(), bytes.begin());
        // The huge block's pairs are the zeros of a sparse file: all name block 0.
        for (std::uint64_t p = 0; !huge && p < PAIRS; ++p) {
            const std::size_t at = 24 + 8 * static_cast<std::size_t>(p);
            const longword named = repeated ? 3 : static_cast<longword>(good++);
            const std::uint8_t be[] = {0,
                                       0,
                                       0,
                                       1,
                                       static_cast<std::uint8_t>(named >> 24),
                                       static_cast<std::uint8_t>(named >> 16),
                                       static_cast<std::uint8_t>(named >> 8),
                                       static_cast<std::uint8_t>(named)};
            std::copy(std::begin(be), std::end(be),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(),
                            static_cast<off_t>(link * per_link * BLOCK_SIZE)) ==
                       static_cast<ssize_t>(bytes.size());
    }
    if (fd < 0 || !ok || ::close(fd) != 0) {
        std::perror(file);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[2], "pairs") == 0) {
        return bad_block_disk(argv[1], argv[3], argv[4]);
    }
    if (argc != 4 && argc != 7) {
        std::fprintf(stderr,
                     "usage: %s FILE BLOCKS RDB_BLOCKS_HI [FSHD LSEG shared|own]\n"
                     "       %s FILE pairs repeated|distinct|huge COUNT\n",
                     argv[0], argv[0]);
        return 2;
    }
    const auto blocks = std::strtoull(argv[2], nullptr, 10);
    const auto hi = static_cast<longword>(std::strtoul(argv[3], nullptr, 10));
    const longword headers =
        argc == 7 ? static_cast<longword>(std::strtoul(argv[4], nullptr, 10)) : 0;
    const bool shared = argc == 7 && std::strcmp(argv[6], "shared") == 0;
    const longword segments = argc != 7 ? 0
                              : shared  ? static_cast<longword>(std::strtoul(argv[5], nullptr, 10))
                                        : headers;
    if (argc == 7 && !shared && std::strcmp(argv[6], "own") != 0) {
        std::fprintf(stderr, "%s: the layout is shared or own\n", argv[0]);
        return 2;
    }
    if (std::uint64_t{headers} + segments + 1 > blocks) {
        std::fprintf(stderr, "%s: the lists do not fit on the disk\n", argv[0]);
        return 2;
    }
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(blocks * BLOCK_SIZE)) == 0;
    const auto put = [&](longword n, const disk_block& b) {
        ok = ok && ::pwrite(fd, b.data(), BLOCK_SIZE, static_cast<off_t>(n) * 512) ==
                       static_cast<ssize_t>(BLOCK_SIZE);
    };
    disk_block rdsk{};
    store_be32(rdsk, block_header::id, ID_RDSK);
    store_be32(rdsk, block_header::summed_longs, 64);
    if (argc == 7) {
        store_be32(rdsk, rdsk_field::block_bytes, 512);
        store_be32(rdsk, list_field::bad_blocks, END_OF_CHAIN);
        store_be32(rdsk, rdsk_field::partition_list, END_OF_CHAIN);
        store_be32(rdsk, list_field::file_systems, headers > 0 ? 1 : END_OF_CHAIN);
        store_be32(rdsk, list_field::drive_init, END_OF_CHAIN);
    }
    store_be32(rdsk, rdsk_field::boot_chain, END_OF_CHAIN);
    store_be32(rdsk, rdsk_field::rdb_blocks_lo, 0);
    store_be32(rdsk, rdsk_field::rdb_blocks_hi, hi);
    set_checksum(rdsk);
    put(0, rdsk);
    // The headers from block 1 on, then the LSEG blocks.
    const longword first_segment = 1 + headers;
    for (longword i = 0; i < headers; ++i) {
        disk_block fshd = list_block(ID_FSHD, i + 1 < headers ? 2 + i : END_OF_CHAIN);
        store_be32(fshd, list_field::segments, shared ? first_segment : first_segment + i);
        set_checksum(fshd);
        put(1 + i, fshd);
    }
    for (longword i = 0; i < segments; ++i) {
        disk_block lseg =
            list_block(ID_LSEG, shared && i + 1 < segments ? first_segment + i + 1 : END_OF_CHAIN);
        set_checksum(lseg);
        put(first_segment + i, lseg);
    }
    if (fd < 0 || !ok || ::close(fd) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
