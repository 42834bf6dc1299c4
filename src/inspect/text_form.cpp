// SPDX-License-Identifier: GPL-2.0-or-later
// The text form of the area and of the plan. Every line that names something starts with its
// label in a column of fifteen.
#include "inspect/text_form.hpp"

#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "inspect/words.hpp"
#include "words/refusal_words.hpp"

#include <iomanip>
#include <sstream>
#include <string>

namespace kestrovane {

namespace {

struct label {
    const char* text;
};

std::ostream& operator<<(std::ostream& out, label l) {
    return out << std::left << std::setw(15) << l.text << std::right;
}

// "3 blocks: 1-2, 7".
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

std::string end_text(const chain_summary& chain) {
    // Another kind of block is named, when it could be read again.
    if (chain.end == chain_end::not_boot && chain.stop && chain.stop->readable) {
        return name_of(chain.end).lead + std::to_string(chain.end_link) + ", " +
               with_article(id_name(chain.stop->id)) + " block, not BOOT";
    }
    return end_text(chain.end, chain.end_link);
}

// Said once under a map that shows BOOT blocks outside the chain above the RDSK block.
constexpr const char* STRANDED_NOTE =
    "Stranded       BOOT blocks not in the chain were left by an interrupted install or lie\n"
    "               behind a damaged block of the chain; an install takes them only when it\n"
    "               needs the room\n";

// Said once under a map that shows BOOT blocks outside the chain at or below the RDSK block.
constexpr const char* BELOW_RDSK_NOTE =
    "Below RDSK     BOOT blocks not in the chain at or below the RDSK block are never taken nor\n"
    "               erased: an install uses only blocks above the RDSK block\n";

class text_form {
public:
    explicit text_form(std::ostream& out) : out_(out) {}

    bool writing() const { return out_.good(); }
    void flush() { out_.flush(); }

    void head(const area_head& area) {
        out_ << label{"Device"} << printable(area.device_path) << ", "
             << count_of(area.device_blocks, "block") << " of " << BLOCK_SIZE << " bytes\n";
        for (const block_number n : area.damaged_rdsk) {
            out_ << label{"Bad checksum"} << "block " << n
                 << " says RDSK but its checksum is wrong\n";
        }
        if (!area.rdsk) {
            out_ << label{"RDSK block"} << "none among blocks 0 to " << RDB_SEARCH_BLOCKS - 1
                 << '\n';
            return;
        }
        const rdsk_summary& rdsk = *area.rdsk;
        rdsk_block_ = rdsk.block;
        out_ << label{"RDSK block"} << rdsk.block << '\n'
             << label{"rdb_blocks_lo"} << rdsk.rdb_blocks_lo << '\n'
             << label{"rdb_blocks_hi"} << rdsk.rdb_blocks_hi << '\n'
             << label{"alloc_limit"} << rdsk.alloc_limit
             << (rdsk.rdb_blocks_hi < rdsk.rdb_blocks_lo
                     ? ": rdb_blocks_hi is below rdb_blocks_lo, so no block above the RDSK block "
                       "can be taken\n"
                     : "\n")
             << label{"boot_chain"} << link_text(rdsk.boot_chain) << "\n\n";
    }

    void chain_begin(const chain_summary& chain) {
        if (chain.none()) {
            out_ << "Boot chain: none\n";
            return;
        }
        out_ << "Boot chain: " << count_of(chain.blocks, "block") << ", "
             << count_of(chain.longs, "longword") << ", " << chain.longs * 4 << " bytes; "
             << end_text(chain) << '\n'
             << "       block          next  summed_longs  sum\n";
    }

    void chain_entry(const chain_row& row) { print_row(row, ""); }

    void chain_end(const chain_summary& chain) {
        if (chain.stop && writing()) {
            print_row(*chain.stop, "  (not part of the chain)");
        }
        out_ << '\n';
    }

    void map_begin(const map_range& range) {
        out_ << "Map of blocks 0 to " << range.last;
        if (range.device_ends_first) {
            out_ << " (the device ends there; alloc_limit is " << range.alloc_limit << ")";
        }
        out_ << ":\n        blocks       count  kind\n";
    }

