// SPDX-License-Identifier: GPL-2.0-or-later
// A bad sector for the unit tests: reads of one block of one file that fail, as a failing disk
// fails them, or a bad sector as a block device's page cache shows it (bad_page). Built into
// the unit tests' binary, whose pread64 it stands in front of (and pwrite64 through
// device_calls.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sys/types.h>

namespace kestrovane::test {

// While it lives, reads through any descriptor on `file` that cover its 512-byte block `block`
// fail from the `from`-th such read on (1: every one): a read that starts at the block fails
// with EIO, one that starts before it gives only the bytes before it. One at a time.
class failing_reads {
public:
    failing_reads(const std::filesystem::path& file, std::uint64_t block, unsigned from = 1);
    ~failing_reads();
    failing_reads(const failing_reads&) = delete;
    failing_reads& operator=(const failing_reads&) = delete;

    // The reads that covered the block so far, the ones that failed included.
    unsigned reads() const;
};

// While it lives, sector `sector` of `file` is bad as a block device's is through its page
// cache, which reads and writes it in pages of 4 KiB: a read or write through a descriptor
// without O_DIRECT that covers any sector of the sector's page stops where the page starts
// (EIO when it starts within it), while a direct transfer (O_DIRECT) stops only at the sector
// itself. A direct transfer must be aligned as the strictest device asks (a buffer on a page,
// an offset and a length of whole sectors), or fails with EINVAL as the kernel fails it, so
// that a handle left direct fails the unaligned transfers that follow. Not together with a
// failing_reads.
class bad_page {
public:
    bad_page(const std::filesystem::path& file, std::uint64_t sector);
    ~bad_page();
    bad_page(const bad_page&) = delete;
    bad_page& operator=(const bad_page&) = delete;

    // The direct transfers asked of the file so far, reads and writes.
    unsigned direct_transfers() const;
};

// For the pwrite64 in front of the C library's: how many of the `length` bytes asked to be
// written at `offset` through descriptor fd go on to the file; -1, with errno set, when the
// write fails at once.
ssize_t writable_bytes(int fd, const void* bytes, std::size_t length, off64_t offset);

} // namespace kestrovane::test
