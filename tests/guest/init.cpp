// SPDX-License-Identifier: GPL-2.0-or-later
// The guest's /init: a static PowerPC program that the PowerPC kernel starts from the
// initramfs that scripts/guest-run packs. It runs the steps of /kestrovane/job against the
// kernel's /dev/sda, writes what each step printed and returned, the partitions the kernel
// lists and, when asked, the disk's bytes into the result disk (/dev/sdb), then restarts
// the machine, which qemu's -no-reboot turns into its exit.
//
// The results go to a disk rather than the console because the console is a terminal: it
// turns LF into CR LF and kernel messages land between the lines.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* JOB_PATH = "/kestrovane/job";
constexpr const char* DISK = "/dev/sda";
// A node of the disk itself, made at boot: a step may bind another device over /dev/sda
// (kestrovane-guest-blocks bind), and the partitions, the read-only flag and the snapshots
// are still the disk's.
constexpr const char* DISK_ITSELF = "/kestrovane/disk";
constexpr const char* RESULT_DISK = "/dev/sdb";
constexpr std::string_view JOB_MAGIC = "kestrovane-guest-job 1";
constexpr std::string_view RESULT_DISK_LABEL = "kestrovane-guest-result-disk\n";
constexpr std::string_view RESULT_MAGIC = "kestrovane-guest-result 1\n";
// The header is text at the start of the result disk; the records follow it.
constexpr std::uint64_t HEADER_BYTES = 64 * 1024;
constexpr std::uint64_t RECORD_ALIGN = 512;

void say(const std::string& text) {
    const std::string line = "kestrovane-guest: " + text + "\n";
    // The console may be gone; nothing else could be told then.
    [[maybe_unused]] const auto ignored = ::write(2, line.data(), line.size());
}

std::string errno_text() {
    return std::strerror(errno);
}

