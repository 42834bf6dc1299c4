// SPDX-License-Identifier: GPL-2.0-or-later
// Disk-image fixtures shared by the library, driver and end-to-end tests.
#include "support/disk_image.hpp"

#include "bootchain/boot_block.hpp"
#include "disk/partition_table.hpp"
#include "disk/rigid_disk_block.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace kestrovane::test {

// mkdtemp fills in the trailing XXXXXX in place through the string's writable buffer, so templ
// holds the created folder's real name afterwards.
scratch_dir::scratch_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrovane-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
}

scratch_dir::~scratch_dir() {
    // The error_code overload keeps remove_all from throwing, so a failed cleanup cannot escape
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// path_ is built from dir_, so it depends on dir_ being declared before path_ in the class; with
// the order swapped, path_ would be formed from a folder that does not exist yet.
disk_image::disk_image(std::uint64_t blocks, const std::string& name) : path_(dir_ / name) {
    // The stream only creates an empty file; resize_file then zero-extends it to blocks *
    // BLOCK_SIZE bytes.
    std::ofstream(path_, std::ios::binary).close();
    std::filesystem::resize_file(path_, blocks * BLOCK_SIZE);
}

void disk_image::put(block_number n, const disk_block& block) const {
    // Opening for both input and output, without trunc, keeps the other blocks' contents; only the
    // addressed block is overwritten.
    std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(n) * static_cast<std::streamoff>(BLOCK_SIZE));
    file.write(reinterpret_cast<const char*>(block.data()), BLOCK_SIZE);
    if (!file) {
        throw std::runtime_error("cannot write test block");
    }
}

disk_block disk_image::get(block_number n) const {
    disk_block block{};
    std::ifstream file(path_, std::ios::binary);
    // A block past the end of the image leaves too few bytes to read, so the stream fails and the
    // test gets an exception rather than a short block.
    file.seekg(static_cast<std::streamoff>(n) * static_cast<std::streamoff>(BLOCK_SIZE));
    file.read(reinterpret_cast<char*>(block.data()), BLOCK_SIZE);
    if (!file) {
        throw std::runtime_error("cannot read test block");
    }
    return block;
}

std::vector<std::uint8_t> disk_image::bytes() const {
    return read_file(path_);
}

device disk_image::open() const {
    auto dev = open_device(path_.c_str());
    if (!dev) {
        throw std::runtime_error("cannot open test disk");
    }
    return std::move(*dev);
}

disk_block sealed(disk_block block) {
    // A count above 128 sums the first 128 longwords, with the count taken as 128.
    const longword count = std::min<longword>(load_be32(block, block_header::summed_longs), 128);
    longword others = 0;
    // Index 2 is the checksum slot itself and is skipped; index 1 contributes the clamped count.
    // For a stored count of 200, count is 128 and 128 is summed at index 1, so the first 128
    // longwords, with 128 in slot 1, add up to zero.
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 2) {
            others += i == 1 ? count : load_be32(block, i * 4);
        }
    }
    store_be32(block, block_header::checksum, 0u - others);
    return block;
}

disk_block with_bad_sum(disk_block block) {
    // The increment wraps like any longword, so a sealed block's sum becomes one instead of zero.
    store_be32(block, block_header::checksum, load_be32(block, block_header::checksum) + 1);
    return block;
}

disk_block block_with_id(longword id, longword summed_longs) {
    disk_block block{};
    store_be32(block, block_header::id, id);
    store_be32(block, block_header::summed_longs, summed_longs);
    return sealed(block);
}

disk_block rdsk_block(longword lo, longword hi, longword boot_chain) {
    disk_block block{};
    store_be32(block, block_header::id, ID_RDSK);
    store_be32(block, block_header::summed_longs, 64);
    store_be32(block, 16, 512); // block size, as real RDSK blocks carry it
    store_be32(block, rdsk_field::boot_chain, boot_chain);
    store_be32(block, rdsk_field::rdb_blocks_lo, lo);
    store_be32(block, rdsk_field::rdb_blocks_hi, hi);
    return sealed(block);
}

disk_block rdsk_with_partitions(longword block_bytes, longword list) {
    disk_block block = rdsk_block(0, 63, END_OF_CHAIN);
    store_be32(block, rdsk_field::block_bytes, block_bytes);
    store_be32(block, rdsk_field::partition_list, list);
    return sealed(block);
}

