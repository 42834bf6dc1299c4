// What the RDB area of a disk holds, read block by block through the installer's own rules,
// and the check of a chain against an image. Never writes.
#include "tool/inspect.hpp"

#include "bootchain/erase.hpp"
#include "bootchain/free_block.hpp"
#include "bootchain/write.hpp"
#include "disk/device.hpp"
#include "disk/rigid_disk_block.hpp"
#include "tool/image_file.hpp"
#include "tool/installer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace kestrovane {

namespace {

constexpr const char* PREFIX = "kestrovane-inspect: ";

constexpr const char* USAGE =
    "Usage: kestrovane-inspect [DEVICE]\n"
    "       kestrovane-inspect --verify IMAGE [DEVICE]\n"
    "Shows the RDB area of DEVICE (default /dev/sda): the RDSK block, the boot chain and a\n"
    "map of the area's blocks. With --verify, checks that the boot chain holds exactly IMAGE,\n"
    "as kestrovane-install lays it down. DEVICE is opened read-only and never written.\n"
    "Exit status: 0 shown, or the chain holds the image; 1 no RDSK block, or the chain\n"
    "differs; 2 usage error, or the device or image cannot be read.\n";

std::string hex(longword value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << value;
    return text.str();
}

std::string link_text(block_number n) {
    return n == END_OF_CHAIN ? std::string("END_OF_CHAIN") : std::to_string(n);
}

std::string id_name(longword id) {
    switch (id) {
    case ID_RDSK:
        return "RDSK";
    case ID_BADB:
        return "BADB";
    case ID_PART:
        return "PART";
    case ID_FSHD:
        return "FSHD";
    case ID_LSEG:
        return "LSEG";
    case ID_BOOT:
        return "BOOT";
    default:
        return hex(id);
    }
}

// Image longwords a BOOT block says it carries.
std::uint64_t data_longs(const disk_block& block) {
    const longword summed = load_be32(block, block_header::summed_longs);
    return summed > BOOT_HEADER_LONGS
               ? std::min<longword>(summed, LONGS_PER_BLOCK) - BOOT_HEADER_LONGS
               : 0;
}

std::string chain_end_text(const chain_walk& walk, const device& dev) {
    const std::string n = std::to_string(walk.end_link);
    switch (walk.end) {
    case chain_end::end_of_chain:
        return "ends with END_OF_CHAIN";
    case chain_end::outside_area:
        return "ends at a link to block " + n + ", above rdb_blocks_hi";
    case chain_end::past_device_end:
        return "ends at a link to block " + n + ", past the end of the device";
    case chain_end::unreadable:
        return "ends at block " + n + ", which cannot be read";
    case chain_end::bad_checksum:
        return "ends at block " + n + ", whose checksum is wrong";
    case chain_end::not_boot: {
        disk_block block{};
        if (read_block(dev, walk.end_link, block) == read_status::unreadable) {
            return "ends at block " + n + ", which is not a BOOT block";
        }
        return "ends at block " + n + ", a " + id_name(block_id(block)) + " block, not BOOT";
    }
    case chain_end::cycle:
        return "ends at a link back to block " + n + ", a cycle";
    }
    return "ends";
}

void print_chain_row(std::ostream& out, block_number n, const disk_block& block, bool sum_valid,
                     const char* note = "") {
    out << "  " << std::setw(10) << n << "  " << std::setw(12)
        << link_text(load_be32(block, boot_field::next)) << "  " << std::setw(12)
        << load_be32(block, block_header::summed_longs) << "  " << (sum_valid ? "valid" : "bad  ")
        << note << '\n';
}

void print_chain(std::ostream& out, const device& dev, const chain_walk& walk) {
    if (walk.blocks.empty() && walk.end == chain_end::end_of_chain) {
        out << "Boot chain: none\n";
        return;
    }
    // Read again for the listing; the walk's reads were checked, but a device can change or
    // fail between two reads, and the listing says so rather than show a stale row.
    std::uint64_t longs = 0;
    std::vector<disk_block> blocks(walk.blocks.size());
    std::vector<bool> still_valid(walk.blocks.size());
    for (std::size_t i = 0; i < walk.blocks.size(); ++i) {
        still_valid[i] = read_block(dev, walk.blocks[i], blocks[i]) == read_status::valid;
        longs += data_longs(blocks[i]);
    }
    out << "Boot chain: " << walk.blocks.size()
        << (walk.blocks.size() == 1 ? " block, " : " blocks, ") << longs << " longwords, "
        << longs * 4 << " bytes; " << chain_end_text(walk, dev) << '\n';
    out << "       block          next  summed_longs  sum\n";
    for (std::size_t i = 0; i < walk.blocks.size(); ++i) {
        print_chain_row(out, walk.blocks[i], blocks[i], still_valid[i]);
    }
    // The block the walk stopped at, when there is one to show.
    if (walk.end == chain_end::bad_checksum || walk.end == chain_end::not_boot) {
        disk_block block{};
        const bool valid = read_block(dev, walk.end_link, block) == read_status::valid;
        print_chain_row(out, walk.end_link, block, valid, "  (not part of the chain)");
    }
}

std::string block_kind(read_status status, const disk_block& block, bool in_chain) {
    if (status == read_status::unreadable) {
        return "unreadable";
    }
    const longword id = block_id(block);
    std::string kind;
    if (id == END_OF_CHAIN) {
        kind = "erased BOOT, free";
    } else if (!is_in_use(id)) {
        return "free";
    } else if (id == ID_BOOT) {
        kind = in_chain ? "BOOT, in the chain" : "BOOT, not in the chain";
    } else {
        kind = id_name(id);
    }
    return status == read_status::bad_checksum ? kind + ", bad checksum" : kind;
}

void print_map(std::ostream& out, const device& dev, const disk_block& rdsk,
               const chain_walk& walk) {
    const std::unordered_set<block_number> chain(walk.blocks.begin(), walk.blocks.end());
    const block_number limit = alloc_limit(rdsk);
    if (dev.block_count == 0) {
        return;
    }
    const std::uint64_t last = std::min<std::uint64_t>(limit, dev.block_count - 1);
    out << "Map of blocks 0 to " << last;
    if (last < limit) {
        out << " (the device ends there; alloc_limit is " << limit << ")";
    }
    out << ":\n        blocks       count  kind\n";

    const auto print_run = [&](std::uint64_t first, std::uint64_t end, const std::string& kind) {
        const std::string range = first + 1 == end
                                      ? std::to_string(first)
                                      : std::to_string(first) + "-" + std::to_string(end - 1);
        out << "  " << std::setw(12) << range << "  " << std::setw(10) << end - first << "  "
            << kind << '\n';
    };
    std::string run_kind;
    std::uint64_t run_start = 0;
    disk_block block{};
    for (std::uint64_t n = 0; n <= last; ++n) {
        const auto number = static_cast<block_number>(n);
        const read_status status = read_block(dev, number, block);
        const std::string kind = block_kind(status, block, chain.contains(number));
        if (n > 0 && kind != run_kind) {
            print_run(run_start, n, run_kind);
            run_start = n;
        }
        run_kind = kind;
    }
    print_run(run_start, last + 1, run_kind);
}

int show_area(const char* device_path, const device& dev, std::ostream& out) {
    const rdb_search search = search_rdb(dev);
    out << "Device         " << device_path << ", " << dev.block_count << " blocks of "
        << BLOCK_SIZE << " bytes\n";
    for (const block_number n : search.bad_checksum) {
        out << "Bad checksum   block " << n << " says RDSK but its checksum is wrong\n";
    }
    if (!search.found) {
        out << "RDSK block     none among blocks 0 to " << RDB_SEARCH_BLOCKS - 1 << '\n';
        return INSPECT_DIFFERENT;
    }
    const disk_block& rdsk = search.found->block;
    out << "RDSK block     " << search.found->number << '\n'
        << "rdb_blocks_lo  " << load_be32(rdsk, rdsk_field::rdb_blocks_lo) << '\n'
        << "rdb_blocks_hi  " << load_be32(rdsk, rdsk_field::rdb_blocks_hi) << '\n'
        << "alloc_limit    " << alloc_limit(rdsk) << '\n'
        << "boot_chain     " << link_text(load_be32(rdsk, rdsk_field::boot_chain)) << "\n\n";
    // One walk serves the listing and the map.
    const chain_walk walk = walk_boot_chain(dev, rdsk);
    print_chain(out, dev, walk);
    out << '\n';
    print_map(out, dev, rdsk, walk);
    return INSPECT_OK;
}

// The first way in which a chain block differs from the block the installer lays down for
// piece `index` of the image, `next` and the checksum aside; nothing when it is the same.
std::optional<std::string> block_difference(const disk_block& actual, const disk_block& expected,
                                            std::size_t index, std::size_t image_size) {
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
        const std::size_t image_offset = index * BOOT_DATA_BYTES + (at - boot_field::data);
        std::ostringstream text;
        text << "byte " << at << " is " << static_cast<unsigned>(actual[at]) << ", expected "
             << static_cast<unsigned>(expected[at]);
        if (image_offset < image_size) {
            text << " (byte " << image_offset << " of the image)";
        } else {
            text << " (past the image's end, where the block holds zeros)";
        }
        return text.str();
    }
    return std::nullopt;
}

