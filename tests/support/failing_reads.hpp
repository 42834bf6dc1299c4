// SPDX-License-Identifier: GPL-2.0-or-later
// A bad sector for the unit tests: reads of one block of one file that fail, as a failing disk
// fails them. Built into the unit tests' binary, whose pread64 it stands in front of.
#pragma once

#include <cstdint>
#include <filesystem>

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

} // namespace kestrovane::test
