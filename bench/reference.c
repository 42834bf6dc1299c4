// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark's yardstick: the least a correct reinstall does, with kestrovane-install's
// write order and flushes, on the device given, and nothing else (no partitions, no stranded
// blocks, no lock, no signals; any trouble is an error exit).
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { BLOCK_SIZE = 512, LONGS_PER_BLOCK = 128, RDB_SEARCH_BLOCKS = 16 };

// The common header of a checksummed block, and the BOOT block's link and data.
enum { ID = 0, SUMMED_LONGS = 4, CHECKSUM = 8, HOST_ID = 12, BOOT_NEXT = 16, BOOT_DATA = 20 };
enum { BOOT_HEADER_LONGS = BOOT_DATA / 4, BOOT_DATA_LONGS = LONGS_PER_BLOCK - BOOT_HEADER_LONGS };
enum { BOOT_DATA_BYTES = BOOT_DATA_LONGS * 4 };

// The RDSK fields a reinstall reads or changes.
enum { RDSK_BOOT_CHAIN = 40, RDSK_BLOCKS_LO = 128, RDSK_BLOCKS_HI = 132 };

#define ID_RDSK 0x5244534Bu
#define ID_BADB 0x42414442u
#define ID_PART 0x50415254u
#define ID_FSHD 0x46534844u
#define ID_LSEG 0x4C534547u
#define ID_BOOT 0x424F4F54u
#define END_OF_CHAIN 0xFFFFFFFFu

// At most this many blocks (1 MiB) go through one read or one write.
enum { RUN_BLOCKS = 2048 };

// What is known of each block up to the end of the RDB area.
enum { SEEN = 1, IN_USE = 2, OLD_CHAIN = 4, NEW_CHAIN = 8 };

static uint32_t load_be32(const uint8_t* block, size_t offset) {
    return (uint32_t)block[offset] << 24 | (uint32_t)block[offset + 1] << 16 |
           (uint32_t)block[offset + 2] << 8 | (uint32_t)block[offset + 3];
}

static void store_be32(uint8_t* block, size_t offset, uint32_t value) {
    block[offset] = (uint8_t)(value >> 24);
    block[offset + 1] = (uint8_t)(value >> 16);
    block[offset + 2] = (uint8_t)(value >> 8);
    block[offset + 3] = (uint8_t)value;
}

// The longwords that summed_longs covers; a count above 128 is taken as 128, which is then
// added in place of longword 1.
static uint32_t block_sum(const uint8_t* block) {
    const uint32_t stored = load_be32(block, SUMMED_LONGS);
    if (stored >= LONGS_PER_BLOCK) {
        // Most blocks are summed whole. A longword is its bytes weighted 2^24, 2^16, 2^8 and 1,
        // so the sum is the byte columns' sums weighted the same way: a loop of bytes that the
        // compiler vectorises. 128 bytes of at most 255 fit in 16 bits.
        uint16_t column[4] = {0, 0, 0, 0};
#pragma GCC unroll 16
        for (size_t i = 0; i < BLOCK_SIZE; i += 4) {
            column[0] = (uint16_t)(column[0] + block[i]);
            column[1] = (uint16_t)(column[1] + block[i + 1]);
            column[2] = (uint16_t)(column[2] + block[i + 2]);
            column[3] = (uint16_t)(column[3] + block[i + 3]);
        }
        return ((uint32_t)column[0] << 24) + ((uint32_t)column[1] << 16) +
               ((uint32_t)column[2] << 8) + (uint32_t)column[3] - stored + LONGS_PER_BLOCK;
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < stored; ++i) {
        sum += load_be32(block, (size_t)i * 4);
    }
    return sum;
}

static void set_checksum(uint8_t* block) {
    store_be32(block, CHECKSUM, load_be32(block, CHECKSUM) - block_sum(block));
}

static int is_in_use(uint32_t id) {
    return id == ID_RDSK || id == ID_BADB || id == ID_PART || id == ID_FSHD || id == ID_LSEG ||
           id == ID_BOOT;
}

static _Noreturn void fail(const char* what) {
    fprintf(stderr, "reference: %s: %s\n", what, errno != 0 ? strerror(errno) : "refused");
    exit(1);
}

static off_t block_offset(uint32_t n) {
    return (off_t)n * BLOCK_SIZE;
}

