// SPDX-License-Identifier: GPL-2.0-or-later
// The inspector lays out each piece from that piece alone; it must come out byte for byte as
// the installer lays it down from the whole image.
#include "bootchain/write.hpp"
#include "support/disk_image.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace kestrovane {
namespace {

TEST(BootPiece, SameBytesAsTheInstallersLayoutForEverySizeAndPiece) {
    std::vector<std::size_t> sizes;
    for (std::size_t size = 4; size <= 1500; ++size) {
        sizes.push_back(size);
    }
    // Around whole pieces further on, where the last piece is full, nearly empty or carries
    // the one to three bytes after the last longword.
    for (std::size_t pieces = 3; pieces <= 6; ++pieces) {
        for (std::size_t extra = 0; extra < 8; ++extra) {
            sizes.push_back(pieces * BOOT_DATA_BYTES - 4 + extra);
        }
    }
    const auto bytes = test::pattern_bytes(sizes.back() + 8, 77);
    disk_block whole{};
    disk_block piecewise{};
    for (const std::size_t size : sizes) {
        const std::span<const std::uint8_t> image(bytes.data(), size);
        for (std::size_t i = 0; i < chain_blocks(size); ++i) {
            whole.fill(0xAA);
            piecewise.fill(0x55);
            lay_out_boot_block(image, i, whole);
            const std::size_t from = i * BOOT_DATA_BYTES;
            lay_out_boot_piece(image.subspan(from, std::min(BOOT_DATA_BYTES, size - from)), size, i,
                               piecewise);
            ASSERT_EQ(piecewise, whole) << "image of " << size << " bytes, piece " << i;
        }
    }
}

} // namespace
} // namespace kestrovane