bool read_file(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// One invocation of a tool, as the job describes it.
struct step {
    std::string tool;              // path of the binary in the guest
    std::vector<std::string> argv; // argv[0] first
    bool read_only = false;        // BLKROSET on /dev/sda before the tool runs
    enum { to_file, closed, to_pipe, to_console, to_path } stdout_mode = to_file;
    std::uint64_t reader_bytes = 0; // with to_pipe: the reader leaves after this many bytes
    std::string stdout_path;        // with to_path: opened read-write, as 1<>PATH opens it
    std::string stderr_path;        // when set, stderr opened read-write there, as 2<>PATH
    bool snapshot = false;          // keep the disk's bytes after the step
};

struct job {
    std::string cwd = "/";
    std::string max_sectors_kb; // when set, sda's largest request, for slower, smaller writes
    std::vector<step> steps;
};

// The job file: NUL-terminated words, the magic first, then `cwd DIR`, optionally
// `max-sectors-kb N`, and one group per step:
// `step TOOL read-only 0|1 stdout file|closed|pipe:N|console|on:PATH [stderr on:PATH] snapshot
// 0|1 argc N ARG0 ... end`.
bool parse_job(const std::string& text, job& result, std::string& error) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        if (end == std::string::npos) {
            error = "the job does not end with a NUL";
            return false;
        }
        words.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::size_t i = 0;
    const auto next = [&](std::string& word) {
        if (i >= words.size()) {
            return false;
        }
        word = words[i++];
        return true;
    };
    const auto number = [](const std::string& word, std::uint64_t& value) {
        if (word.empty() || word.size() > 18 ||
            !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        value = std::stoull(word);
        return true;
    };
    std::string word;
    if (!next(word) || word != JOB_MAGIC) {
        error = "the job does not start with its magic";
        return false;
    }
    while (next(word)) {
        if (word == "cwd") {
            if (!next(result.cwd)) {
                error = "cwd without a folder";
                return false;
            }
            continue;
        }
        if (word == "max-sectors-kb") {
            std::uint64_t kb = 0;
            if (!next(result.max_sectors_kb) || !number(result.max_sectors_kb, kb)) {
                error = "max-sectors-kb without a number";
                return false;
            }
            continue;
        }
        if (word != "step") {
            error = "unexpected word in the job: " + word;
            return false;
        }
        step s;
        std::string key, value;
        std::uint64_t argc = 0;
        if (!next(s.tool) || !next(key) || key != "read-only" || !next(value) ||
            (value != "0" && value != "1")) {
            error = "a step without its tool or read-only flag";
            return false;
        }
        s.read_only = value == "1";
        if (!next(key) || key != "stdout" || !next(value)) {
            error = "a step without its stdout mode";
            return false;
        }
        if (value == "file") {
            s.stdout_mode = step::to_file;
        } else if (value == "closed") {
            s.stdout_mode = step::closed;
        } else if (value.starts_with("pipe:") && number(value.substr(5), s.reader_bytes)) {
            s.stdout_mode = step::to_pipe;
        } else if (value == "console") {
            s.stdout_mode = step::to_console;
        } else if (value.starts_with("on:") && value.size() > 3) {
            s.stdout_mode = step::to_path;
            s.stdout_path = value.substr(3);
        } else {
            error = "unknown stdout mode " + value;
            return false;
        }
        if (!next(key)) {
            error = "a step without its snapshot flag";
            return false;
        }
        if (key == "stderr") {
            if (!next(value) || !value.starts_with("on:") || value.size() <= 3 || !next(key)) {
                error = "a step with a stderr mode other than on:PATH";
                return false;
            }
            s.stderr_path = value.substr(3);
        }
        if (key != "snapshot" || !next(value) || (value != "0" && value != "1")) {
            error = "a step without its snapshot flag";
            return false;
        }
        s.snapshot = value == "1";
        if (!next(key) || key != "argc" || !next(value) || !number(value, argc) || argc == 0) {
            error = "a step without its arguments";
            return false;
        }
        for (std::uint64_t a = 0; a < argc; ++a) {
            if (!next(value)) {
                error = "a step with fewer arguments than it says";
                return false;
            }
            s.argv.push_back(value);
        }
        if (!next(key) || key != "end") {
            error = "a step that does not end with end";
            return false;
        }
        result.steps.push_back(std::move(s));
    }
    return true;
}

// The partitions of sda as the kernel lists them in sysfs, in partition order:
// "sdaN start S size Z" in 512-byte sectors, one a line.
std::string partitions_of_sda() {
    struct entry {
        unsigned long number;
        std::string line;
    };
    std::vector<entry> entries;
    DIR* dir = ::opendir("/sys/block/sda");
    if (dir == nullptr) {
        return "error: cannot list /sys/block/sda: " + errno_text() + "\n";
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (!name.starts_with("sda") || name.size() == 3) {
            continue;
        }
        const std::string base = "/sys/block/sda/" + name + "/";
        std::string partition, start, size;
        if (!read_file(base + "partition", partition) || !read_file(base + "start", start) ||
            !read_file(base + "size", size)) {
            entries.push_back({~0ul, "error: cannot read " + base + "\n"});
            continue;
        }
        const auto trimmed = [](std::string s) {
            while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
                s.pop_back();
            }
            return s;
        };
        entries.push_back({std::stoul(partition),
                           name + " start " + trimmed(start) + " size " + trimmed(size) + "\n"});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return a.number < b.number; });
    std::string text;
    for (const auto& e : entries) {
        text += e.line;
    }
    return text;
}

// Asks the kernel to read sda's partition table again, as a partition editor does.
std::string reread_partitions() {
    const int fd = ::open(DISK_ITSELF, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "error: cannot open /dev/sda for BLKRRPART: " + errno_text() + "\n";
    }
    std::string error;
    if (::ioctl(fd, BLKRRPART) != 0) {
        error = "error: BLKRRPART failed: " + errno_text() + "\n";
    }
    ::close(fd);
    return error + partitions_of_sda();
}

bool write_file(const char* path, const std::string& text, std::string& error) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        error = std::string("cannot write ") + path + ": " + errno_text();
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    ::close(fd);
    return true;
}

