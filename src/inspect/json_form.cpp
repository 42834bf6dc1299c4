// SPDX-License-Identifier: GPL-2.0-or-later
// The JSON form, written as the view hands it on, with every value encoded by nlohmann's JSON
// library. Keys are only ever added, never renamed or dropped, so a script that ignores the
// keys it does not know keeps working.
#include "inspect/json_form.hpp"

#include "words/refusal_words.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovane {

namespace {

using json = nlohmann::ordered_json; // keys stay in the order they are given

// A link: null for END_OF_CHAIN.
json link(block_number n) {
    return n == END_OF_CHAIN ? json(nullptr) : json(n);
}

// The document as it goes. The objects and arrays opened here hold the long lists, which are
// never held whole: each of their members and entries goes out on a line of its own as it
// comes. Every value within is the library's, on one line, or one member a line when that line
// would pass 80 columns; a byte of a string that is not part of valid UTF-8 (a device path can
// hold any byte) becomes U+FFFD, so the output stays JSON.
class json_stream {
public:
    explicit json_stream(std::ostream& out) : out_(out) {}

    bool good() const { return out_.good(); }
    void flush() { out_.flush(); }

    void open_object() { open('{', '}'); }
    void open_object(std::string_view key) {
        name(key);
        open('{', '}');
    }
    void open_array(std::string_view key) {
        name(key);
        open('[', ']');
    }
    void member(std::string_view key, const json& value) { write(value, name(key)); }
    void item(const json& value) {
        next_line();
        write(value, indent());
    }
    void close() {
        const level done = levels_.back();
        levels_.pop_back();
        if (!done.empty) {
            out_ << '\n' << std::string(levels_.size() * 3, ' ');
        }
        out_ << done.closer;
        if (levels_.empty()) {
            out_ << '\n';
        }
    }

private:
    struct level {
        char closer;
        bool empty = true;
    };

    void open(char opener, char closer) {
        out_ << opener;
        levels_.push_back({closer});
    }
    void next_line() {
        level& current = levels_.back();
        if (!current.empty) {
            out_ << ',';
        }
        current.empty = false;
        out_ << '\n' << std::string(indent(), ' ');
    }
    std::size_t indent() const { return levels_.size() * 3; }
    // Writes the key; the column where its value begins.
    std::size_t name(std::string_view key) {
        next_line();
        const std::string text = json(key).dump(-1, ' ', false, json::error_handler_t::replace);
        out_ << text << ": ";
        return indent() + text.size() + 2;
    }
    void write(const json& value, std::size_t column) {
        const std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
        if (column + line.size() + 1 <= 80 || !value.is_structured()) {
            out_ << line;
            return;
        }
        // The library's own layout, moved in under the key; its strings hold no newline.
        for (const char c : value.dump(3, ' ', false, json::error_handler_t::replace)) {
            out_ << c;
            if (c == '\n') {
                out_ << std::string(indent(), ' ');
            }
        }
    }

    std::ostream& out_;
    std::vector<level> levels_;
};

json chain_entry_value(const chain_row& row, bool with_id) {
    json value{{"block", row.block}};
    if (with_id) {
        value["id"] = id_name(row.id);
    }
    value["next"] = link(row.next);
    value["summed_longs"] = row.summed_longs;
    value["checksum_valid"] = row.checksum_valid;
    return value;
}

class json_form {
public:
    explicit json_form(std::ostream& out) : json_(out) { json_.open_object(); }

    bool writing() const { return json_.good(); }
    void flush() { json_.flush(); }

    void head(const area_head& area) {
        json_.member("device", {{"path", area.device_path},
                                {"block_size", BLOCK_SIZE},
                                {"blocks", area.device_blocks}});
        json_.member("damaged_rdsk", area.damaged_rdsk);
        if (!area.rdsk) {
            for (const char* key : {"rdsk", "chain", "map", "room"}) {
                json_.member(key, nullptr);
            }
            return;
        }
        json_.member("rdsk", {{"block", area.rdsk->block},
                              {"rdb_blocks_lo", area.rdsk->rdb_blocks_lo},
                              {"rdb_blocks_hi", area.rdsk->rdb_blocks_hi},
                              {"alloc_limit", area.rdsk->alloc_limit},
                              {"boot_chain", link(area.rdsk->boot_chain)}});
    }