static void read_exactly(int fd, uint8_t* into, size_t bytes, off_t offset) {
    while (bytes > 0) {
        const ssize_t got = pread(fd, into, bytes, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            fail("cannot read the device");
        }
        into += got;
        bytes -= (size_t)got;
        offset += got;
    }
}

static void write_exactly(int fd, const uint8_t* from, size_t bytes, off_t offset) {
    while (bytes > 0) {
        const ssize_t put = pwrite(fd, from, bytes, offset);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            fail("cannot write the device");
        }
        from += put;
        bytes -= (size_t)put;
        offset += put;
    }
}

static void flush(int fd) {
    if (fsync(fd) != 0) {
        fail("cannot flush the device");
    }
}

struct disk {
    int fd;
    uint64_t blocks;      // whole blocks on the device
    uint32_t rdsk;        // where the RDSK block lies
    uint32_t area_last;   // the last block the old chain may use
    uint32_t search_last; // the last block the new chain may use
    uint32_t sure_last;   // every block above the RDSK block up to this one must be read
    uint8_t* known;       // SEEN, IN_USE, OLD_CHAIN, NEW_CHAIN for blocks 0 to area_last
    uint8_t* window;      // the blocks last read ahead, from window_first on
    uint32_t window_first;
    uint32_t window_blocks;
    uint8_t single[BLOCK_SIZE];
};

// Reads blocks first to first + count - 1 into the window and notes which are in use.
static void read_run(struct disk* d, uint32_t first, uint32_t count) {
    read_exactly(d->fd, d->window, (size_t)count * BLOCK_SIZE, block_offset(first));
    d->window_first = first;
    d->window_blocks = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = load_be32(d->window + (size_t)i * BLOCK_SIZE, ID);
        d->known[first + i] |= (uint8_t)(SEEN | (is_in_use(id) ? IN_USE : 0));
    }
}

// The longest run of unread blocks from n on, up to `most` blocks and the block `last`.
static uint32_t unread_run(const struct disk* d, uint32_t n, uint32_t most, uint32_t last) {
    uint32_t count = 0;
    while (count < most && count < RUN_BLOCKS && (uint64_t)n + count <= last &&
           !(d->known[n + count] & SEEN)) {
        ++count;
    }
    return count;
}

// Block n (n <= area_last). Blocks above the RDSK block up to sure_last are read in runs,
// since the walk or the free-block search reads each of them anyway; any other block alone.
static const uint8_t* block_at(struct disk* d, uint32_t n) {
    if (n >= d->window_first && n - d->window_first < d->window_blocks) {
        return d->window + (size_t)(n - d->window_first) * BLOCK_SIZE;
    }
    if (!(d->known[n] & SEEN) && n > d->rdsk && n <= d->sure_last) {
        read_run(d, n, unread_run(d, n, RUN_BLOCKS, d->sure_last));
        return d->window;
    }
    read_exactly(d->fd, d->single, BLOCK_SIZE, block_offset(n));
    const uint32_t id = load_be32(d->single, ID);
    d->known[n] |= (uint8_t)(SEEN | (is_in_use(id) ? IN_USE : 0));
    return d->single;
}

static void* allocate(size_t bytes) {
    void* memory = calloc(bytes == 0 ? 1 : bytes, 1);
    if (memory == NULL) {
        fail("out of memory");
    }
    return memory;
}