disk_block part_block(longword next, part_geometry g, longword summed_longs) {
    disk_block block{};
    store_be32(block, block_header::id, ID_PART);
    store_be32(block, block_header::summed_longs, summed_longs);
    store_be32(block, part_field::next, next);
    store_be32(block, part_field::environment, 16); // de_TableSize, as real ones carry it
    store_be32(block, part_field::surfaces, g.heads);
    store_be32(block, part_field::blocks_per_track, g.sectors);
    store_be32(block, part_field::low_cyl, g.lo);
    store_be32(block, part_field::high_cyl, g.hi);
    longword others = 0;
    // Unlike sealed, this sums the stored value at index 1 and masks the count. For summed_longs
    // 64 it covers 64 longwords; for 128 the mask gives 0, nothing is summed, and the checksum is
    // stored as 0.
    for (std::size_t i = 0; i < (summed_longs & 0x7F); ++i) {
        others += i == 2 ? 0 : load_be32(block, i * 4);
    }
    store_be32(block, block_header::checksum, 0u - others);
    return block;
}

disk_block boot_block(longword next, std::initializer_list<longword> longs) {
    disk_block block{};
    store_be32(block, block_header::id, ID_BOOT);
    // The summed count is the header plus exactly the data longwords. For one data longword it is
    // BOOT_HEADER_LONGS + 1, so a reader takes 4 payload bytes.
    store_be32(block, block_header::summed_longs,
               static_cast<longword>(BOOT_HEADER_LONGS + longs.size()));
    store_be32(block, boot_field::next, next);
    std::size_t offset = boot_field::data;
    for (const longword value : longs) {
        store_be32(block, offset, value);
        offset += 4;
    }
    return sealed(block);
}

std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint8_t seed) {
    // Each generator output is cut to its low byte, and the same seed always gives the same byte
    // sequence.
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(generator());
    }
    return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // trunc drops any earlier contents, so the file ends up holding exactly these bytes.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> chain_payload(const disk_image& disk, block_number rdsk_number,
                                        std::size_t max_blocks, std::vector<block_number>* blocks) {
    std::vector<std::uint8_t> payload;
    longword n = load_be32(disk.get(rdsk_number), rdsk_field::boot_chain);
    for (std::size_t i = 0; i < max_blocks && n != END_OF_CHAIN; ++i) {
        const disk_block block = disk.get(n);
        if (load_be32(block, block_header::id) != ID_BOOT) {
            break;
        }
        const longword summed = load_be32(block, block_header::summed_longs);
        // The range check keeps the byte count from underflowing or running past the block. A
        // block that fails it, or that has no BOOT id, ends the walk, and the payload gathered so
        // far is returned.
        if (summed < BOOT_HEADER_LONGS || summed > LONGS_PER_BLOCK) {
            break;
        }
        const std::size_t bytes = (summed - BOOT_HEADER_LONGS) * 4;
        if (blocks != nullptr) {
            blocks->push_back(n);
        }
        payload.insert(payload.end(), block.begin() + boot_field::data,
                       block.begin() + static_cast<std::ptrdiff_t>(boot_field::data + bytes));
        n = load_be32(block, boot_field::next);
    }
    return payload;
}

void typical_disk(const disk_image& disk) {
    // The chain runs 1, 2, 3. chain_payload on this disk gives 12 bytes and the block list {1, 2,
    // 3}.
    disk.put(0, rdsk_block(0, 63, 1));
    disk.put(1, boot_block(2, {0x11111111}));
    disk.put(2, boot_block(3, {0x22222222}));
    disk.put(3, boot_block(END_OF_CHAIN, {0x33333333}));
    // Block 4 is sealed over 64 summed longwords, with every field other than the id and count
    // left zero.
    disk.put(4, block_with_id(ID_PART, 64));
}

void rdsk_behind_two_bad_candidates(const disk_image& disk) {
    // Blocks 0 and 1 are otherwise valid RDSK blocks with broken sums, and block 2 stays zero, so
    // a scanner has to reach block 3.
    disk.put(0, with_bad_sum(rdsk_block(0, 1023, END_OF_CHAIN)));
    disk.put(1, with_bad_sum(rdsk_block(0, 1023, END_OF_CHAIN)));
    disk.put(3, rdsk_block(0, 1023, END_OF_CHAIN));
    // This places PART blocks at 10, 107, 204 and on to 980: eleven blocks, all inside the RDB
    // area that ends at 1023.
    for (block_number n = 10; n < 1000; n += 97) {
        disk.put(n, block_with_id(ID_PART, 64));
    }
}

} // namespace kestrovane::test
