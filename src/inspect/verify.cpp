// SPDX-License-Identifier: GPL-2.0-or-later
// --verify: each chain block compared with the block the installer lays down for the same piece
// of the image (lay_out_boot_piece), read piece by piece as the walk goes.
#include "inspect/verify.hpp"

#include "bootchain/write.hpp"
#include "disk/rigid_disk_block.hpp"
#include "inspect/map.hpp"
#include "inspect/words.hpp"
#include "prepare/image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace kestrovane {

namespace {

using verdict = verify_outcome::verdict;

// Reads the image piece by piece, in order, a buffer of pieces at a time, so that a check
// that stops early has read no more of the image than it needed.
class image_reader {
public:
    enum class result { read, failed, shrank };

    image_reader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    // The bytes of piece `index`, which is the piece read last or the one after it.
    result piece(std::uint64_t index, std::span<const std::uint8_t>& bytes) {
        if (index >= first_ + pieces_) {
            if (const result r = fill(index); r != result::read) {
                return r;
            }
        }
        const std::uint64_t at = index * BOOT_DATA_BYTES;
        const auto offset = static_cast<std::size_t>((index - first_) * BOOT_DATA_BYTES);
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(BOOT_DATA_BYTES, size_ - at));
        bytes = std::span<const std::uint8_t>(buffer_).subspan(offset, length);
        return result::read;
    }

    // Whether the image still has the size it had when it was opened.
    bool same_size() const {
        struct stat status {};
        return ::fstat(fd_, &status) == 0 && static_cast<std::uint64_t>(status.st_size) == size_;
    }

private:
    static constexpr std::size_t PIECES_PER_READ = 128; // 62,976 bytes

    result fill(std::uint64_t index) {
        const std::uint64_t at = index * BOOT_DATA_BYTES;
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(PIECES_PER_READ * BOOT_DATA_BYTES, size_ - at));
        buffer_.resize(want);
        std::size_t have = 0;
        while (have < want) {
            const ssize_t got =
                ::pread(fd_, buffer_.data() + have, want - have, static_cast<off_t>(at + have));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return result::failed;
            }
            if (got == 0) {
                return result::shrank;
            }
            have += static_cast<std::size_t>(got);
        }
        first_ = index;
        pieces_ = (want + BOOT_DATA_BYTES - 1) / BOOT_DATA_BYTES;
        return result::read;
    }

    int fd_;
    std::uint64_t size_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t first_ = 0;
    std::uint64_t pieces_ = 0;
};

// The first way in which a chain block differs from the block the installer lays down for
// piece `index` of the image, `next` and the checksum aside; nothing when it is the same.
std::optional<std::string> block_difference(const disk_block& actual, const disk_block& expected,
                                            std::uint64_t index, std::uint64_t image_size) {
    const struct {
        std::size_t offset;
        const char* name;
    } header_fields[] = {{block_header::id, "id"},
                         {block_header::summed_longs, "summed_longs"},
                         {block_header::host_id, "host_id"}};
    for (const auto& field : header_fields) {
        const longword got = load_be32(actual, field.offset);
        const longword want = load_be32(expected, field.offset);
        if (got != want) {
            return std::string(field.name) + " is " + hex(got) + ", expected " + hex(want);
        }
    }
    for (std::size_t at = boot_field::data; at < BLOCK_SIZE; ++at) {
        if (actual[at] == expected[at]) {
            continue;
        }
        const std::uint64_t image_offset = index * BOOT_DATA_BYTES + (at - boot_field::data);
        return "byte " + std::to_string(at) + " is " + std::to_string(actual[at]) + ", expected " +
               std::to_string(expected[at]) +
               (image_offset < image_size
                    ? " (byte " + std::to_string(image_offset) + " of the image)"
                    : std::string(" (past the image's end, where the block holds zeros)"));
    }
    return std::nullopt;
}

struct check {
    const char* image_path;
    const char* device_path;
    std::uint64_t image_size;
    image_reader& image;

    verify_outcome cannot_read_image(image_reader::result r) const {
        if (r == image_reader::result::shrank) {
            return changed_size();
        }
        const int error = errno;
        return {verdict::cannot_tell,
                "cannot read " + std::string(image_path) + ": " + std::strerror(error)};
    }
    verify_outcome changed_size() const {
        return {verdict::cannot_tell, std::string(image_path) + " changed size while it was read"};
    }
    // Every verdict stands only for the image as it was opened.
    verify_outcome found(verdict what, std::string line) const {
        if (!image.same_size()) {
            return changed_size();
        }
        return {what, std::move(line)};
    }
};

