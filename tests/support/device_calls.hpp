// SPDX-License-Identifier: GPL-2.0-or-later
// The reads and writes that reach one file, as the C library's pread64 and pwrite64 are asked
// them: the calls themselves, where the device's own record keeps only what they wrote.
// Built into the unit tests' binary, whose pwrite64 it stands in front of; the reads come
// from the pread64 of failing_reads.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sys/types.h>
#include <vector>

namespace kestrovane::test {

struct device_call {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0; // as asked, whatever came of it
    friend bool operator==(const device_call&, const device_call&) = default;
    friend std::ostream& operator<<(std::ostream& out, const device_call& call) {
        return out << call.bytes << " bytes at " << call.offset;
    }
};

// While it lives, notes every pread64 and pwrite64 through any descriptor on `file`, in
// order. One at a time.
class device_calls {
public:
    explicit device_calls(const std::filesystem::path& file);
    ~device_calls();
    device_calls(const device_calls&) = delete;
    device_calls& operator=(const device_calls&) = delete;

    const std::vector<device_call>& reads() const;
    const std::vector<device_call>& writes() const;
};

// For the pread64 in front of the C library's: notes a read asked of descriptor fd.
void note_read(int fd, std::size_t bytes, off64_t offset);

} // namespace kestrovane::test