    void map_entry(const map_run& run) {
        if (run.kind == block_kind::boot_not_in_chain && run.first <= rdsk_block_) {
            boot_below_rdsk_ = true;
        }
        const std::string blocks = run.count() == 1
                                       ? std::to_string(run.first)
                                       : std::to_string(run.first) + "-" + std::to_string(run.last);
        out_ << "  " << std::setw(12) << blocks << "  " << std::setw(10) << run.count() << "  "
             << name_of(run.kind).text << (run.checksum_valid == false ? ", bad checksum" : "");
        // Partition data that the readers see differently: whose list claims it.
        for (std::size_t i = 0; i < run.claimed_by.size(); ++i) {
            out_ << (i == 0 ? ", of the PART list of RDSK " : " and ") << run.claimed_by[i];
        }
        out_ << '\n';
    }

    void map_end() {}

    void room(const room_tally& tally) {
        if (boot_below_rdsk_) {
            out_ << BELOW_RDSK_NOTE;
        }
        if (tally.stranded > 0) {
            out_ << STRANDED_NOTE;
        }
        if (tally.blocks == 0) {
            out_ << "Room for no image: not one block would be free, even with the old chain "
                    "erased.\n";
            return;
        }
        // What the count takes as free besides free and erased blocks, when there is any.
        std::string counted;
        if (tally.old_chain > 0) {
            counted = "the old chain's";
        }
        if (tally.stranded > 0) {
            counted +=
                (counted.empty() ? "" : " and ") + std::to_string(tally.stranded) + " stranded";
        }
        out_ << "Room for an image of up to " << tally.largest_image_bytes() << " bytes ("
             << count_of(tally.blocks, "block")
             << (counted.empty() ? "" : ", " + counted + " counted as free") << ")\n";
    }

private:
    void print_row(const chain_row& r, const char* note) {
        out_ << "  " << std::setw(10) << r.block << "  " << std::setw(12) << link_text(r.next)
             << "  " << std::setw(12) << r.summed_longs << "  "
             << (r.checksum_valid ? "valid" : "bad  ") << note << '\n';
    }

    std::ostream& out_;
    block_number rdsk_block_ = 0;
    bool boot_below_rdsk_ = false;
};

} // namespace

bool show_area_text(const device& dev, const char* device_path, std::ostream& out,
                    std::ostream& err, const inspect_settings& settings) {
    text_form form(out);
    return show_area(dev, device_path, form, err, settings);
}

void print_plan(const install_forecast& forecast, std::ostream& out) {
    out << label{"Plan"} << "kestrovane-install " << printable(forecast.image_path) << ", on "
        << printable(forecast.device_path) << '\n';
    for (const block_number n : forecast.damaged_rdsk) {
        out << label{"It would say"} << damaged_rdsk_text(n, INSTALLER_PREFIX) << '\n';
    }
    if (!forecast.would_install) {
        // A refusal of two lines (a block that cannot be read, then no room) keeps its second
        // under the first.
        std::istringstream lines(printable_refusal(forecast.refused, INSTALLER_PREFIX));
        std::string line;
        std::getline(lines, line);
        out << label{"It would"} << "refuse: " << line << '\n';
        while (std::getline(lines, line)) {
            out << label{""} << "        " << line << '\n';
        }
        return;
    }
    const install_plan& plan = forecast.plan;
    out << label{"It would"} << "install\n"
        << label{"RDSK block"} << forecast.rdsk_block << ", boot_chain "
        << link_text(forecast.boot_chain_now) << " now, " << plan.chain.front() << " after\n"
        << label{"Clear first"}
        << (plan.clear_rdsk_first
                ? "yes: the new chain takes blocks the disk points at, so boot_chain first "
                  "names no chain"
                : "no: the new chain takes no block the disk points at")
        << '\n';
    for (const plan_list& list : PLAN_LISTS) {
        out << label{list.text} << runs_text(list.blocks(plan)) << '\n';
    }
    out << label{"Writes"} << count_of(forecast.device_writes, "block") << ", "
        << forecast.device_writes * BLOCK_SIZE << " bytes; " << forecast.flushes << " flushes\n";
}

} // namespace kestrovane
