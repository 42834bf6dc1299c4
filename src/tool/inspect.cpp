// SPDX-License-Identifier: GPL-2.0-or-later
// What the RDB area of a disk holds, read block by block through the installer's own rules,
// and the check of a chain against an image. Never writes.
#include "tool/inspect.hpp"

#include "bootchain/erase.hpp"
#include "bootchain/free_block.hpp"
#include "bootchain/install.hpp"
#include "bootchain/write.hpp"
#include "disk/device.hpp"
#include "disk/rigid_disk_block.hpp"
#include "tool/installer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#ifndef KESTROVANE_VERSION
#error "KESTROVANE_VERSION, the package version, must be defined by the build"
#endif

namespace kestrovane {

namespace {

constexpr const char* PREFIX = "kestrovane-inspect: ";

constexpr const char* USAGE =
    "Usage: kestrovane-inspect [--json] [DEVICE]\n"
    "       kestrovane-inspect [--json] --plan IMAGE [DEVICE]\n"
    "       kestrovane-inspect --verify IMAGE [DEVICE]\n"
    "       kestrovane-inspect --help | --version\n"
    "Shows the RDB area of DEVICE (default /dev/sda): the RDSK block, the boot chain and a\n"
    "map of the area's blocks; with --json, as one JSON object. With --verify, checks that\n"
    "the boot chain holds exactly IMAGE, as kestrovane-install lays it down. With --plan,\n"
    "shows what `kestrovane-install IMAGE` would do now: its refusal, or the blocks it would\n"
    "erase and take and the writes it would make. DEVICE, a disk image file or a block\n"
    "device, is opened read-only and never written.\n"
    "Exit status: 0 shown, the chain holds the image, or the install would succeed; 1 no\n"
    "RDSK block, the chain differs, or the install would be refused; 2 usage error, the\n"
    "device or image cannot be read, or the output cannot be written.\n";

std::string hex(longword value) {
    std::ostringstream text;
    text << "0x" << std::hex << std::uppercase << std::setw(8) << std::setfill('0') << value;
    return text.str();
}

// "1 block", "2 blocks".
std::string count_of(std::uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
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

// ---- JSON ----------------------------------------------------------------------------------

// Writes one JSON document as it goes, indented like util-linux's --json outputs; objects and
// arrays opened on one line keep all they hold on that line.
class json_writer {
public:
    explicit json_writer(std::ostream& out) : out_(out) {}

    json_writer& key(std::string_view name) {
        before_value();
        write_string(name);
        out_ << ": ";
        after_key_ = true;
        return *this;
    }
    void open_object(bool one_line = false) { open('{', one_line); }
    void close_object() { close('}'); }
    void open_array(bool one_line = false) { open('[', one_line); }
    void close_array() { close(']'); }
    void number(std::uint64_t value) {
        before_value();
        out_ << value;
    }
    void boolean(bool value) {
        before_value();
        out_ << (value ? "true" : "false");
    }
    void null() {
        before_value();
        out_ << "null";
    }
    void string(std::string_view text) {
        before_value();
        write_string(text);
    }
    // A link: null for END_OF_CHAIN.
    void link(block_number n) {
        if (n == END_OF_CHAIN) {
            null();
        } else {
            number(n);
        }
    }

private:
    struct level {
        bool one_line;
        bool empty = true;
    };

    void open(char bracket, bool one_line) {
        before_value();
        out_ << bracket;
        levels_.push_back({one_line || (!levels_.empty() && levels_.back().one_line)});
    }
    void close(char bracket) {
        const level done = levels_.back();
        levels_.pop_back();
        if (!done.one_line && !done.empty) {
            new_line();
        }
        out_ << bracket;
        if (levels_.empty()) {
            out_ << '\n';
        }
    }
    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (levels_.empty()) {
            return;
        }
        level& current = levels_.back();
        if (!current.empty) {
            out_ << (current.one_line ? ", " : ",");
        }
        current.empty = false;
        if (!current.one_line) {
            new_line();
        }
    }
    void new_line() { out_ << '\n' << std::string(levels_.size() * 3, ' '); }

    // Quotes, backslashes and control characters escaped; a byte that is not part of valid
    // UTF-8 (a device path can hold any byte) becomes U+FFFD, so the output stays JSON.
    void write_string(std::string_view text) {
        out_ << '"';
        std::size_t i = 0;
        while (i < text.size()) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\') {
                out_ << '\\' << text[i++];
            } else if (c < 0x20) {
                out_ << "\\u" << std::hex << std::setw(4) << std::setfill('0')
                     << static_cast<unsigned>(c) << std::dec << std::setfill(' ');
                ++i;
            } else if (c < 0x80) {
                out_ << text[i++];
            } else if (const std::size_t length = utf8_length(text.substr(i))) {
                out_ << text.substr(i, length);
                i += length;
            } else {
                out_ << "\xEF\xBF\xBD";
                ++i;
            }
        }
        out_ << '"';
    }

