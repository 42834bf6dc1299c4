// SPDX-License-Identifier: GPL-2.0-or-later
// Makes a disk-image file for the benchmark: a valid RDSK block at block 0 whose RDB area is
// blocks 0 to HI, no boot chain, and zeros everywhere else; or, with FSHD and LSEG counts, a
// file-system header list of FSHD blocks from block 1 on, followed by their LSEG blocks:
// `shared`, every header naming one LSEG list of LSEG blocks, or `own`, each header naming an
// LSEG list of one block of its own (LSEG is then the FSHD count).
#include "disk/disk_block.hpp"
#include "disk/guarded_blocks.hpp"
#include "disk/rigid_disk_block.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace kestrovane;

disk_block list_block(longword id, longword next) {
    disk_block b{};
    store_be32(b, block_header::id, id);
    store_be32(b, block_header::summed_longs, 128);
    store_be32(b, list_field::next, next);
    return b;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 7) {
        std::fprintf(stderr, "usage: %s FILE BLOCKS RDB_BLOCKS_HI [FSHD LSEG shared|own]\n",
                     argv[0]);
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