bool set_read_only(bool read_only, std::string& error) {
    const int fd = ::open(DISK_ITSELF, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open /dev/sda for BLKROSET: " + errno_text();
        return false;
    }
    int flag = read_only ? 1 : 0;
    const bool ok = ::ioctl(fd, BLKROSET, &flag) == 0;
    if (!ok) {
        error = "BLKROSET failed: " + errno_text();
    }
    ::close(fd);
    return ok;
}

// The result disk, written record by record; the header that names the records follows them,
// after each step marked incomplete, so a guest stopped half-way leaves only finished steps.
class result_disk {
public:
    bool open(std::string& error) {
        fd_ = ::open(RESULT_DISK, O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            error = std::string("cannot open ") + RESULT_DISK + ": " + errno_text();
            return false;
        }
        char label[RESULT_DISK_LABEL.size()];
        if (::pread(fd_, label, sizeof label, 0) != static_cast<ssize_t>(sizeof label) ||
            std::string_view(label, sizeof label) != RESULT_DISK_LABEL) {
            error = std::string(RESULT_DISK) + " is not the result disk";
            return false;
        }
        if (::ioctl(fd_, BLKGETSIZE64, &size_) != 0) {
            error = std::string("cannot size ") + RESULT_DISK + ": " + errno_text();
            return false;
        }
        return true;
    }

    // Appends a record and names it in the header as `name OFFSET LENGTH`.
    bool add(const std::string& name, const std::string& bytes) {
        const std::uint64_t at = next_;
        if (!reserve(bytes.size()) || !put(at, bytes.data(), bytes.size())) {
            return false;
        }
        header_ += " " + name + " " + std::to_string(at) + " " + std::to_string(bytes.size());
        return true;
    }

    // Copies the whole of /dev/sda as a record.
    bool add_disk(const std::string& name) {
        const int disk = ::open(DISK_ITSELF, O_RDONLY | O_CLOEXEC);
        std::uint64_t size = 0;
        // What a device stacked on the disk wrote went past the disk's own page cache, which
        // may still hold what was read before: dropped, so that the snapshot reads the disk.
        if (disk < 0 || ::ioctl(disk, BLKFLSBUF, 0) != 0 ||
            ::ioctl(disk, BLKGETSIZE64, &size) != 0) {
            fail("cannot open and size /dev/sda for its snapshot: " + errno_text());
            if (disk >= 0) {
                ::close(disk);
            }
            return false;
        }
        const std::uint64_t at = next_;
        if (!reserve(size)) {
            ::close(disk);
            return false;
        }
        std::vector<char> buffer(1 << 20);
        for (std::uint64_t done = 0; done < size;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
            const ssize_t n = ::pread(disk, buffer.data(), want, static_cast<off_t>(done));
            if (n <= 0) {
                fail("cannot read /dev/sda for its snapshot: " + errno_text());
                ::close(disk);
                return false;
            }
            if (!put(at + done, buffer.data(), static_cast<std::size_t>(n))) {
                ::close(disk);
                return false;
            }
            done += static_cast<std::uint64_t>(n);
        }
        ::close(disk);
        header_ += " " + name + " " + std::to_string(at) + " " + std::to_string(size);
        return true;
    }

    void line(const std::string& text) { header_ += (header_.empty() ? "" : "\n") + text; }

    // Writes the header (complete only at the end) and makes it all reach the disk.
    bool finish(bool complete) {
        std::string text(RESULT_MAGIC);
        if (!header_.empty()) {
            text += header_ + "\n";
        }
        if (!error_.empty()) {
            std::string message = error_;
            std::replace(message.begin(), message.end(), '\n', ' ');
            text += "error " + message + "\n";
        }
        text += complete && error_.empty() ? "complete\n" : "incomplete\n";
        if (text.size() > HEADER_BYTES) {
            text = std::string(RESULT_MAGIC) + "error the result header is too long\nincomplete\n";
        }
        text.resize(HEADER_BYTES, '\0');
        return put(0, text.data(), text.size()) && ::fsync(fd_) == 0;
    }

    void fail(const std::string& message) {
        if (error_.empty()) {
            error_ = message;
        }
        say(message);
    }

