// SPDX-License-Identifier: GPL-2.0-or-later
// A disk whose chain holds a long image, installed by the installer's own run: what the tests
// of saves copy.
#pragma once

#include "disk/rigid_disk_block.hpp"
#include "support/disk_image.hpp"
#include "tool/installer.hpp"

#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace kestrovane::test {

class long_chain_test : public ::testing::Test {
protected:
    // Installs `image_bytes` bytes of a pattern, with the RDSK block at 0 and an area that
    // spans the disk.
    void install(std::size_t image_bytes, std::uint8_t seed) {
        image = pattern_bytes(image_bytes, seed);
        const auto image_path = disk_dir / "long.slb";
        write_file(image_path, image);
        disk.put(0, rdsk_block(0, static_cast<longword>(DISK_BLOCKS - 1), END_OF_CHAIN));
        const char* args[] = {"kestrovane-install", image_path.c_str()};
        std::ostringstream out;
        std::ostringstream err;
        ASSERT_EQ(run_installer(args, disk.path().c_str(), out, err), 0) << err.str();
    }
    // What a save of the chain holds: the image's whole longwords.
    std::vector<std::uint8_t> whole_longwords() const {
        return {image.begin(), image.begin() + static_cast<std::ptrdiff_t>(image.size() / 4 * 4)};
    }

    static constexpr std::uint64_t DISK_BLOCKS = 20000;
    scratch_dir disk_dir;
    disk_image disk{DISK_BLOCKS};
    std::vector<std::uint8_t> image;
};

} // namespace kestrovane::test
