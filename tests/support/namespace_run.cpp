// SPDX-License-Identifier: GPL-2.0-or-later
// Process and mount-namespace helpers for running the real binary against a disk.
#include "support/namespace_run.hpp"

#include "support/disk_image.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrovane::test {

namespace {

std::string slurp(const std::filesystem::path& path) {
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

} // namespace

// Output goes to files in a scratch directory rather than pipes, so a child that writes a lot
// never waits on a reader; the parent reads both files only after the child has ended.
process_result run_process(const std::vector<std::string>& argv) {
    scratch_dir dir;
    const auto out_path = dir / "out";
    const auto err_path = dir / "err";
    std::vector<char*> args;
    for (const auto& word : argv) {
        // execvp takes non-const char pointers; the strings stay alive in `argv` until the exec,
        // and the list must end in a null pointer.
        args.push_back(const_cast<char*>(word.c_str()));
    }
    args.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    // In the child, status 98 means a redirection failed and 97 means execvp failed, for example
    // when the program is not in PATH; callers see these as ordinary exit statuses.
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0) {
            ::_exit(98);
        }
        ::execvp(args[0], args.data());
        ::_exit(97);
    }
    int wait_status = 0;
    // A wait cut short by a signal is retried; any other failure throws.
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    process_result result;
    // A child killed by a signal reports 128 plus its number, as the shell does: SIGKILL (9) gives
    // 137.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

std::optional<std::string> namespace_unavailable() {
    if (::geteuid() != 0) {
        return "needs root to make a private mount namespace with its own /dev";
    }
    // The probe needs both unshare and a tmpfs mount over /dev to succeed; private propagation
    // keeps that mount out of the host's /dev.
    const auto probe = run_process({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    "mount -t tmpfs kestrovane-probe /dev"});
    if (probe.status != 0) {
        return "cannot make a private mount namespace here: " + probe.err;
    }
    return std::nullopt;
}

std::string shell_quote(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        // A quote ends the quoted run, adds an escaped quote and reopens it, so "it's" becomes
        // 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

process_result run_with_private_dev(const std::string& setup, const std::string& make_sda,
                                    const std::vector<std::string>& command,
                                    const std::string& teardown) {
    // Appended after each step; $step names the one that failed, and status 99 marks a setup
    // failure rather than a result of the command.
    const std::string fail = " || { echo \"namespace setup failed: $step\" >&2; exit 99; }\n";
    // An empty setup becomes ":" because empty braces are a shell syntax error. The command is not
    // pasted into the script: "kestrovane-test" becomes $0 and the command's words become the
    // positional parameters that "$@" runs. The teardown's own status is dropped, so the command's
    // status is what comes back.
    const std::string script =
        "step=setup; { " + (setup.empty() ? std::string(":") : setup) + "\n}" + fail +
        "step='tmpfs over /dev'; mount -t tmpfs -o size=1m,mode=0755 kestrovane-dev /dev" + fail +
        "step='make /dev/sda'; { " + make_sda + "\n}" + fail + "\"$@\"\nstatus=$?\n" +
        (teardown.empty() ? std::string() : "{ " + teardown + "\n}\n") + "exit $status\n";
    std::vector<std::string> argv{"unshare", "-m", "--propagation", "private",
                                  "sh",      "-c", script,          "kestrovane-test"};
    argv.insert(argv.end(), command.begin(), command.end());
    return run_process(argv);
}

std::string sda_bound_to(const std::filesystem::path& disk_file, bool read_only) {
    // The empty file made by touch is the mount point for the bind; read-only takes a second
    // remount because a bind mount applies ro only on remount.
    std::string text =
        "touch /dev/sda && mount --bind " + shell_quote(disk_file.string()) + " /dev/sda";
    if (read_only) {
        text += " && mount -o remount,bind,ro /dev/sda";
    }
    return text;
}

std::string sda_block_node(dev_t device_number) {
    return "mknod /dev/sda b " + std::to_string(major(device_number)) + " " +
           std::to_string(minor(device_number));
}

loop_device::loop_device(const std::filesystem::path& backing_file, bool partition_scan) {
    std::vector<std::string> command{"losetup", "--find", "--show"};
    if (partition_scan) {
        command.push_back("--partscan");
    }
    command.push_back(backing_file.string());
    const auto r = run_process(command);
    // losetup prints the device it chose; only the first line is kept.
    if (r.status != 0 || r.out.empty()) {
        throw std::runtime_error("losetup failed: " + r.err);
    }
    path_ = r.out.substr(0, r.out.find('\n'));
}

loop_device::~loop_device() {
    // A failed detach would leave the device attached after the tests; say so loudly.
    const auto r = run_process({"losetup", "--detach", path_});
    if (r.status != 0) {
        std::fprintf(stderr, "warning: could not detach %s: %s\n", path_.c_str(), r.err.c_str());
    }
}

std::string loop_device::add_partition(unsigned n, std::uint64_t first, std::uint64_t count) const {
    const auto r = run_process(
        {"addpart", path_, std::to_string(n), std::to_string(first), std::to_string(count)});
    if (r.status != 0) {
        throw std::runtime_error("addpart failed: " + r.err);
    }
    const std::string node = path_ + "p" + std::to_string(n);
    // devtmpfs makes the node as the kernel announces the partition.
    for (int tries = 0; tries < 100 && !std::filesystem::exists(node); ++tries) {
        ::usleep(10000);
    }
    return node;
}

dev_t loop_device::number() const {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + path_);
    }
    // st_rdev is the device's major and minor number, the form sda_block_node takes.
    return status.st_rdev;
}

} // namespace kestrovane::test