// Walks the chain as far as the image needs and names the first difference, if any.
int verify_chain(const device& dev, const disk_block& rdsk, std::span<const std::uint8_t> image,
                 const char* device_path, std::ostream& out, std::ostream& err) {
    const auto needed = static_cast<std::size_t>(chain_blocks(image.size()));
    const block_number rdb_hi = load_be32(rdsk, rdsk_field::rdb_blocks_hi);
    const auto differs = [&](const std::string& what) {
        out << PREFIX << what << '\n';
        return INSPECT_DIFFERENT;
    };
    std::unordered_set<block_number> seen;
    disk_block actual{};
    disk_block expected{};
    block_number n = load_be32(rdsk, rdsk_field::boot_chain);
    for (std::size_t i = 0; i < needed; ++i) {
        const std::string where = "block " + std::to_string(n) + " (piece " +
                                  std::to_string(i + 1) + " of " + std::to_string(needed) + "): ";
        if (n == END_OF_CHAIN) {
            return differs("the chain ends after " + std::to_string(i) +
                           " blocks; the image needs " + std::to_string(needed));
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
            err << PREFIX << "cannot read block " << n << " of " << device_path << '\n';
            return INSPECT_CANNOT_RUN;
        }
        if (block_id(actual) != ID_BOOT) {
            return differs(where + "is a " + id_name(block_id(actual)) + " block, not BOOT");
        }
        if (status == read_status::bad_checksum) {
            return differs(where + "its checksum is wrong");
        }
        lay_out_boot_block(image, i, expected);
        if (const auto difference = block_difference(actual, expected, i, image.size())) {
            return differs(where + *difference);
        }
        n = load_be32(actual, boot_field::next);
    }
    if (n != END_OF_CHAIN) {
        return differs("the chain goes on to block " + std::to_string(n) +
                       " after the image's last piece; expected END_OF_CHAIN");
    }
    out << PREFIX << "the boot chain holds the image exactly: " << needed << " blocks, "
        << image_longs(image.size()) << " longwords\n";
    return INSPECT_OK;
}