    bool failed() const { return !error_.empty(); }

private:
    bool reserve(std::uint64_t bytes) {
        const std::uint64_t end = next_ + bytes;
        if (end > size_) {
            fail("the result disk is too small");
            return false;
        }
        next_ = (end + RECORD_ALIGN - 1) / RECORD_ALIGN * RECORD_ALIGN;
        return true;
    }

    bool put(std::uint64_t at, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                fail("cannot write the result disk: " + errno_text());
                return false;
            }
            data += n;
            at += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t next_ = HEADER_BYTES;
    std::string header_;
    std::string error_;
};

struct outcome {
    std::string status; // "exit N" or "signal N"
    std::string out;
    std::string err;
};

// Runs one step's tool with stdin on /dev/null and stdout and stderr as the step says.
bool run_step(const job& j, const step& s, std::size_t index, outcome& result, std::string& error) {
    const std::string out_path = "/kestrovane/stdout." + std::to_string(index);
    const std::string err_path = "/kestrovane/stderr." + std::to_string(index);
    int pipe_fds[2] = {-1, -1};
    if (s.stdout_mode == step::to_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = "pipe failed: " + errno_text();
        return false;
    }
    std::vector<char*> argv;
    for (const auto& word : s.argv) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    char* const envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = "fork failed: " + errno_text();
        return false;
    }
    if (pid == 0) {
        // The tool starts as it would from a shell: default signal actions, nothing blocked.
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        const int err = s.stderr_path.empty()
                            ? ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                            : ::open(s.stderr_path.c_str(), O_RDWR | O_NOCTTY);
        if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(j.cwd.c_str()) != 0) {
            ::_exit(121);
        }
        if (s.stdout_mode == step::to_file) {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || ::dup2(out, 1) < 0) {
                ::_exit(121);
            }
        } else if (s.stdout_mode == step::to_pipe) {
            if (::dup2(pipe_fds[1], 1) < 0) {
                ::_exit(121);
            }
        } else if (s.stdout_mode == step::to_console) {
            const int out = ::open("/dev/console", O_WRONLY | O_NOCTTY);
            if (out < 0 || ::dup2(out, 1) < 0) {
                ::_exit(121);
            }
        } else if (s.stdout_mode == step::to_path) {
            const int out = ::open(s.stdout_path.c_str(), O_RDWR | O_NOCTTY);
            if (out < 0 || ::dup2(out, 1) < 0) {
                ::_exit(121);
            }
        } else {
            ::close(1);
        }
        for (int fd = 3; fd < 64; ++fd) {
            ::close(fd);
        }
        ::execve(s.tool.c_str(), argv.data(), envp);
        ::_exit(122);
    }
    if (s.stdout_mode == step::to_pipe) {
        ::close(pipe_fds[1]);
        char buffer[4096];
        while (result.out.size() < s.reader_bytes) {
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(sizeof buffer, s.reader_bytes - result.out.size()));
            const ssize_t n = ::read(pipe_fds[0], buffer, want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            result.out.append(buffer, static_cast<std::size_t>(n));
        }
        // The reader leaves: the tool's next write finds no reader.
        ::close(pipe_fds[0]);
    }
    int wait_status = 0;
    while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            error = "waitpid failed: " + errno_text();
            return false;
        }
    }
    result.status = WIFEXITED(wait_status) ? "exit " + std::to_string(WEXITSTATUS(wait_status))
                                           : "signal " + std::to_string(WTERMSIG(wait_status));
    if (s.stdout_mode == step::to_file && !read_file(out_path, result.out)) {
        error = "cannot read back the tool's stdout";
        return false;
    }
    if (!s.stderr_path.empty()) {
        result.err.clear();
    } else if (!read_file(err_path, result.err)) {
        error = "cannot read back the tool's stderr";
        return false;
    }
    return true;
}

bool mount_filesystems(std::string& error) {
    struct fs {
        const char* type;
        const char* where;
    };
    for (const fs& f : {fs{"devtmpfs", "/dev"}, fs{"proc", "/proc"}, fs{"sysfs", "/sys"}}) {
        ::mkdir(f.where, 0755);
        if (::mount(f.type, f.where, f.type, 0, nullptr) != 0 && errno != EBUSY) {
            error = std::string("cannot mount ") + f.type + " on " + f.where + ": " + errno_text();
            return false;
        }
    }
    return true;
}