// Lays out block i of the chain of `count` blocks, linked to `next`.
static void lay_out_boot_block(uint8_t* block, const uint8_t* image, uint64_t image_bytes,
                               uint64_t i, uint64_t count, uint32_t next) {
    const uint64_t longs = image_bytes / 4;
    const int last = i + 1 == count;
    const uint32_t carried = last ? (uint32_t)(longs - i * BOOT_DATA_LONGS) : BOOT_DATA_LONGS;
    const uint64_t from = i * BOOT_DATA_BYTES;
    const size_t copied = last && image_bytes - from < BOOT_DATA_BYTES
                              ? (size_t)(image_bytes - from)
                              : (size_t)BOOT_DATA_BYTES;
    store_be32(block, ID, ID_BOOT);
    store_be32(block, SUMMED_LONGS, BOOT_HEADER_LONGS + carried);
    store_be32(block, CHECKSUM, 0);
    store_be32(block, HOST_ID, 0);
    store_be32(block, BOOT_NEXT, next);
    memcpy(block + BOOT_DATA, image + from, copied);
    memset(block + BOOT_DATA + copied, 0, BOOT_DATA_BYTES - copied);
    set_checksum(block);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s DEVICE IMAGE\n", argv[0]);
        return 2;
    }
    struct disk d;
    memset(&d, 0, sizeof d);
    d.fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (d.fd < 0) {
        fail(argv[1]);
    }
    const off_t length = lseek(d.fd, 0, SEEK_END);
    if (length < 0) {
        fail(argv[1]);
    }
    d.blocks = (uint64_t)length / BLOCK_SIZE;

    // The first block of 0 to 15 that says RDSK and sums to zero.
    uint8_t rdsk[BLOCK_SIZE];
    uint32_t n = 0;
    for (; n < RDB_SEARCH_BLOCKS && n < d.blocks; ++n) {
        read_exactly(d.fd, rdsk, BLOCK_SIZE, block_offset(n));
        if (load_be32(rdsk, ID) == ID_RDSK && block_sum(rdsk) == 0) {
            break;
        }
    }
    if (n == RDB_SEARCH_BLOCKS || n >= d.blocks) {
        errno = 0;
        fail("no RDSK block");
    }
    d.rdsk = n;
    const uint32_t lo = load_be32(rdsk, RDSK_BLOCKS_LO);
    const uint32_t hi = load_be32(rdsk, RDSK_BLOCKS_HI);
    const uint64_t device_last = d.blocks - 1;
    d.area_last = (uint32_t)(hi < device_last ? hi : device_last);
    const uint32_t limit = lo > hi ? 0 : hi - lo;
    d.search_last = (uint32_t)(limit < device_last ? limit : device_last);

    // The image, read whole before anything else happens; its size must not change.
    const int image_fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat image_status;
    if (image_fd < 0 || fstat(image_fd, &image_status) != 0) {
        fail(argv[2]);
    }
    const uint64_t image_bytes = (uint64_t)image_status.st_size;
    const uint64_t count = (image_bytes / 4 + BOOT_DATA_LONGS - 1) / BOOT_DATA_LONGS;
    errno = 0;
    if (count == 0 || d.search_last <= d.rdsk || count > d.search_last - d.rdsk) {
        fail("the image does not fit");
    }
    uint8_t* image = malloc((size_t)image_bytes);
    if (image == NULL) {
        fail("out of memory");
    }
    for (size_t have = 0; have < image_bytes;) {
        const ssize_t got = read(image_fd, image + have, (size_t)image_bytes - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            fail(argv[2]);
        }
        have += (size_t)got;
    }
    uint8_t past_end;
    if (read(image_fd, &past_end, 1) != 0 || close(image_fd) != 0) {
        fail(argv[2]);
    }

    d.known = allocate((size_t)d.area_last + 1);
    d.window = allocate((size_t)RUN_BLOCKS * BLOCK_SIZE);
    d.window_blocks = 0;
    d.sure_last = (uint32_t)(d.rdsk + count);

    // The old chain, once, up to its end, the end of the area, a block that is no valid BOOT
    // block, or a block it has already passed.
    uint32_t* old_chain = NULL;
    size_t old_count = 0;
    size_t old_room = 0;
    uint32_t link = load_be32(rdsk, RDSK_BOOT_CHAIN);
    while (link != END_OF_CHAIN && link <= d.area_last && !(d.known[link] & OLD_CHAIN)) {
        const uint8_t* block = block_at(&d, link);
        if (load_be32(block, ID) != ID_BOOT || block_sum(block) != 0) {
            break;
        }
        if (old_count == old_room) {
            old_room = old_room == 0 ? 1024 : 2 * old_room;
            old_chain = realloc(old_chain, old_room * sizeof *old_chain);
            if (old_chain == NULL) {
                fail("out of memory");
            }
        }
        old_chain[old_count++] = link;
        d.known[link] |= OLD_CHAIN;
        link = load_be32(block, BOOT_NEXT);
    }

    // The new chain in the lowest free blocks above the RDSK block; the old chain's blocks
    // are free, since it is erased first.
    uint32_t* chain = allocate((size_t)count * sizeof *chain);
    uint64_t found = 0;
    for (uint64_t b = d.rdsk + 1; found < count && b <= d.search_last; ++b) {
        if (!(d.known[b] & SEEN)) {
            read_run(&d, (uint32_t)b,
                     unread_run(&d, (uint32_t)b, (uint32_t)(count - found), d.search_last));
        }
        if ((d.known[b] & OLD_CHAIN) || !(d.known[b] & IN_USE)) {
            chain[found++] = (uint32_t)b;
            d.known[b] |= NEW_CHAIN;
        }
    }
    errno = 0;
    if (found < count) {
        fail("not enough free blocks");
    }

    // The RDSK block must name no chain while blocks the old chain reaches are rewritten:
    // its blocks, the block its last link names, and what that link leads to outside the area.
    int clear_first = link != END_OF_CHAIN && link <= d.area_last && (d.known[link] & NEW_CHAIN);
    for (size_t i = 0; i < old_count && !clear_first; ++i) {
        clear_first = (d.known[old_chain[i]] & NEW_CHAIN) != 0;
    }
    if (link != END_OF_CHAIN && link > hi && link < d.blocks) {
        // Bounded by the device's size: a cycle out there only comes round to the same blocks.
        for (uint64_t steps = 0; steps < d.blocks && !clear_first; ++steps) {
            if (link <= d.area_last && (d.known[link] & (OLD_CHAIN | NEW_CHAIN))) {
                clear_first = (d.known[link] & NEW_CHAIN) != 0;
                break;
            }
            read_exactly(d.fd, d.single, BLOCK_SIZE, block_offset(link));
            if (load_be32(d.single, ID) != ID_BOOT || block_sum(d.single) != 0) {
                break;
            }
            link = load_be32(d.single, BOOT_NEXT);
            if (link == END_OF_CHAIN || link >= d.blocks) {
                break;
            }
        }
    }

    // The old blocks the new chain does not take, erased: id END_OF_CHAIN and a fresh sum.
    size_t erased_count = 0;
    for (size_t i = 0; i < old_count; ++i) {
        if (!(d.known[old_chain[i]] & NEW_CHAIN)) {
            old_chain[erased_count++] = old_chain[i];
        }
    }
    uint8_t* erased = allocate(erased_count * BLOCK_SIZE);
    for (size_t i = 0; i < erased_count; ++i) {
        uint8_t* block = erased + i * BLOCK_SIZE;
        read_exactly(d.fd, block, BLOCK_SIZE, block_offset(old_chain[i]));
        store_be32(block, ID, END_OF_CHAIN);
        set_checksum(block);
    }
    uint8_t* run = allocate((size_t)RUN_BLOCKS * BLOCK_SIZE);

    // Everything is worked out and allocated: now the three groups of writes, each flushed.
    if (clear_first) {
        uint8_t cleared[BLOCK_SIZE];
        memcpy(cleared, rdsk, BLOCK_SIZE);
        store_be32(cleared, RDSK_BOOT_CHAIN, END_OF_CHAIN);
        set_checksum(cleared);
        write_exactly(d.fd, cleared, BLOCK_SIZE, block_offset(d.rdsk));
        flush(d.fd);
    }
    for (size_t i = 0; i < erased_count; ++i) {
        write_exactly(d.fd, erased + i * BLOCK_SIZE, BLOCK_SIZE, block_offset(old_chain[i]));
    }
    for (uint64_t i = 0; i < count;) {
        uint64_t end = i + 1;
        while (end < count && end - i < RUN_BLOCKS && chain[end] == chain[end - 1] + 1) {
            ++end;
        }
        for (uint64_t k = i; k < end; ++k) {
            lay_out_boot_block(run + (k - i) * BLOCK_SIZE, image, image_bytes, k, count,
                               k + 1 < count ? chain[k + 1] : END_OF_CHAIN);
        }
        write_exactly(d.fd, run, (size_t)(end - i) * BLOCK_SIZE, block_offset(chain[i]));
        i = end;
    }
    // Nothing may name the chain before all of it is on the device.
    flush(d.fd);
    store_be32(rdsk, RDSK_BOOT_CHAIN, chain[0]);
    set_checksum(rdsk);
    write_exactly(d.fd, rdsk, BLOCK_SIZE, block_offset(d.rdsk));
    flush(d.fd);
    if (close(d.fd) != 0) {
        fail(argv[1]);
    }
    return 0;
}