    void chain_begin(const chain_summary& chain) {
        json_.open_object("chain");
        json_.member("blocks", chain.blocks);
        json_.member("longwords", chain.longs);
        json_.member("bytes", chain.longs * 4);
        json_.member("end", name_of(chain.end).token);
        json_.member("end_link", link(chain.end_link));
        json_.member("end_block", chain.stop ? chain_entry_value(*chain.stop, true) : nullptr);
        json_.open_array("list");
    }

    void chain_entry(const chain_row& row) { json_.item(chain_entry_value(row, false)); }

    void chain_end(const chain_summary&) {
        json_.close();
        json_.close();
    }

    void map_begin(const map_range& range) {
        json_.open_object("map");
        json_.member("first", 0);
        json_.member("last", range.last);
        json_.member("device_ends_before_alloc_limit", range.device_ends_first);
        json_.open_array("runs");
    }

    void map_entry(const map_run& run) {
        json entry = {{"first", run.first},
                      {"last", run.last},
                      {"count", run.count()},
                      {"kind", name_of(run.kind).token},
                      {"checksum_valid", run.checksum_valid ? json(*run.checksum_valid) : nullptr}};
        // Only where the readers' PART lists disagree.
        if (!run.claimed_by.empty()) {
            entry["claimed_by_rdsk"] = run.claimed_by;
        }
        json_.item(entry);
    }

    void map_end() {
        json_.close();
        json_.close();
    }

    void map_left_out() {
        json_.member("map", nullptr);
        json_.member("room", nullptr);
    }

    void room(const room_tally& tally) {
        json_.member("room", {{"blocks", tally.blocks},
                              {"stranded_blocks", tally.stranded},
                              {"largest_image_bytes", tally.largest_image_bytes()}});
    }

    // Last: the plan, or null without --plan, and the end of the object.
    void finish(const install_forecast* forecast) {
        if (forecast == nullptr) {
            json_.member("plan", nullptr);
        } else {
            plan(*forecast);
        }
        json_.close();
    }

private:
    void plan(const install_forecast& forecast) {
        json_.open_object("plan");
        json_.member("image", forecast.image_path);
        json_.member("would_install", forecast.would_install);
        json messages = json::array();
        for (const block_number n : forecast.damaged_rdsk) {
            messages.push_back(damaged_rdsk_text(n, INSTALLER_PREFIX));
        }
        json_.member("messages", messages);
        json_.member("refusal", forecast.would_install
                                    ? json(nullptr)
                                    : json(refusal_text(forecast.refused, INSTALLER_PREFIX)));
        if (forecast.would_install) {
            json_.member("clear_rdsk_first", forecast.plan.clear_rdsk_first);
            for (const plan_list& list : PLAN_LISTS) {
                json_.open_array(list.token);
                for (const auto& [first, last] : runs_of(list.blocks(forecast.plan))) {
                    json_.item({{"first", first}, {"last", last}});
                }
                json_.close();
            }
            json_.member("device_writes", forecast.device_writes);
            json_.member("device_write_bytes", forecast.device_writes * BLOCK_SIZE);
            json_.member("flushes", forecast.flushes);
        }
        // Last, as it came after the others: the refusal's token, which scripts can match.
        json_.member("refusal_token", forecast.would_install
                                          ? json(nullptr)
                                          : json(words_of(forecast.refused.what).token));
        json_.close();
    }

    json_stream json_;
};

} // namespace

area_shown show_area_json(const device& dev, const char* device_path,
                          const install_forecast* forecast, std::ostream& out, std::ostream& err,
                          const inspect_settings& settings) {
    json_form form(out);
    // Beside a plan, what the plan needs is read, as the text form reads it, and no map.
    const area_shown shown =
        forecast == nullptr
            ? show_area(dev, device_path, form, err, settings)
            : show_area<area_parts::head_and_chain>(dev, device_path, form, err, settings);
    // A view cut short stays an object left open, which no reader takes for a whole one.
    if (shown != area_shown::out_of_memory) {
        form.finish(forecast);
    }
    return shown;
}

} // namespace kestrovane
