// SPDX-License-Identifier: GPL-2.0-or-later
// The installer's run from command line to exit status, over any device path and streams.
#pragma once

#include "bootchain/install.hpp"
#include "disk/device.hpp"
#include "disk/rigid_disk_block.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <span>

namespace kestrovane {

inline constexpr const char* DEVICE_PATH = "/dev/sda";

// How long a run waits for another holder of the device's lock.
inline constexpr std::chrono::seconds LOCK_PATIENCE{60};

inline constexpr int EXIT_INSTALLED = 0;
inline constexpr int EXIT_REFUSED = 255;

// Everything an install is before its first write: the RDSK block with its new boot_chain,
// the plan, and every block it writes.
struct prepared_install {
    found_rdb rdb;
    install_plan plan;
    install_writes writes;
};

// Does all that a run does between locking the device and writing to it, in memory only:
// finds the RDSK block (reporting damaged candidates on out), measures and opens the image,
// plans the install, and lays out the erasures and the chain with the image read into it. A refusal
// prints the run's message on err and gives nothing; memory that runs out is such a refusal. Works
// on a device opened read-only as well.
std::optional<prepared_install> prepare_install(const device& dev, const char* image_path,
                                                std::ostream& out, std::ostream& err);

// Refuses, with the message a run would print, a device that the installer could not open
// for writing; dev is a handle on it opened read-only, and is not opened for writing.
bool installer_could_open(const device& dev, const char* device_path, std::ostream& err);

// The descriptors behind a run's output streams, when they are real ones: a run whose
// standard output or error is the device itself is refused before anything is printed.
struct stream_descriptors {
    int out = -1;
    int err = -1;
};

// args is the whole command line, program name first. Progress goes to out, errors to err.
// Every check that can be made before writing is made before the first block is written.
// With a record, every write and flush that reaches the device is noted in it.
int run_installer(std::span<const char* const> args, const char* device_path, std::ostream& out,
                  std::ostream& err, device_record* record = nullptr, stream_descriptors fds = {});

} // namespace kestrovane