int verify(const char* image_path, const char* device_path, const device& dev, std::ostream& out,
           std::ostream& err) {
    unique_fd image_fd{::open(image_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat status {};
    if (image_fd.get() < 0 || ::fstat(image_fd.get(), &status) != 0) {
        err << PREFIX << "cannot open " << image_path << ": " << std::strerror(errno) << '\n';
        return INSPECT_CANNOT_RUN;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const auto image = read_image(image_fd.get(), size);
    if (!image) {
        err << PREFIX << "cannot read " << image_path << '\n';
        return INSPECT_CANNOT_RUN;
    }
    if (chain_blocks(size) == 0) {
        err << PREFIX << image_path << " is too small to install: it holds no whole longword\n";
        return INSPECT_CANNOT_RUN;
    }
    // Damaged RDSK candidates do not decide the verdict, so they are not reported here.
    const auto rdb = search_rdb(dev).found;
    if (!rdb) {
        out << PREFIX << "no valid RDSK block among blocks 0 to " << RDB_SEARCH_BLOCKS - 1 << " of "
            << device_path << '\n';
        return INSPECT_DIFFERENT;
    }
    return verify_chain(dev, rdb->block, image->bytes(), device_path, out, err);
}

int usage_error(const std::string& what, std::ostream& err) {
    err << PREFIX << what << '\n' << USAGE;
    return INSPECT_CANNOT_RUN;
}

} // namespace

int run_inspect(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
    std::vector<std::string_view> words;
    for (std::size_t i = 1; i < args.size(); ++i) {
        words.emplace_back(args[i] == nullptr ? "" : args[i]);
    }
    if (!words.empty() && words[0] == "--help") {
        if (words.size() != 1) {
            return usage_error("--help takes no arguments", err);
        }
        out << USAGE;
        return INSPECT_OK;
    }
    const bool verifying = !words.empty() && words[0] == "--verify";
    const std::size_t first_operand = verifying ? 1 : 0;
    if (verifying && words.size() < 2) {
        return usage_error("--verify needs an image", err);
    }
    if (words.size() > first_operand + (verifying ? 2 : 1)) {
        return usage_error("too many arguments", err);
    }
    for (std::size_t i = first_operand; i < words.size(); ++i) {
        if (words[i].size() > 1 && words[i][0] == '-') {
            return usage_error("unknown option " + std::string(words[i]), err);
        }
    }
    const std::size_t device_at = first_operand + (verifying ? 1 : 0);
    const char* device_path = device_at < words.size() ? args[device_at + 1] : DEVICE_PATH;

    const std::optional<device> dev = open_device(device_path, device_access::read_only);
    if (!dev) {
        err << PREFIX << "cannot open " << device_path << ": " << std::strerror(errno) << '\n';
        return INSPECT_CANNOT_RUN;
    }
    // A shared lock waits out an install in progress, so the map is never of a disk half way
    // through one.
    if (!lock_device(*dev, device_lock::shared, std::chrono::seconds(60))) {
        err << PREFIX << "cannot lock " << device_path << ": " << std::strerror(errno) << '\n';
        return INSPECT_CANNOT_RUN;
    }
    if (verifying) {
        return verify(args[first_operand + 1], device_path, *dev, out, err);
    }
    return show_area(device_path, *dev, out);
}

} // namespace kestrovane
