// SPDX-License-Identifier: GPL-2.0-or-later
// The text form of the area and of the plan. Every line that names something starts with its
// label in a column of fifteen, and a line too long for 80 columns goes on under its text.
#include "inspect/text_form.hpp"

#include "bootchain/boot_block.hpp"
#include "disk/rigid_disk_block.hpp"
#include "inspect/words.hpp"
#include "inspect/wrap.hpp"
#include "words/refusal_words.hpp"

#include <iomanip>
#include <sstream>
#include <string>

namespace kestrovane {

namespace {

constexpr std::size_t LABEL_WIDTH = 15;

// One line, wrapped to 80 columns with its further lines indented by `indent`.
void put_line(std::ostream& out, std::string_view text, std::size_t indent) {
    out << wrapped(text, indent) << '\n';
}

// `head` and `tail` on one line when they fit, or else `tail` on lines of its own, indented.
void put_parts(std::ostream& out, const std::string& head, const std::string& tail,
               std::size_t indent) {
    const std::string line = head + " " + tail;
    if (columns_of(line) <= LINE_WIDTH) {
        out << line << '\n';
        return;
    }
    put_line(out, head, indent);
    put_line(out, std::string(indent, ' ') + tail, indent);
}

// "Label          text", its further lines under the text.
void put_labelled(std::ostream& out, std::string_view label, std::string_view text) {
    std::string line(label);
    line.resize(std::max(line.size(), LABEL_WIDTH), ' ');
    line += text;
    put_line(out, line, LABEL_WIDTH);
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
    "BOOT blocks not in the chain were left by an interrupted install or lie behind a damaged "
    "block of the chain; an install takes them only when it needs the room";

// Said once under a map that shows BOOT blocks outside the chain at or below the RDSK block.
constexpr const char* BELOW_RDSK_NOTE =
    "BOOT blocks not in the chain at or below the RDSK block are never taken nor erased: an "
    "install uses only blocks above the RDSK block";

// Where a map line's kind begins, and so where its further lines begin.
constexpr std::size_t MAP_KIND_COLUMN = 28;

class text_form {
public:
    explicit text_form(std::ostream& out) : out_(out) {}

    bool writing() const { return out_.good(); }
    void flush() { out_.flush(); }

    void head(const area_head& area) {
        put_labelled(out_, "Device",
                     printable(area.device_path) + ", " + count_of(area.device_blocks, "block") +
                         " of " + std::to_string(BLOCK_SIZE) + " bytes");
        for (const block_number n : area.damaged_rdsk) {
            put_labelled(out_, "Bad checksum",
                         "block " + std::to_string(n) + " says RDSK but its checksum is wrong");
        }
        if (!area.rdsk) {
            put_labelled(out_, "RDSK block",
                         "none among blocks 0 to " + std::to_string(RDB_SEARCH_BLOCKS - 1));
            return;
        }
        const rdsk_summary& rdsk = *area.rdsk;
        rdsk_block_ = rdsk.block;
        put_labelled(out_, "RDSK block", std::to_string(rdsk.block));
        put_labelled(out_, "rdb_blocks_lo", std::to_string(rdsk.rdb_blocks_lo));
        put_labelled(out_, "rdb_blocks_hi", std::to_string(rdsk.rdb_blocks_hi));
        put_labelled(out_, "alloc_limit",
                     std::to_string(rdsk.alloc_limit) +
                         (rdsk.rdb_blocks_hi < rdsk.rdb_blocks_lo
                              ? ": rdb_blocks_hi is below rdb_blocks_lo, so no block above the "
                                "RDSK block can be taken"
                              : ""));
        put_labelled(out_, "boot_chain", link_text(rdsk.boot_chain));
        out_ << '\n';
    }

    void chain_begin(const chain_summary& chain) {
        if (chain.none()) {
            out_ << "Boot chain: none\n";
            return;
        }
        put_parts(out_,
                  "Boot chain: " + count_of(chain.blocks, "block") + ", " +
                      count_of(chain.longs, "longword") + ", " + std::to_string(chain.longs * 4) +
                      " bytes;",
                  end_text(chain), 12);
        out_ << "       block          next  summed_longs  sum\n";
    }

    void chain_entry(const chain_row& row) { print_row(row, ""); }

    void chain_end(const chain_summary& chain) {
        if (chain.stop && writing()) {
            print_row(*chain.stop, "  (not part of the chain)");
        }
        out_ << '\n';
    }

    void map_begin(const map_range& range) {
        std::string line = "Map of blocks 0 to " + std::to_string(range.last);
        if (range.device_ends_first) {
            line += " (the device ends there; alloc_limit is " + std::to_string(range.alloc_limit) +
                    ")";
        }
        put_line(out_, line + ":", 2);
        out_ << "        blocks       count  kind\n";
    }

    void map_entry(const map_run& run) {
        if (run.kind == block_kind::boot_not_in_chain && run.first <= rdsk_block_) {
            boot_below_rdsk_ = true;
        }
        const std::string blocks = run.count() == 1
                                       ? std::to_string(run.first)
                                       : std::to_string(run.first) + "-" + std::to_string(run.last);
        std::ostringstream line;
        line << "  " << std::setw(12) << blocks << "  " << std::setw(10) << run.count() << "  "
             << name_of(run.kind).text << (run.checksum_valid == false ? ", bad checksum" : "");
        // Partition data that the readers see differently: whose list claims it.
        for (std::size_t i = 0; i < run.claimed_by.size(); ++i) {
            line << (i == 0 ? ", of the PART list of RDSK " : " and ") << run.claimed_by[i];
        }
        put_line(out_, line.str(), MAP_KIND_COLUMN);
    }

    void map_end() {}

    void room(const room_tally& tally) {
        if (boot_below_rdsk_) {
            put_labelled(out_, "Below RDSK", BELOW_RDSK_NOTE);
        }
        if (tally.stranded > 0) {
            put_labelled(out_, "Stranded", STRANDED_NOTE);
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
        put_parts(out_,
                  "Room for an image of up to " + std::to_string(tally.largest_image_bytes()) +
                      " bytes",
                  "(" + count_of(tally.blocks, "block") +
                      (counted.empty() ? "" : ", " + counted + " counted as free") + ")",
                  2);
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

area_shown show_area_text(const device& dev, const char* device_path, std::ostream& out,
                          std::ostream& err, const inspect_settings& settings) {
    text_form form(out);
    return show_area(dev, device_path, form, err, settings);
}

void print_plan(const install_forecast& forecast, std::ostream& out) {
    put_labelled(out, "Plan",
                 "kestrovane-install " + printable(forecast.image_path) + ", on " +
                     printable(forecast.device_path));
    for (const block_number n : forecast.damaged_rdsk) {
        put_labelled(out, "It would say", damaged_rdsk_text(n, INSTALLER_PREFIX));
    }
    if (!forecast.would_install) {
        // A refusal of two lines (a block that cannot be read, then no room) keeps its second,
        // and a long line its further lines, under the first's message.
        constexpr std::string_view REFUSE = "refuse: ";
        const std::size_t indent = LABEL_WIDTH + REFUSE.size();
        std::istringstream lines(printable_refusal(forecast.refused, INSTALLER_PREFIX));
        std::string line;
        std::getline(lines, line);
        put_line(out, "It would       " + std::string(REFUSE) + line, indent);
        while (std::getline(lines, line)) {
            put_line(out, std::string(indent, ' ') + line, indent);
        }
        return;
    }
    const install_plan& plan = forecast.plan;
    put_labelled(out, "It would", "install");
    put_labelled(out, "RDSK block",
                 std::to_string(forecast.rdsk_block) + ", boot_chain " +
                     link_text(forecast.boot_chain_now) + " now, " +
                     std::to_string(plan.chain.front()) + " after");
    put_labelled(out, "Clear first",
                 plan.clear_rdsk_first
                     ? "yes: the new chain takes blocks the disk points at, so boot_chain first "
                       "names no chain"
                     : "no: the new chain takes no block the disk points at");
    for (const plan_list& list : PLAN_LISTS) {
        put_labelled(out, list.text, runs_text(list.blocks(plan)));
    }
    put_labelled(out, "Writes",
                 count_of(forecast.device_writes, "block") + ", " +
                     std::to_string(forecast.device_writes * BLOCK_SIZE) + " bytes; " +
                     std::to_string(forecast.flushes) + " flushes");
}

} // namespace kestrovane
