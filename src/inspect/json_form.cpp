// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON form, written as the view hands it on: the long lists are never held whole.
// Keys are only ever added, never renamed or dropped, so a script that ignores the keys it
// does not know keeps working.
#include "inspect/json_form.hpp"

#include <iomanip>
#include <string_view>
#include <vector>

namespace kestrovane {

namespace {

// Writes one JSON document as it goes, indented like util-linux's --json outputs; objects and
// arrays opened on one line keep all they hold on that line.
class json_writer {
public:
    explicit json_writer(std::ostream& out) : out_(out) {}

    bool good() const { return out_.good(); }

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

void chain_object(json_writer& json, const chain_row& row, bool with_id) {
    json.open_object(true);
    json.key("block").number(row.block);
    if (with_id) {
        json.key("id").string(id_name(row.id));
    }
    json.key("next").link(row.next);
    json.key("summed_longs").number(row.summed_longs);
    json.key("checksum_valid").boolean(row.checksum_valid);
    json.close_object();
}

void runs_array(json_writer& json, const std::vector<block_number>& blocks) {
    json.open_array();
    for (const auto& [first, last] : runs_of(blocks)) {
        json.open_object(true);
        json.key("first").number(first);
        json.key("last").number(last);
        json.close_object();
    }
    json.close_array();
}

class json_form final : public area_form {
public:
    explicit json_form(std::ostream& out) : json_(out) { json_.open_object(); }

    bool writing() const override { return json_.good(); }

    void head(const area_head& area) override {
        json_.key("device").open_object();
        json_.key("path").string(area.device_path);
        json_.key("block_size").number(BLOCK_SIZE);
        json_.key("blocks").number(area.device_blocks);
        json_.close_object();
        json_.key("damaged_rdsk").open_array(true);
        for (const block_number n : area.damaged_rdsk) {
            json_.number(n);
        }
        json_.close_array();
        json_.key("rdsk");
        if (!area.rdsk) {
            json_.null();
            json_.key("chain").null();
            json_.key("map").null();
            json_.key("room").null();
            return;
        }
        json_.open_object();
        json_.key("block").number(area.rdsk->block);
        json_.key("rdb_blocks_lo").number(area.rdsk->rdb_blocks_lo);
        json_.key("rdb_blocks_hi").number(area.rdsk->rdb_blocks_hi);
        json_.key("alloc_limit").number(area.rdsk->alloc_limit);
        json_.key("boot_chain").link(area.rdsk->boot_chain);
        json_.close_object();
    }

    void chain_begin(const chain_summary& chain) override {
        json_.key("chain").open_object();
        json_.key("blocks").number(chain.blocks);
        json_.key("longwords").number(chain.longs);
        json_.key("bytes").number(chain.longs * 4);
        json_.key("end").string(name_of(chain.end).token);
        json_.key("end_link").link(chain.end_link);
        json_.key("end_block");
        if (chain.stop) {
            chain_object(json_, *chain.stop, true);
        } else {
            json_.null();
        }
        json_.key("list").open_array();
    }

    void chain_entry(const chain_row& row) override { chain_object(json_, row, false); }

    void chain_end(const chain_summary&) override {
        json_.close_array();
        json_.close_object();
    }

    void map_begin(const map_range& range) override {
        json_.key("map").open_object();
        json_.key("first").number(0);
        json_.key("last").number(range.last);
        json_.key("device_ends_before_alloc_limit").boolean(range.device_ends_first);
        json_.key("runs").open_array();
    }

    void map_entry(const map_run& run) override {
        json_.open_object(true);
        json_.key("first").number(run.first);
        json_.key("last").number(run.last);
        json_.key("count").number(run.count());
        json_.key("kind").string(name_of(run.kind).token);
        json_.key("checksum_valid");
        if (run.checksum_valid) {
            json_.boolean(*run.checksum_valid);
        } else {
            json_.null();
        }
        json_.close_object();
    }

    void map_end() override {
        json_.close_array();
        json_.close_object();
    }

    void room(const room_tally& tally) override {
        json_.key("room").open_object(true);
        json_.key("blocks").number(tally.blocks);
        json_.key("stranded_blocks").number(tally.stranded);
        json_.key("largest_image_bytes").number(tally.largest_image_bytes());
        json_.close_object();
    }

    // Last: the plan, or null without --plan, and the end of the object.
    void finish(const install_forecast* forecast) {
        json_.key("plan");
        if (forecast == nullptr) {
            json_.null();
            json_.close_object();
            return;
        }
        json_.open_object();
        json_.key("image").string(forecast->image_path);
        json_.key("would_install").boolean(forecast->would_install);
        json_.key("messages").open_array();
        for (const std::string& line : forecast->would_print) {
            json_.string(line);
        }
        json_.close_array();
        json_.key("refusal");
        if (forecast->would_install) {
            json_.null();
        } else {
            json_.string(forecast->refusal);
        }
        if (forecast->would_install) {
            json_.key("clear_rdsk_first").boolean(forecast->plan.clear_rdsk_first);
            for (const plan_list& list : PLAN_LISTS) {
                json_.key(list.token);
                runs_array(json_, list.blocks(forecast->plan));
            }
            json_.key("device_writes").number(forecast->device_writes);
            json_.key("device_write_bytes").number(forecast->device_writes * BLOCK_SIZE);
            json_.key("flushes").number(forecast->flushes);
        }
        json_.close_object();
        json_.close_object();
    }

private:
    json_writer json_;
};

} // namespace

bool show_area_json(const device& dev, const char* device_path, const install_forecast* forecast,
                    std::ostream& out, std::ostream& err, const progress_settings& progress) {
    json_form form(out);
    const bool found = show_area(dev, device_path, form, err, progress);
    form.finish(forecast);
    return found;
}

} // namespace kestrovane