    // The length of the well-formed UTF-8 sequence that starts the text, or 0.
    static std::size_t utf8_length(std::string_view text) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        } else {
            return 0;
        }
        if (text.size() < length || byte(1) < low || byte(1) > high) {
            return 0;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (byte(k) < 0x80 || byte(k) > 0xBF) {
                return 0;
            }
        }
        return length;
    }

    std::ostream& out_;
    std::vector<level> levels_;
    bool after_key_ = false;
};

// ---- the device ----------------------------------------------------------------------------

const char* file_type_name(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Opens DEVICE read-only, if it is a disk image file or a block device. Anything else is
// refused before it can do harm: a FIFO would block in open() until a writer came, and a
// directory would read as a device of 2^54 blocks. The type is checked before opening, so
// that nothing else is even opened, and again on what was opened, in case the path changed
// in between; the open itself cannot block.
std::optional<device> open_inspected(const char* path, std::string& why) {
    struct stat status {};
    if (::stat(path, &status) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    const auto refuse = [&](mode_t mode) {
        why = std::string(file_type_name(mode)) + ", not a disk image file or block device";
        return std::nullopt;
    };
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
        return refuse(status.st_mode);
    }
    unique_fd fd{::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode)) {
        return refuse(status.st_mode);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    // Seeking to the end gives the length of block devices as well as of plain files.
    const off_t length = ::lseek(fd.get(), 0, SEEK_END);
    if (length < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    return device{std::move(fd), static_cast<std::uint64_t>(length) / BLOCK_SIZE};
}

// ---- progress ------------------------------------------------------------------------------

// A line on the error stream, rewritten in place, once a long walk has run for a while; it
// is wiped again at the end so that nothing of it stays on the terminal.
class progress_meter {
public:
    progress_meter(std::ostream& err, const inspect_settings& settings, std::uint64_t total)
        : err_(err), enabled_(settings.show_progress), after_(settings.progress_after),
          total_(total), start_(std::chrono::steady_clock::now()) {}
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;
    ~progress_meter() {
        if (width_ > 0) {
            err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
        }
    }

    // Called for each block; looks at the clock only now and then.
    void at(std::uint64_t done) {
        if (!enabled_ || done % 1024 != 0) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ < after_ || (width_ > 0 && now - last_ < std::chrono::milliseconds(200))) {
            return;
        }
        last_ = now;
        const std::string line = std::string(PREFIX) + "mapping block " + std::to_string(done) +
                                 " of " + std::to_string(total_) + " (" +
                                 std::to_string(done * 100 / total_) + "%)";
        err_ << '\r' << line << std::flush;
        width_ = std::max(width_, line.size());
    }

private:
    std::ostream& err_;
    bool enabled_;
    std::chrono::milliseconds after_;
    std::uint64_t total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_{};
    std::size_t width_ = 0;
};

// ---- the area ------------------------------------------------------------------------------

// Every block among 0 to 15 that says RDSK but has a wrong sum, after the valid one too: the
// installer skips those before it and never looks at those after it.
std::vector<block_number> damaged_rdsk_blocks(const device& dev) {
    std::vector<block_number> damaged;
    disk_block block{};
    for (block_number n = 0; n < RDB_SEARCH_BLOCKS; ++n) {
        if (read_block(dev, n, block) == read_status::bad_checksum && block_id(block) == ID_RDSK) {
            damaged.push_back(n);
        }
    }
    return damaged;
}

// What the listing says of the chain: its length and how it ends. Each block is read again,
// one at a time, and not kept.
struct chain_summary {
    std::uint64_t longs = 0;
    // The block the walk stopped at, when it is one to show: a bad sum or another kind.
    std::optional<block_number> stop_block;
};

chain_summary summarize_chain(const device& dev, const chain_walk& walk) {
    chain_summary summary;
    disk_block block{};
    for (const block_number n : walk.blocks) {
        read_block(dev, n, block);
        summary.longs += data_longs(block);
    }
    if (walk.end == chain_end::bad_checksum || walk.end == chain_end::not_boot) {
        summary.stop_block = walk.end_link;
    }
    return summary;
}

const char* chain_end_token(chain_end end) {
    switch (end) {
    case chain_end::end_of_chain:
        return "end_of_chain";
    case chain_end::outside_area:
        return "above_rdb_blocks_hi";
    case chain_end::in_partition:
        return "in_partition";
    case chain_end::past_device_end:
        return "past_device_end";
    case chain_end::unreadable:
        return "unreadable";
    case chain_end::bad_checksum:
        return "bad_checksum";
    case chain_end::not_boot:
        return "not_boot";
    case chain_end::cycle:
        return "cycle";
    }
    return "unknown";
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
    case chain_end::in_partition:
        return "ends at a link to block " + n + ", inside a partition";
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

// What a block of the area is, as the map folds runs of them.
struct block_kind {
    enum class what {
        free,
        erased_boot,
        boot_in_chain,
        boot_not_in_chain,
        in_use,
        partition, // claimed by a partition: never read, never taken
        unreadable
    };
    what kind = what::free;
    longword id = 0;           // for in_use: RDSK, BADB, PART, FSHD or LSEG
    bool bad_checksum = false; // never for free or unreadable blocks

    bool operator==(const block_kind&) const = default;
};

block_kind kind_of(const device& dev, block_number n, const claimed_blocks& partitions,
                   bool in_chain) {
    using what = block_kind::what;
    if (partitions.contains(n)) {
        return {what::partition};
    }
    disk_block block{};
    const read_status status = read_block(dev, n, block);
    if (status == read_status::unreadable) {
        return {what::unreadable};
    }
    const longword id = block_id(block);
    const bool bad = status == read_status::bad_checksum;
    if (id == END_OF_CHAIN) {
        return {what::erased_boot, 0, bad};
    }
    if (!is_in_use(id)) {
        return {what::free};
    }
    if (id == ID_BOOT) {
        return {in_chain ? what::boot_in_chain : what::boot_not_in_chain, 0, bad};
    }
    return {what::in_use, id, bad};
}

std::string kind_text(const block_kind& k) {
    using what = block_kind::what;
    std::string text;
    switch (k.kind) {
    case what::free:
        return "free";
    case what::unreadable:
        return "unreadable";
    case what::partition:
        return "partition data";
    case what::erased_boot:
        text = "erased BOOT, free";
        break;
    case what::boot_in_chain:
        text = "BOOT, in the chain";
        break;
    case what::boot_not_in_chain:
        text = "BOOT, not in the chain";
        break;
    case what::in_use:
        text = id_name(k.id);
        break;
    }
    return k.bad_checksum ? text + ", bad checksum" : text;
}

std::string kind_token(const block_kind& k) {
    using what = block_kind::what;
    switch (k.kind) {
    case what::free:
        return "free";
    case what::unreadable:
        return "unreadable";
    case what::partition:
        return "partition";
    case what::erased_boot:
        return "erased_boot";
    case what::boot_in_chain:
        return "boot_in_chain";
    case what::boot_not_in_chain:
        return "boot_not_in_chain";
    case what::in_use: {
        std::string name = id_name(k.id);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        return name;
    }
    }
    return "unknown";
}

// The blocks the map covers: 0 to alloc_limit, or to the device's last block.
struct map_range {
    std::uint64_t last;
    bool device_ends_first;
};

map_range range_of(const device& dev, const disk_block& rdsk) {
    const block_number limit = alloc_limit(rdsk);
    const std::uint64_t last = std::min<std::uint64_t>(limit, dev.block_count - 1);
    return {last, last < limit};
}

// Reads blocks 0 to last once, in order, and hands on each run of blocks of one kind as
// (first, end, kind). Stops early when the output has failed: nobody is reading.
template <typename Run>
void for_each_run(const device& dev, const claimed_blocks& partitions, const chain_walk& walk,
                  std::uint64_t last, const std::ostream& out, progress_meter& progress,
                  Run&& run) {
    // The chain's blocks in ascending order, met one by one as the map climbs.
    std::vector<block_number> chain(walk.blocks);
    std::sort(chain.begin(), chain.end());
    auto next_in_chain = chain.begin();
    block_kind run_kind;
    std::uint64_t run_start = 0;
    for (std::uint64_t n = 0; n <= last && out; ++n) {
        progress.at(n);
        const auto number = static_cast<block_number>(n);
        while (next_in_chain != chain.end() && *next_in_chain < number) {
            ++next_in_chain;
        }
        const bool in_chain = next_in_chain != chain.end() && *next_in_chain == number;
        const block_kind kind = kind_of(dev, number, partitions, in_chain);
        if (n > 0 && kind != run_kind) {
            run(run_start, n, run_kind);
            run_start = n;
        }
        run_kind = kind;
    }
    run(run_start, last + 1, run_kind);
}

// The room an install has now, tallied from the map's runs as they go by, so that the area is
// read once: the blocks above the RDSK block that the free-block search would hand out once
// the old chain is erased (free, erased, or in the old chain), and the stranded BOOT blocks
// it reclaims when those are too few. The map ends at alloc_limit or at the device's last
// block, where the search ends too.
struct room_tally {
    block_number rdsk_block;
    std::uint64_t blocks = 0;
    std::uint64_t stranded = 0;

    void add(std::uint64_t first, std::uint64_t end, const block_kind& kind) {
        using what = block_kind::what;
        first = std::max<std::uint64_t>(first, std::uint64_t{rdsk_block} + 1);
        const std::uint64_t count = end > first ? end - first : 0;
        switch (kind.kind) {
        case what::free:
        case what::erased_boot:
        case what::boot_in_chain:
            blocks += count;
            break;
        case what::boot_not_in_chain:
            blocks += count;
            stranded += count;
            break;
        case what::in_use:
        case what::partition:
        case what::unreadable:
            break;
        }
    }
};

// Everything the area shows, gathered before either form prints it.
struct area {
    const char* device_path;
    const device& dev;
    std::vector<block_number> damaged;
    std::optional<found_rdb> rdb;
    claimed_blocks partitions; // of the RDSK block's PART list
};

// -- room and plan: the installer's own planning, run on this read-only handle

// The line on the largest image an install could take now, the old chain's blocks and the
// stranded ones counted as free.
std::string room_text(const room_tally& room) {
    if (room.blocks == 0) {
        return "Room for no image: not one block would be free, even with the old chain "
               "erased.\n";
    }
    std::string counted = "the old chain's";
    if (room.stranded > 0) {
        counted += " and " + std::to_string(room.stranded) + " stranded";
    }
    return "Room for an image of up to " + std::to_string(largest_image_bytes(room.blocks)) +
           " bytes (" + count_of(room.blocks, "block") + ", " + counted + " counted as free)\n";
}

// Said once under a map that shows BOOT blocks outside the chain above the RDSK block.
constexpr const char* STRANDED_NOTE =
    "Stranded       BOOT blocks not in the chain were left by an interrupted install or lie\n"
    "               behind a damaged block of the chain; an install takes them only when it\n"
    "               needs the room\n";

// Consecutive block numbers, folded as the map folds them: first and last of each run.
std::vector<std::pair<block_number, block_number>> runs_of(std::vector<block_number> blocks) {
    std::sort(blocks.begin(), blocks.end());
    std::vector<std::pair<block_number, block_number>> runs;
    for (const block_number n : blocks) {
        if (!runs.empty() && runs.back().second + 1 == n) {
            runs.back().second = n;
        } else {
            runs.emplace_back(n, n);
        }
    }
    return runs;
}

std::string runs_text(const std::vector<block_number>& blocks) {
    std::string text = count_of(blocks.size(), "block");
    const char* separator = ": ";
    for (const auto& [first, last] : runs_of(blocks)) {
        text += separator + std::to_string(first);
        if (last != first) {
            text += "-" + std::to_string(last);
        }
        separator = ", ";
    }
    return text;
}

// What `kestrovane-install IMAGE` would do to the device now: its own preparation, made on the
// read-only handle, with what it would print kept as text.
struct install_forecast {
    std::optional<prepared_install> prepared;
    std::string would_print; // on its standard output before the first write
    std::string refusal;     // on its standard error, when it would refuse
    block_number boot_chain_now = END_OF_CHAIN;
};

install_forecast forecast_install(const device& dev, const char* device_path,
                                  const char* image_path) {
    install_forecast forecast;
    std::ostringstream said;
    std::ostringstream refused;
    if (installer_could_open(dev, device_path, refused)) {
        forecast.prepared = prepare_install(dev, image_path, said, refused);
    }
    if (forecast.prepared) {
        forecast.prepared->writes = {}; // only the plan is wanted
        forecast.boot_chain_now = forecast.prepared->plan.old_chain.blocks.empty()
                                      ? forecast.prepared->plan.old_chain.end_link
                                      : forecast.prepared->plan.old_chain.blocks.front();
    }
    forecast.would_print = said.str();
    forecast.refusal = refused.str();
    if (!forecast.refusal.empty() && forecast.refusal.back() == '\n') {
        forecast.refusal.pop_back();
    }
    return forecast;
}

int print_plan(const char* image_path, const char* device_path, const device& dev,
               std::ostream& out) {
    const install_forecast forecast = forecast_install(dev, device_path, image_path);
    out << "Plan           kestrovane-install " << image_path << ", on " << device_path << '\n';
    std::istringstream said(forecast.would_print);
    for (std::string line; std::getline(said, line);) {
        out << "It would say   " << line << '\n';
    }
    if (!forecast.prepared) {
        out << "It would       refuse: " << forecast.refusal << '\n';
        return INSPECT_DIFFERENT;
    }
    const prepared_install& p = *forecast.prepared;
    out << "It would       install\n"
        << "RDSK block     " << p.rdb.number << ", boot_chain "
        << link_text(forecast.boot_chain_now) << " now, " << p.plan.chain.front() << " after\n"
        << "Clear first    "
        << (p.plan.clear_rdsk_first
                ? "yes: the new chain takes blocks the disk points at, so boot_chain first "
                  "names no chain"
                : "no: the new chain takes no block the disk points at")
        << '\n'
        << "Erase          " << runs_text(p.plan.old_chain.blocks) << '\n'
        << "New chain      " << runs_text(p.plan.chain) << '\n'
        << "Stranded taken " << runs_text(p.plan.reclaimed) << '\n'
        << "Writes         " << count_of(device_writes(p.plan), "block") << ", "
        << device_writes(p.plan) * BLOCK_SIZE << " bytes; " << device_flushes(p.plan)
        << " flushes\n";
    return INSPECT_OK;
}

// -- text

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
    const chain_summary summary = summarize_chain(dev, walk);
    out << "Boot chain: " << count_of(walk.blocks.size(), "block") << ", "
        << count_of(summary.longs, "longword") << ", " << summary.longs * 4 << " bytes; "
        << chain_end_text(walk, dev) << '\n';
    out << "       block          next  summed_longs  sum\n";
    // Read again for each row; a device can change or fail between two reads, and the
    // listing says so rather than show a stale row.
    disk_block block{};
    for (const block_number n : walk.blocks) {
        if (!out) {
            return;
        }
        const bool valid = read_block(dev, n, block) == read_status::valid;
        print_chain_row(out, n, block, valid);
    }
    if (summary.stop_block) {
        const bool valid = read_block(dev, *summary.stop_block, block) == read_status::valid;
        print_chain_row(out, *summary.stop_block, block, valid, "  (not part of the chain)");
    }
}

void print_map(std::ostream& out, const device& dev, const claimed_blocks& partitions,
               const disk_block& rdsk, const chain_walk& walk, progress_meter& progress,
               room_tally& room) {
    const map_range range = range_of(dev, rdsk);
    out << "Map of blocks 0 to " << range.last;
    if (range.device_ends_first) {
        out << " (the device ends there; alloc_limit is " << alloc_limit(rdsk) << ")";
    }
    out << ":\n        blocks       count  kind\n";
    for_each_run(dev, partitions, walk, range.last, out, progress,
                 [&](std::uint64_t first, std::uint64_t end, const block_kind& kind) {
                     const std::string blocks =
                         first + 1 == end ? std::to_string(first)
                                          : std::to_string(first) + "-" + std::to_string(end - 1);
                     out << "  " << std::setw(12) << blocks << "  " << std::setw(10) << end - first
                         << "  " << kind_text(kind) << '\n';
                     room.add(first, end, kind);
                 });
}

int show_text(const area& a, std::ostream& out, std::ostream& err,
              const inspect_settings& settings) {
    out << "Device         " << a.device_path << ", " << count_of(a.dev.block_count, "block")
        << " of " << BLOCK_SIZE << " bytes\n";
    for (const block_number n : a.damaged) {
        out << "Bad checksum   block " << n << " says RDSK but its checksum is wrong\n";
    }
    if (!a.rdb) {
        out << "RDSK block     none among blocks 0 to " << RDB_SEARCH_BLOCKS - 1 << '\n';
        return INSPECT_DIFFERENT;
    }
    const disk_block& rdsk = a.rdb->block;
    out << "RDSK block     " << a.rdb->number << '\n'
        << "rdb_blocks_lo  " << load_be32(rdsk, rdsk_field::rdb_blocks_lo) << '\n'
        << "rdb_blocks_hi  " << load_be32(rdsk, rdsk_field::rdb_blocks_hi) << '\n'
        << "alloc_limit    " << alloc_limit(rdsk) << '\n'
        << "boot_chain     " << link_text(load_be32(rdsk, rdsk_field::boot_chain)) << "\n\n";
    // One walk serves the listing and the map.
    const chain_walk walk = walk_boot_chain(a.dev, rdsk, a.partitions);
    print_chain(out, a.dev, walk);
    out << '\n';
    progress_meter progress(err, settings, range_of(a.dev, rdsk).last + 1);
    room_tally room{a.rdb->number};
    print_map(out, a.dev, a.partitions, rdsk, walk, progress, room);
    if (room.stranded > 0) {
        out << STRANDED_NOTE;
    }
    out << room_text(room);
    return INSPECT_OK;
}

// -- JSON

void json_chain_row(json_writer& json, block_number n, const disk_block& block, bool valid,
                    bool with_id) {
    json.open_object(true);
    json.key("block").number(n);
    if (with_id) {
        json.key("id").string(id_name(block_id(block)));
    }
    json.key("next").link(load_be32(block, boot_field::next));
    json.key("summed_longs").number(load_be32(block, block_header::summed_longs));
    json.key("checksum_valid").boolean(valid);
    json.close_object();
}

void json_chain(json_writer& json, const std::ostream& out, const device& dev,
                const chain_walk& walk) {
    const chain_summary summary = summarize_chain(dev, walk);
    json.open_object();
    json.key("blocks").number(walk.blocks.size());
    json.key("longwords").number(summary.longs);
    json.key("bytes").number(summary.longs * 4);
    json.key("end").string(chain_end_token(walk.end));
    json.key("end_link").link(walk.end_link);
    disk_block block{};
    json.key("end_block");
    if (summary.stop_block) {
        const bool valid = read_block(dev, *summary.stop_block, block) == read_status::valid;
        json_chain_row(json, *summary.stop_block, block, valid, true);
    } else {
        json.null();
    }
    json.key("list").open_array();
    for (const block_number n : walk.blocks) {
        if (!out) {
            break;
        }
        const bool valid = read_block(dev, n, block) == read_status::valid;
        json_chain_row(json, n, block, valid, false);
    }
    json.close_array();
    json.close_object();
}

void json_map(json_writer& json, const std::ostream& out, const device& dev,
              const claimed_blocks& partitions, const disk_block& rdsk, const chain_walk& walk,
              progress_meter& progress, room_tally& room) {
    const map_range range = range_of(dev, rdsk);
    json.open_object();
    json.key("first").number(0);
    json.key("last").number(range.last);
    json.key("device_ends_before_alloc_limit").boolean(range.device_ends_first);
    json.key("runs").open_array();
    for_each_run(dev, partitions, walk, range.last, out, progress,
                 [&](std::uint64_t first, std::uint64_t end, const block_kind& kind) {
                     json.open_object(true);
                     json.key("first").number(first);
                     json.key("last").number(end - 1);
                     json.key("count").number(end - first);
                     json.key("kind").string(kind_token(kind));
                     json.key("checksum_valid");
                     if (kind.kind == block_kind::what::free ||
                         kind.kind == block_kind::what::partition ||
                         kind.kind == block_kind::what::unreadable) {
                         json.null();
                     } else {
                         json.boolean(!kind.bad_checksum);
                     }
                     json.close_object();
                     room.add(first, end, kind);
                 });
    json.close_array();
    json.close_object();
}

// Keys are only ever added, never renamed or dropped, so a script that ignores the keys it
// does not know keeps working.
void json_runs(json_writer& json, const std::vector<block_number>& blocks) {
    json.open_array();
    for (const auto& [first, last] : runs_of(blocks)) {
        json.open_object(true);
        json.key("first").number(first);
        json.key("last").number(last);
        json.close_object();
    }
    json.close_array();
}

int json_plan(json_writer& json, const char* image_path, const char* device_path,
              const device& dev) {
    const install_forecast forecast = forecast_install(dev, device_path, image_path);
    json.open_object();
    json.key("image").string(image_path);
    json.key("would_install").boolean(forecast.prepared.has_value());
    json.key("messages").open_array();
    std::istringstream said(forecast.would_print);
    for (std::string line; std::getline(said, line);) {
        json.string(line);
    }
    json.close_array();
    json.key("refusal");
    if (forecast.prepared) {
        json.null();
    } else {
        json.string(forecast.refusal);
    }
    if (forecast.prepared) {
        const install_plan& plan = forecast.prepared->plan;
        json.key("clear_rdsk_first").boolean(plan.clear_rdsk_first);
        json.key("erase");
        json_runs(json, plan.old_chain.blocks);
        json.key("chain");
        json_runs(json, plan.chain);
        json.key("reclaimed");
        json_runs(json, plan.reclaimed);
        json.key("device_writes").number(device_writes(plan));
        json.key("device_write_bytes").number(device_writes(plan) * BLOCK_SIZE);
        json.key("flushes").number(device_flushes(plan));
    }
    json.close_object();
    return forecast.prepared ? INSPECT_OK : INSPECT_DIFFERENT;
}

int show_json(const area& a, std::ostream& out, std::ostream& err, const inspect_settings& settings,
              const char* plan_image) {
    json_writer json(out);
    json.open_object();
    json.key("device").open_object();
    json.key("path").string(a.device_path);
    json.key("block_size").number(BLOCK_SIZE);
    json.key("blocks").number(a.dev.block_count);
    json.close_object();
    json.key("damaged_rdsk").open_array(true);
    for (const block_number n : a.damaged) {
        json.number(n);
    }
    json.close_array();
    json.key("rdsk");
    if (!a.rdb) {
        json.null();
        json.key("chain").null();
        json.key("map").null();
        json.key("room").null();
        json.key("plan");
        if (plan_image == nullptr) {
            json.null();
        } else {
            json_plan(json, plan_image, a.device_path, a.dev);
        }
        json.close_object();
        return INSPECT_DIFFERENT;
    }
    const disk_block& rdsk = a.rdb->block;
    json.open_object();
    json.key("block").number(a.rdb->number);
    json.key("rdb_blocks_lo").number(load_be32(rdsk, rdsk_field::rdb_blocks_lo));
    json.key("rdb_blocks_hi").number(load_be32(rdsk, rdsk_field::rdb_blocks_hi));
    json.key("alloc_limit").number(alloc_limit(rdsk));
    json.key("boot_chain").link(load_be32(rdsk, rdsk_field::boot_chain));
    json.close_object();
    const chain_walk walk = walk_boot_chain(a.dev, rdsk, a.partitions);
    json.key("chain");
    json_chain(json, out, a.dev, walk);
    progress_meter progress(err, settings, range_of(a.dev, rdsk).last + 1);
    json.key("map");
    room_tally tally{a.rdb->number};
    json_map(json, out, a.dev, a.partitions, rdsk, walk, progress, tally);
    json.key("room").open_object(true);
    json.key("blocks").number(tally.blocks);
    json.key("stranded_blocks").number(tally.stranded);
    json.key("largest_image_bytes").number(largest_image_bytes(tally.blocks));
    json.close_object();
    json.key("plan");
    const int status =
        plan_image == nullptr ? INSPECT_OK : json_plan(json, plan_image, a.device_path, a.dev);
    if (plan_image == nullptr) {
        json.null();
    }
    json.close_object();
    return status;
}

// ---- --verify ------------------------------------------------------------------------------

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

struct verify_context {
    const char* image_path;
    const char* device_path;
    std::uint64_t image_size;
    image_reader& image;
    std::ostream& out;
    std::ostream& err;

    int cannot_read_image(image_reader::result r) const {
        if (r == image_reader::result::shrank) {
            return changed_size();
        }
        err << PREFIX << "cannot read " << image_path << ": " << std::strerror(errno) << '\n';
        return INSPECT_CANNOT_RUN;
    }
    int changed_size() const {
        err << PREFIX << image_path << " changed size while it was read\n";
        return INSPECT_CANNOT_RUN;
    }
    // Every verdict stands only for the image as it was opened.
    int verdict(int status, const std::string& line) const {
        if (!image.same_size()) {
            return changed_size();
        }
        out << PREFIX << line << '\n';
        return status;
    }
};

// Walks the chain as far as the image needs, comparing each block with the image's piece as
// it reads it, and names the first difference, if any.
int verify_chain(const device& dev, const disk_block& rdsk, const verify_context& c) {
    const std::uint64_t needed = chain_blocks(c.image_size);
    const block_number rdb_hi = load_be32(rdsk, rdsk_field::rdb_blocks_hi);
    const auto differs = [&](const std::string& what) {
        return c.verdict(INSPECT_DIFFERENT, what);
    };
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
            c.err << PREFIX << "cannot read block " << n << " of " << c.device_path << '\n';
            return INSPECT_CANNOT_RUN;
        }
        if (block_id(actual) != ID_BOOT) {
            return differs(where + "is a " + id_name(block_id(actual)) + " block, not BOOT");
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
        return c.verdict(INSPECT_OK, "the boot chain holds " + std::to_string(stored) +
                                         " of the image's " + std::to_string(c.image_size) +
                                         " bytes, as an install stores it: " + held +
                                         "; the last " + count_of(c.image_size - stored, "byte") +
                                         ", past the last whole longword, do not fit");
    }
    return c.verdict(INSPECT_OK, "the boot chain holds the image exactly: " + held);
}