// "the last byte ... does not fit", "the last 3 bytes ... do not fit".
std::string lost_bytes(std::uint64_t lost) {
    return lost == 1 ? "the last byte, past the last whole longword, does not fit"
                     : "the last " + count_of(lost, "byte") +
                           ", past the last whole longword, do not fit";
}

// Walks the chain as far as the image needs, comparing each block with the image's piece as
// it reads it, and names the first difference, if any.
verify_outcome compare_chain(const device& dev, const disk_block& rdsk, const check& c) {
    const std::uint64_t needed = chain_blocks(c.image_size);
    const block_number rdb_hi = load_be32(rdsk, rdsk_field::rdb_blocks_hi);
    const auto differs = [&](const std::string& what) { return c.found(verdict::differs, what); };
    std::unordered_set<block_number> seen;
    disk_block actual{};
    disk_block expected{};
    std::span<const std::uint8_t> piece;
    block_number n = load_be32(rdsk, rdsk_field::boot_chain);
    for (std::uint64_t i = 0; i < needed; ++i) {
        const std::string where = "block " + std::to_string(n) + " (piece " +
                                  std::to_string(i + 1) + " of " + std::to_string(needed) + "): ";
        if (n == END_OF_CHAIN) {
            return differs("the chain ends after " + count_of(i, "block") + "; the image needs " +
                           std::to_string(needed));
        }
        if (n > rdb_hi) {
            return differs(where + "lies above rdb_blocks_hi " + std::to_string(rdb_hi));
        }
        if (n >= dev.block_count) {
            return differs(where + "lies past the end of the device");
        }
        if (!seen.insert(n).second) {
            return differs(where + "is already in the chain: a cycle");
        }
        const read_status status = read_block(dev, n, actual);
        if (status == read_status::unreadable) {
            return {verdict::cannot_tell,
                    "cannot read block " + std::to_string(n) + " of " + std::string(c.device_path)};
        }
        if (block_id(actual) != ID_BOOT) {
            return differs(where + "is " + with_article(id_name(block_id(actual))) +
                           " block, not BOOT");
        }
        if (status == read_status::bad_checksum) {
            return differs(where + "its checksum is wrong");
        }
        if (const auto r = c.image.piece(i, piece); r != image_reader::result::read) {
            return c.cannot_read_image(r);
        }
        lay_out_boot_piece(piece, c.image_size, i, expected);
        if (const auto difference = block_difference(actual, expected, i, c.image_size)) {
            return differs(where + *difference);
        }
        n = load_be32(actual, boot_field::next);
    }
    if (n != END_OF_CHAIN) {
        return differs("the chain goes on to block " + std::to_string(n) +
                       " after the image's last piece; expected END_OF_CHAIN");
    }
    const std::string held =
        count_of(needed, "block") + ", " + count_of(image_longs(c.image_size), "longword");
    // An image that ends in a partial longword behind a full last block loses those bytes.
    const std::uint64_t stored = std::min<std::uint64_t>(c.image_size, needed * BOOT_DATA_BYTES);
    if (stored < c.image_size) {
        return c.found(verdict::holds, "the boot chain holds " + std::to_string(stored) +
                                           " of the image's " + std::to_string(c.image_size) +
                                           " bytes, as an install stores it: " + held + "; " +
                                           lost_bytes(c.image_size - stored));
    }
    return c.found(verdict::holds, "the boot chain holds the image exactly: " + held);
}

verify_outcome verify(const char* image_path, const char* device_path, const device& dev) {
    refusal refused;
    std::optional<opened_image> opened = open_image(image_path, refused);
    if (!opened) {
        return verify_outcome(refused);
    }
    const std::uint64_t size = opened->size;
    image_reader image(opened->fd.get(), size);
    const check c{image_path, device_path, size, image};
    // The first piece before the disk: an image that cannot be read at all is an error
    // whatever the disk holds.
    std::span<const std::uint8_t> first;
    if (const auto r = image.piece(0, first); r != image_reader::result::read) {
        return c.cannot_read_image(r);
    }
    // Damaged RDSK candidates do not decide the verdict, so they are not reported here.
    const auto rdb = search_rdb(dev).found;
    if (!rdb) {
        return c.found(verdict::differs, "no valid RDSK block among blocks 0 to " +
                                             std::to_string(RDB_SEARCH_BLOCKS - 1) + " of " +
                                             device_path);
    }
    return compare_chain(dev, rdb->block, c);
}

} // namespace

verify_outcome verify_chain(const char* image_path, const char* device_path, const device& dev) {
    // The image's pieces, the chain's walk and the words of the verdict all take memory; where
    // it runs out there is no verdict, and the check says so as the installer would.
    try {
        return verify(image_path, device_path, dev);
    } catch (const std::bad_alloc&) {
        return verify_outcome(refusal{refusal_kind::not_enough_memory});
    }
}

} // namespace kestrovane
