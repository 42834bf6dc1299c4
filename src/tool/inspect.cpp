// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-inspect's command line, and which view of the disk it asks for: the area as text
// or JSON, the install forecast, or the check against an image. The views are in src/inspect.
#include "tool/inspect.hpp"

#include "inspect/json_form.hpp"
#include "inspect/open.hpp"
#include "inspect/plan.hpp"
#include "inspect/text_form.hpp"
#include "inspect/verify.hpp"
#include "tool/installer.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

int verify(const char* image_path, const char* device_path, const device& dev, std::ostream& out,
           std::ostream& err) {
    const verify_outcome outcome = verify_chain(image_path, device_path, dev);
    switch (outcome.what) {
    case verify_outcome::verdict::holds:
        out << PREFIX << outcome.message << '\n';
        return INSPECT_OK;
    case verify_outcome::verdict::differs:
        out << PREFIX << outcome.message << '\n';
        return INSPECT_DIFFERENT;
    case verify_outcome::verdict::cannot_tell:
        break;
    }
    err << PREFIX << outcome.message << '\n';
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
    std::optional<install_forecast> forecast;
    if (line.plan_image != nullptr) {
        forecast = forecast_install(*dev, device_path, line.plan_image);
    }
    if (forecast && !line.json) {
        print_plan(*forecast, out);
        return forecast->would_install ? INSPECT_OK : INSPECT_DIFFERENT;
    }
    const progress_settings progress{settings.show_progress, settings.progress_after};
    if (!line.json) {
        return show_area_text(*dev, device_path, out, err, progress) ? INSPECT_OK
                                                                     : INSPECT_DIFFERENT;
    }
    const bool found =
        show_area_json(*dev, device_path, forecast ? &*forecast : nullptr, out, err, progress);
    if (!found || (forecast && !forecast->would_install)) {
        return INSPECT_DIFFERENT;
    }
    return INSPECT_OK;
}

} // namespace kestrovane
