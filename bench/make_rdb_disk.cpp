// SPDX-License-Identifier: GPL-2.0-or-later
// Makes a disk-image file for the benchmark: a valid RDSK block at block 0 whose RDB area is
// blocks 0 to HI, no boot chain, and zeros everywhere else.
#include "disk/disk_block.hpp"
#include "disk/rigid_disk_block.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace kestrovane;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FILE BLOCKS RDB_BLOCKS_HI\n", argv[0]);
        return 2;
    }
    const auto blocks = std::strtoull(argv[2], nullptr, 10);
    const auto hi = static_cast<longword>(std::strtoul(argv[3], nullptr, 10));
    disk_block rdsk{};
    store_be32(rdsk, block_header::id, ID_RDSK);
    store_be32(rdsk, block_header::summed_longs, 64);
    store_be32(rdsk, rdsk_field::boot_chain, END_OF_CHAIN);
    store_be32(rdsk, rdsk_field::rdb_blocks_lo, 0);
    store_be32(rdsk, rdsk_field::rdb_blocks_hi, hi);
    set_checksum(rdsk);
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(blocks * BLOCK_SIZE)) != 0 ||
        ::pwrite(fd, rdsk.data(), BLOCK_SIZE, 0) != static_cast<ssize_t>(BLOCK_SIZE) ||
        ::close(fd) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