// The kernel opens the console for init only when /dev/console is in the initramfs; here it
// appears with devtmpfs, so init opens it itself.
void open_console() {
    const int fd = ::open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    for (int target = 0; target <= 2; ++target) {
        if (::fcntl(target, F_GETFD) < 0) {
            ::dup2(fd, target);
        }
    }
    if (fd > 2) {
        ::close(fd);
    }
}

// libata probes its ports before init starts, but the disks' nodes may still be on their way.
bool wait_for(const char* path) {
    for (int tries = 0; tries < 100; ++tries) {
        struct stat status {};
        if (::stat(path, &status) == 0 && S_ISBLK(status.st_mode)) {
            return true;
        }
        ::usleep(100 * 1000);
    }
    return false;
}

[[noreturn]] void restart() {
    ::sync();
    ::reboot(RB_AUTOBOOT);
    // Only reached when the restart failed; init must not return, so wait to be stopped.
    say("the restart failed: " + errno_text());
    for (;;) {
        ::pause();
    }
}

void run() {
    std::string error;
    if (!mount_filesystems(error)) {
        open_console();
        say(error);
        return;
    }
    open_console();
    say("started");
    if (!wait_for(DISK) || !wait_for(RESULT_DISK)) {
        say("the kernel did not show /dev/sda and /dev/sdb");
        return;
    }
    {
        struct stat disk {};
        if (::stat(DISK, &disk) != 0 || ::mknod(DISK_ITSELF, S_IFBLK | 0600, disk.st_rdev) != 0) {
            say(std::string("cannot make ") + DISK_ITSELF + ": " + errno_text());
            return;
        }
    }
    result_disk results;
    if (!results.open(error)) {
        say(error);
        return;
    }
    std::string job_text;
    job j;
    if (!read_file(JOB_PATH, job_text) || !parse_job(job_text, j, error)) {
        results.fail(error.empty() ? std::string("cannot read ") + JOB_PATH : error);
        results.finish(false);
        return;
    }
    // The disk with the label is the result disk; the tool must never run against it.
    {
        const int fd = ::open(DISK, O_RDONLY | O_CLOEXEC);
        char label[RESULT_DISK_LABEL.size()] = {};
        if (fd < 0 || (::pread(fd, label, sizeof label, 0) == static_cast<ssize_t>(sizeof label) &&
                       std::string_view(label, sizeof label) == RESULT_DISK_LABEL)) {
            results.fail("/dev/sda is missing or is the result disk");
            results.finish(false);
            return;
        }
        ::close(fd);
    }
    if (!j.max_sectors_kb.empty() &&
        !write_file("/sys/block/sda/queue/max_sectors_kb", j.max_sectors_kb + "\n", error)) {
        results.fail(error);
        results.finish(false);
        return;
    }
    results.line("boot");
    results.add("partitions", partitions_of_sda());
    for (std::size_t i = 0; i < j.steps.size() && !results.failed(); ++i) {
        const step& s = j.steps[i];
        say("step " + std::to_string(i + 1) + ": " + s.tool);
        if (!set_read_only(s.read_only, error)) {
            results.fail(error);
            break;
        }
        outcome o;
        if (!run_step(j, s, i, o, error)) {
            results.fail(error);
            break;
        }
        results.line("step " + std::to_string(i + 1) + " status " + o.status);
        if (results.add("stdout", o.out) && results.add("stderr", o.err) &&
            results.add("partitions", reread_partitions()) && s.snapshot) {
            results.add_disk("disk");
        }
        // What the steps so far did stays readable when the machine is cut off later.
        if (!results.finish(false)) {
            break;
        }
        say("step " + std::to_string(i + 1) + " ended with " + o.status);
    }
    if (!results.finish(true)) {
        say("cannot write the results");
        return;
    }
    say(results.failed() ? "stopped on an error" : "done");
}

} // namespace

int main() {
    run();
    restart();
}
