// SPDX-License-Identifier: GPL-2.0-or-later
// A new file that appears under its name whole or not at all, on every file system: an unnamed
// file, or a temporary name beside it under held signals, named by a link, a rename that
// replaces nothing or a claimed name.
#pragma once

#include "disk/device.hpp"

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrovane {

// Writes the whole buffer; false, with errno set, when it could not.
bool write_all(int fd, const std::vector<std::uint8_t>& bytes);

// The file being saved, named FILE only once it is whole and on the disk: until then an
// unnamed file in FILE's directory (O_TMPFILE), which nothing can leave behind. Where the file
// system makes no unnamed files, a temporary name beside FILE stands in, as long as FILE's own
// name so that it fits wherever that fits ("saved-image.slb" as "save~x3Kq9Z.slb"): the process
// holds the signals that would end it while that name exists and removes the name before one
// acts; only SIGKILL can leave it behind.
class new_file {
public:
    // Nothing is made (fd() < 0, errno EEXIST) when FILE exists already.
    explicit new_file(const char* path);
    new_file(const new_file&) = delete;
    new_file& operator=(const new_file&) = delete;
    ~new_file();

    int fd() const { return fd_.get(); }

    // A signal waits that should end the process (with a temporary name only).
    bool interrupted() const;

    // Makes the content reach the disk, gives the file its name (never over one that exists)
    // and makes the name reach the disk; false, with errno set and no FILE, when that fails.
    bool keep();

    // The file system gives a file its name neither by a link nor by a rename that keeps what
    // it would replace, nor lets FILE be created to be claimed first.
    bool cannot_name() const { return cannot_name_; }

    // keep() failed as the file was given its name: FILE was never made.
    bool not_named() const { return not_named_; }

private:
    bool give_name();
    bool give_temporary_name();

    std::string path_;
    std::string directory_;
    std::string temporary_; // empty for an unnamed file
    std::string claimed_;   // FILE while it is an empty claim of this run
    unique_fd fd_;
    bool holding_ = false;
    bool cannot_name_ = false;
    bool not_named_ = false;
    sigset_t before_{};
};

} // namespace kestrovane
