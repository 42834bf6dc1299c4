// SPDX-License-Identifier: GPL-2.0-or-later
// The inspector lays out each piece from that piece alone; it must come out byte for byte as
// the installer lays the chain down with the image read straight into it.
#include "bootchain/write.hpp"
#include "support/disk_image.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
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
    const unique_fd file{::memfd_create("slb", MFD_CLOEXEC)};
    disk_block piecewise{};
    for (const std::size_t size : sizes) {
        ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0);
        ASSERT_EQ(::pwrite(file.get(), bytes.data(), size, 0), static_cast<ssize_t>(size));
        std::vector<block_number> chain(static_cast<std::size_t>(chain_blocks(size)));
        for (std::size_t i = 0; i < chain.size(); ++i) {
            chain[i] = static_cast<block_number>(3 * i + 1);
        }
        const auto laid_out = lay_out_boot_chain(file.get(), size, chain);
        ASSERT_TRUE(laid_out) << size;
        const std::span<const std::uint8_t> image(bytes.data(), size);
        for (std::size_t i = 0; i < chain.size(); ++i) {
            piecewise.fill(0x55);
            const std::size_t from = i * BOOT_DATA_BYTES;
            lay_out_boot_piece(image.subspan(from, std::min(BOOT_DATA_BYTES, size - from)), size, i,
                               piecewise);
            // The inspector compares all but the link and the checksum.
            disk_block whole = laid_out->blocks[i];
            EXPECT_EQ(load_be32(whole, boot_field::next),
                      i + 1 < chain.size() ? chain[i + 1] : END_OF_CHAIN);
            EXPECT_EQ(block_sum(whole), 0u);
            store_be32(whole, boot_field::next, 0);
            store_be32(whole, block_header::checksum, 0);
            ASSERT_EQ(piecewise, whole) << "image of " << size << " bytes, piece " << i;
        }
    }
}

} // namespace
} // namespace kestrovane