int verify(const char* image_path, const char* device_path, const device& dev, std::ostream& out,
           std::ostream& err) {
    unique_fd image_fd{::open(image_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    struct stat status {};
    if (image_fd.get() < 0 || ::fstat(image_fd.get(), &status) != 0) {
        err << PREFIX << "cannot open " << image_path << ": " << std::strerror(errno) << '\n';
        return INSPECT_CANNOT_RUN;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    image_reader image(image_fd.get(), size);
    const verify_context context{image_path, device_path, size, image, out, err};
    if (chain_blocks(size) == 0) {
        err << PREFIX << image_path << " is too small to install: it holds no whole longword\n";
        return INSPECT_CANNOT_RUN;
    }
    // The first piece before the disk: an image that cannot be read at all (a directory) is
    // an error whatever the disk holds.
    std::span<const std::uint8_t> first;
    if (const auto r = image.piece(0, first); r != image_reader::result::read) {
        return context.cannot_read_image(r);
    }
    // Damaged RDSK candidates do not decide the verdict, so they are not reported here.
    const auto rdb = search_rdb(dev).found;
    if (!rdb) {
        return context.verdict(INSPECT_DIFFERENT, "no valid RDSK block among blocks 0 to " +
                                                      std::to_string(RDB_SEARCH_BLOCKS - 1) +
                                                      " of " + device_path);
    }
    return verify_chain(dev, rdb->block, context);
}

// ---- the command line ----------------------------------------------------------------------

struct command_line {
    bool help = false;
    bool version = false;
    bool json = false;
    const char* verify_image = nullptr;
    const char* plan_image = nullptr;
    std::vector<const char*> operands;
};

// GNU style: long options anywhere before "--", each also by an unambiguous prefix, an
// option's argument as the next word or after "=".
std::optional<std::string> parse(std::span<const char* const> args, command_line& line) {
    struct option {
        std::string_view name;
        bool takes_argument;
    };
    constexpr option options[] = {
        {"help", false}, {"version", false}, {"json", false}, {"verify", true}, {"plan", true}};
    bool options_end = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const char* word = args[i] == nullptr ? "" : args[i];
        const std::string_view text(word);
        if (options_end || text.size() < 2 || text[0] != '-') {
            line.operands.push_back(word);
            continue;
        }
        if (text == "--") {
            options_end = true;
            continue;
        }
        if (text[1] != '-') {
            return "invalid option -- '" + std::string(text.substr(1, 1)) + "'";
        }
        const std::size_t equals = text.find('=');
        const std::string_view name = text.substr(2, equals == text.npos ? text.npos : equals - 2);
        const std::string given =
            equals == text.npos ? std::string(text) : std::string(text.substr(0, equals));
        const option* match = nullptr;
        std::vector<const option*> prefixed;
        for (const option& o : options) {
            if (o.name == name) {
                match = &o;
            } else if (!name.empty() && o.name.starts_with(name)) {
                prefixed.push_back(&o);
            }
        }
        if (match == nullptr && prefixed.size() > 1) {
            std::string possibilities;
            for (const option* o : prefixed) {
                possibilities += " '--" + std::string(o->name) + "'";
            }
            return "option '" + given + "' is ambiguous; possibilities:" + possibilities;
        }
        if (match == nullptr && prefixed.size() == 1) {
            match = prefixed[0];
        }
        if (match == nullptr) {
            return "unrecognized option '" + given + "'";
        }
        const std::string full = "--" + std::string(match->name);
        const char* argument = nullptr;
        if (equals != text.npos) {
            if (!match->takes_argument) {
                return "option '" + full + "' doesn't allow an argument";
            }
            argument = word + equals + 1;
        } else if (match->takes_argument) {
            if (i + 1 >= args.size() || args[i + 1] == nullptr) {
                return "option '" + full + "' requires an argument";
            }
            argument = args[++i];
        }
        if (match->name == "help") {
            line.help = true;
        } else if (match->name == "version") {
            line.version = true;
        } else if (match->name == "json") {
            line.json = true;
        } else if (match->name == "plan") {
            if (line.plan_image != nullptr) {
                return "option '--plan' is given more than once";
            }
            line.plan_image = argument;
        } else {
            if (line.verify_image != nullptr) {
                return "option '--verify' is given more than once";
            }
            line.verify_image = argument;
        }
    }
    return std::nullopt;
}

int usage_error(const std::string& what, std::ostream& err) {
    err << PREFIX << what << "\nTry 'kestrovane-inspect --help' for more information.\n";
    return INSPECT_CANNOT_RUN;
}

} // namespace

int run_inspect(std::span<const char* const> args, std::ostream& out, std::ostream& err,
                const inspect_settings& settings) {
    command_line line;
    if (const auto error = parse(args, line)) {
        return usage_error(*error, err);
    }
    if (line.help) {
        out << USAGE;
        return INSPECT_OK;
    }
    if (line.version) {
        out << "kestrovane-inspect (kestrovane-install) " << KESTROVANE_VERSION << '\n';
        return INSPECT_OK;
    }
    if (line.json && line.verify_image != nullptr) {
        return usage_error("--json shows the area; it cannot be combined with --verify", err);
    }
    if (line.plan_image != nullptr && line.verify_image != nullptr) {
        return usage_error("--plan and --verify cannot be combined", err);
    }
    if (line.operands.size() > 1) {
        return usage_error("extra operand '" + std::string(line.operands[1]) + "'", err);
    }
    const char* device_path = line.operands.empty() ? DEVICE_PATH : line.operands[0];

    std::string why;
    const std::optional<device> dev = open_inspected(device_path, why);
    if (!dev) {
        err << PREFIX << "cannot open " << device_path << ": " << why << '\n';
        return INSPECT_CANNOT_RUN;
    }
    // A shared lock waits out an install in progress, so the map is never of a disk half way
    // through one.
    if (!lock_device(*dev, device_lock::shared, LOCK_PATIENCE)) {
        err << PREFIX << "cannot lock " << device_path << ": " << std::strerror(errno) << '\n';
        return INSPECT_CANNOT_RUN;
    }
    if (line.verify_image != nullptr) {
        return verify(line.verify_image, device_path, *dev, out, err);
    }
    if (line.plan_image != nullptr && !line.json) {
        return print_plan(line.plan_image, device_path, *dev, out);
    }
    area a{device_path, *dev, damaged_rdsk_blocks(*dev), search_rdb(*dev).found, {}};
    if (a.rdb) {
        a.partitions = partition_blocks(*dev, *a.rdb);
    }
    return line.json ? show_json(a, out, err, settings, line.plan_image)
                     : show_text(a, out, err, settings);
}

} // namespace kestrovane
