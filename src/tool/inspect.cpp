// SPDX-License-Identifier: GPL-2.0-or-later
// Which view of the disk kestrovane-inspect's command line asks for: the area as text
// or JSON, the install forecast, or the check against an image. The views are in src/inspect.
#include "tool/inspect.hpp"

#include "disk/output_streams.hpp"
#include "inspect/json_form.hpp"
#include "inspect/open.hpp"
#include "inspect/plan.hpp"
#include "inspect/save.hpp"
#include "inspect/text_form.hpp"
#include "inspect/verify.hpp"
#include "inspect/words.hpp"
#include "inspect/wrap.hpp"
#include "tool/inspect_options.hpp"
#include "tool/inspect_output.hpp"
#include "tool/installer.hpp"
#include "tool/memory_reserve.hpp"
#include "words/refusal_words.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifndef KESTROVANE_VERSION
#error "KESTROVANE_VERSION, the package version, must be defined by the build"
#endif

namespace kestrovane {

namespace {

int usage_error(const std::string& what, std::ostream& err) {
    err << INSPECT_PREFIX << what << "\nTry 'kestrovane-inspect --help' for more information.\n";
    return INSPECT_CANNOT_RUN;
}

// One line of findings or of an error, and the status that goes with it. The line names
// paths, whose control bytes are shown escaped; too long for 80 columns, its value goes on
// the next lines.
int say(std::ostream& stream, const std::string& line, int status) {
    stream << wrapped_message(INSPECT_PREFIX + printable(line),
                              std::string_view(INSPECT_PREFIX).size())
           << '\n';
    return status;
}

// Memory ran out: nothing more is done.
int not_enough_memory(std::ostream& err, const std::string& what) {
    return say(err, "not enough memory " + what, INSPECT_CANNOT_RUN);
}

int verify(const char* image_path, const char* device_path, const device& dev, std::ostream& out,
           std::ostream& err) {
    const verify_outcome outcome = verify_chain(image_path, device_path, dev);
    if (outcome.refused) {
        err << wrapped_message(printable_refusal(*outcome.refused, INSPECT_PREFIX),
                               std::string_view(INSPECT_PREFIX).size())
            << '\n';
        return INSPECT_CANNOT_RUN;
    }
    switch (outcome.what) {
    case verify_outcome::verdict::holds:
        return say(out, outcome.message, INSPECT_OK);
    case verify_outcome::verdict::differs:
        return say(out, outcome.message, INSPECT_DIFFERENT);
    case verify_outcome::verdict::cannot_tell:
        break;
    }
    return say(err, outcome.message, INSPECT_CANNOT_RUN);
}

// A saved image is a finding; a refusal, like an error, goes with the errors.
int save(const char* file_path, const char* device_path, const device& dev, std::ostream& out,
         std::ostream& err) {
    const save_outcome outcome = save_chain(dev, device_path, file_path);
    if (outcome.what == save_outcome::verdict::saved) {
        return say(out, outcome.message, INSPECT_OK);
    }
    return say(err, outcome.message,
               outcome.what == save_outcome::verdict::refused ? INSPECT_DIFFERENT
                                                              : INSPECT_CANNOT_RUN);
}

// The run up to its last line; run_inspect then sees that its output arrived.
// `may_print` says from when on its streams are known to lie off every device it names.
int inspect(const command_line& line, const std::optional<std::string>& usage_complaint,
            std::ostream& out, std::ostream& err, const inspect_settings& settings,
            bool& may_print) {
    const stream_descriptors fds{settings.output_fd, settings.error_fd};
    if (!streams_off_named(line.operands, fds, out, err)) {
        return INSPECT_CANNOT_RUN;
    }
    may_print = true;
    if (usage_complaint) {
        return usage_error(*usage_complaint, err);
    }
    if (line.help) {
        out << INSPECT_USAGE;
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
    if (line.save_file != nullptr &&
        (line.json || line.plan_image != nullptr || line.verify_image != nullptr)) {
        return usage_error("--save cannot be combined with --json, --plan or --verify", err);
    }
    if (line.operands.size() > 1) {
        return usage_error("extra operand '" + printable(line.operands[1]) + "'", err);
    }
    const char* device_path = line.operands.empty() ? DEVICE_PATH : line.operands[0];

    std::string why;
    const std::optional<device> dev = open_inspected(device_path, why);
    if (!dev) {
        return say(err, "cannot open " + std::string(device_path) + ": " + why, INSPECT_CANNOT_RUN);
    }
    // Asked again of what was opened, in case the path changed since; before the lock, so
    // that not even a refusal to lock is printed onto the disk.
    may_print = false;
    if (!streams_off_device(divert_streams_on(identify_storage(dev->fd.get()), fds), device_path,
                            out, err)) {
        return INSPECT_CANNOT_RUN;
    }
    may_print = true;
    // A shared lock waits out an install in progress, so the map is never of a disk half way
    // through one; a wait is said once, so that a silent minute is not taken for a hang.
    bool locked = lock_device(*dev, device_lock::shared, std::chrono::milliseconds(0));
    if (!locked && errno == EWOULDBLOCK) {
        say(err,
            std::string(device_path) + " is locked by another program; waiting up to " +
                std::to_string(LOCK_PATIENCE.count()) + " s",
            INSPECT_OK);
        err.flush();
        locked = lock_device(*dev, device_lock::shared, LOCK_PATIENCE);
    }
    if (!locked) {
        const std::string reason = std::strerror(errno);
        return say(err, "cannot lock " + std::string(device_path) + ": " + reason,
                   INSPECT_CANNOT_RUN);
    }
    if (line.verify_image != nullptr) {
        return verify(line.verify_image, device_path, *dev, out, err);
    }
    if (line.save_file != nullptr) {
        return save(line.save_file, device_path, *dev, out, err);
    }
    std::optional<install_forecast> forecast;
    if (line.plan_image != nullptr) {
        forecast = forecast_install(*dev, device_path, line.plan_image);
    }
    if (forecast && !line.json) {
        print_plan(*forecast, out);
        return forecast->would_install ? INSPECT_OK : INSPECT_DIFFERENT;
    }
    const area_shown shown =
        line.json
            ? show_area_json(*dev, device_path, forecast ? &*forecast : nullptr, out, err, settings)
            : show_area_text(*dev, device_path, out, err, settings);
    switch (shown) {
    case area_shown::out_of_memory:
        return not_enough_memory(err, "to read " + std::string(device_path));
    case area_shown::no_rdsk:
        return INSPECT_DIFFERENT;
    case area_shown::shown:
        break;
    }
    return forecast && !forecast->would_install ? INSPECT_DIFFERENT : INSPECT_OK;
}

} // namespace

int run_inspect(std::span<const char* const> args, std::ostream& out, std::ostream& err,
                const inspect_settings& settings) {
    // Every mode that can run out of memory says so in its own words; the reserve keeps room
    // for them, and the catch below is only the net under a throw that no mode foresaw.
    const memory_reserve reserve;
    if (!reserve.held()) {
        // Not even the reserve: nothing can be told, not even whether a stream lies on the
        // device, without the memory a throw would then lack.
        return INSPECT_CANNOT_RUN;
    }
    command_line line;
    watched_output watched(out.rdbuf());
    std::ostream findings(&watched);
    int status = INSPECT_CANNOT_RUN;
    bool may_print = false;
    try {
        const std::optional<std::string> usage_complaint = parse_command_line(args, line);
        status = inspect(line, usage_complaint, findings, err, settings, may_print);
    } catch (const std::bad_alloc&) {
        status = may_print ? not_enough_memory(err, "to run") : INSPECT_CANNOT_RUN;
    }
    // Output that did not all arrive is a failure, as in coreutils: a script reading it must
    // not take a cut-off map for the whole one.
    const int error = watched.finish(settings.output_fd);
    if (error == 0) {
        return status;
    }
    // A saved file stands, and the status follows it: only its report line is lost.
    const bool saved = line.save_file != nullptr && status == INSPECT_OK;
    // A reader that left (| head) wanted no more: no word of it, as in the coreutils, and the
    // status of output that did not all arrive.
    if (error != EPIPE) {
        err << INSPECT_PREFIX << "write error: " << std::strerror(error)
            << (saved ? "; the image is saved all the same\n" : "\n");
    }
    return saved ? status : INSPECT_CANNOT_RUN;
}

} // namespace kestrovane
