// SPDX-License-Identifier: GPL-2.0-or-later
// Running programs for end-to-end tests: captured output, and a private mount namespace in
// which /dev is a fresh tmpfs and /dev/sda is whatever the test puts there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrovane::test {

struct process_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) with no standard input and captures both outputs.
process_result run_process(const std::vector<std::string>& argv);

// Why private mount namespaces cannot be used here, or nothing when they can.
std::optional<std::string> namespace_unavailable();

// Runs `command` inside a private mount namespace. `setup` is shell text that runs first,
// with the real /dev still visible; then a tmpfs covers /dev and `make_sda` (shell text)
// creates /dev/sda inside it; after the command, `teardown` runs. Setup failures show as
// status 99 with a message on standard error.
process_result run_with_private_dev(const std::string& setup, const std::string& make_sda,
                                    const std::vector<std::string>& command,
                                    const std::string& teardown = "");

// Shell text for make_sda: /dev/sda as a bind mount of a disk-image file.
std::string sda_bound_to(const std::filesystem::path& disk_file, bool read_only = false);

// Shell text for make_sda: /dev/sda as a block device node with these numbers.
std::string sda_block_node(dev_t device_number);

// Quotes a word for the shell.
std::string shell_quote(const std::string& word);

// A loop device over a file (or a block device), detached again on destruction; with
// `partition_scan`, the kernel looks for its partitions and one can be added (add_partition).
class loop_device {
public:
    explicit loop_device(const std::filesystem::path& backing_file, bool partition_scan = false);
    ~loop_device();
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& path() const { return path_; }
    dev_t number() const;
    // Adds partition `n` over `count` sectors from `first` (BLKPG, as addpart does; no table is
    // needed) and gives its node, which the system's /dev shows.
    std::string add_partition(unsigned n, std::uint64_t first, std::uint64_t count) const;

private:
    std::string path_;
};

} // namespace kestrovane::test
