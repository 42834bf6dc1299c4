// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-inspect's options read from its command line, and its help text.
#include "tool/inspect_options.hpp"

#include "tool/inspect_output.hpp"

#include <getopt.h>

namespace kestrovane {

// Printed whole to the findings stream for --help; its exit-status paragraph has to agree with
// INSPECT_OK, INSPECT_DIFFERENT and INSPECT_CANNOT_RUN and with how run_inspect picks among them.
const char* const INSPECT_USAGE =
    "Usage: kestrovane-inspect [--json] [DEVICE]\n"
    "       kestrovane-inspect [--json] --plan IMAGE [DEVICE]\n"
    "       kestrovane-inspect --verify IMAGE [DEVICE]\n"
    "       kestrovane-inspect --save FILE [DEVICE]\n"
    "       kestrovane-inspect -h | --help | -V | --version\n"
    "Shows the RDB area of DEVICE (default /dev/sda): the RDSK block, the boot chain and a\n"
    "map of the area's blocks; with --json, as one JSON object. With --verify, checks that\n"
    "the boot chain holds exactly IMAGE, as kestrovane-install lays it down. With --plan,\n"
    "shows what `kestrovane-install IMAGE` would do now: its refusal, or the blocks it would\n"
    "erase and take and the writes it would make. With --save, writes the image that the\n"
    "boot chain holds, as boot firmware loads it, to FILE, a new file. DEVICE, a disk image\n"
    "file or a block device, is opened read-only and never written, not even through the\n"
    "output: with standard output or error on DEVICE (down to loop devices and partitions)\n"
    "nothing is printed there and the run ends with status 2. DEVICE is read under a shared\n"
    "lock, which waits up to 60 s for an install to end.\n"
    "Exit status: 0 shown, the chain holds the image, the install would succeed, or the\n"
    "image is saved (even when this line cannot be printed); 1 no RDSK block, the chain\n"
    "differs, the install would be refused, or there is no whole chain to save; 2 usage\n"
    "error, the device or image cannot be read or locked, a stream is on the device, or\n"
    "the output or FILE cannot be written.\n";

namespace {

// The options that have no short form are told apart by values past every character.
enum : int { OPTION_JSON = 256, OPTION_VERIFY, OPTION_PLAN, OPTION_SAVE };

// getopt_long needs the all-null entry at the end. With a null flag it returns each entry's val,
// so --plan comes back as OPTION_PLAN (258).
constexpr option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"verify", required_argument, nullptr, OPTION_VERIFY},
    {"plan", required_argument, nullptr, OPTION_PLAN},
    {"save", required_argument, nullptr, OPTION_SAVE},
    {nullptr, 0, nullptr, 0},
};

// The options that take a file, and where the command line keeps it.
struct file_option {
    int option;
    // A pointer to the command_line member that take_file stores the argument in.
    const char* command_line::*file;
};
constexpr file_option FILE_OPTIONS[] = {
    {OPTION_PLAN, &command_line::plan_image},
    {OPTION_VERIFY, &command_line::verify_image},
    {OPTION_SAVE, &command_line::save_file},
};

// Turns a value back into its long name, for example OPTION_SAVE (259) into "save". The end
// entry's val is 0, which no option uses, so a value that is not in the table gives "".
const char* name_of_option(int option) {
    for (const struct option& o : LONG_OPTIONS) {
        if (o.val == option) {
            return o.name;
        }
    }
    return "";
}

// Keeps the argument of an option that takes a file; false when the option was given before.
bool take_file(int option, command_line& line) {
    for (const file_option& f : FILE_OPTIONS) {
        if (f.option == option) {
            if (line.*f.file != nullptr) {
                return false;
            }
            line.*f.file = optarg;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> parse_command_line(std::span<const char* const> args,
                                              command_line& line) {
    // glibc names the program by argv[0] in its complaints, and reorders argv as it goes.
    std::vector<char*> argv{const_cast<char*>("kestrovane-inspect")};
    // getopt_long takes argv as ending at its first null, so a null word in the middle would cut
    // the scan short; it goes in as an empty word instead.
    for (std::size_t i = 1; i < args.size(); ++i) {
        argv.push_back(const_cast<char*>(args[i] == nullptr ? "" : args[i]));
    }
    // argc does not count the null that argv must end with, which is pushed next.
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);
    std::optional<std::string> complaint;
    // While `caught` lives, getopt_long's complaints go into its memory; stderr is restored when
    // the function returns.
    caught_stderr caught;
    optind = 0; // a scan of its own, from the start
    // Complaints must be printed so that `caught` has text to give back.
    opterr = 1;
    for (int c; (c = ::getopt_long(argc, argv.data(), "hV", LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
        case 'h':
            line.help = true;
            break;
        case 'V':
            line.version = true;
            break;
        case OPTION_JSON:
            line.json = true;
            break;
        case OPTION_PLAN:
        case OPTION_VERIFY:
        case OPTION_SAVE:
            // A repeated --plan, --verify or --save keeps its first argument. The complaint is
            // kept only if none came before it.
            if (!take_file(c, line) && !complaint) {
                complaint =
                    "option '--" + std::string(name_of_option(c)) + "' is given more than once";
            }
            break;
        // An unknown or ambiguous option, or one missing its argument, arrives here. The complaint
        // is what glibc printed, with the program's name removed.
        default:
            if (!complaint) {
                complaint = caught.complaint();
            }
        }
    }
    // After glibc's reordering, the operands are the words from optind to the end, and they are
    // gathered even after a complaint.
    line.operands.assign(argv.begin() + optind, argv.begin() + argc);
    return complaint;
}

} // namespace kestrovane
