// Block access on the device with pread/pwrite at 64-bit offsets, every call checked.
#include "disk/device.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

static_assert(sizeof(off_t) == 8, "block offsets need a 64-bit off_t (_FILE_OFFSET_BITS=64)");

namespace kestrovane {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

unique_fd::~unique_fd() {
    close();
}

int unique_fd::release() {
    return std::exchange(fd_, -1);
}

bool unique_fd::close() {
    if (fd_ < 0) {
        return true;
    }
    // Linux frees the descriptor even when close() reports an error, so never retry it.
    return ::close(release()) == 0;
}

namespace {

off_t block_offset(block_number n) {
    return static_cast<off_t>(n) * off_t{BLOCK_SIZE};
}

// A block device set read-only (a write-protected disk, `losetup --read-only`) still opens
// for writing, and only its first write fails; asking first refuses it before anything
// starts.
bool is_read_only_block_device(int fd) {
    // BLKROGET, spelled out: the headers that name it also define a BLOCK_SIZE of 1024.
    constexpr unsigned long get_read_only = _IO(0x12, 94);
    struct stat status {};
    int read_only = 0;
    return ::fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) &&
           ::ioctl(fd, get_read_only, &read_only) == 0 && read_only != 0;
}

} // namespace

std::optional<device> open_device(const char* path, device_access access) {
    const int mode = access == device_access::read_only ? O_RDONLY : O_RDWR;
    unique_fd fd{::open(path, mode | O_CLOEXEC)};
    if (fd.get() < 0) {
        return std::nullopt;
    }
    if (access == device_access::read_write && is_read_only_block_device(fd.get())) {
        errno = EROFS;
        return std::nullopt;
    }
    // Seeking to the end gives the length of block devices as well as of plain files.
    const off_t length = ::lseek(fd.get(), 0, SEEK_END);
    if (length < 0) {
        return std::nullopt;
    }
    return device{std::move(fd), static_cast<std::uint64_t>(length) / BLOCK_SIZE};
}

namespace {

// A jump in the reads starts with one page; reads that run on double it up to 1 MiB.
constexpr std::size_t MIN_READAHEAD_BLOCKS = 8;
constexpr std::size_t MAX_READAHEAD_BLOCKS = 2048;
// Gathered writes go out at the latest in runs of 1 MiB.
constexpr std::size_t MAX_PENDING_BLOCKS = 2048;

std::uint64_t window_end(const block_cache& cache) {
    return cache.window_first + cache.window.size() / BLOCK_SIZE;
}

std::uint64_t pending_end(const block_cache& cache) {
    return cache.pending_first + cache.pending.size() / BLOCK_SIZE;
}

bool holds(block_number first, std::uint64_t end, block_number n) {
    return n >= first && n < end;
}

std::size_t block_at(block_number first, block_number n) {
    return static_cast<std::size_t>(n - first) * BLOCK_SIZE;
}

read_status status_of(const disk_block& buffer) {
    return block_sum(buffer) == 0 ? read_status::valid : read_status::bad_checksum;
}

// Reads ahead from block n into the window, which keeps the whole blocks that came back;
// false when not even block n did. The window's memory is reused from read to read.
bool fill_window(const device& dev, block_number n) {
    block_cache& cache = dev.cache;
    const bool runs_on = !cache.window.empty() && n == window_end(cache);
    cache.readahead_blocks =
        runs_on ? std::min(cache.readahead_blocks * 2, MAX_READAHEAD_BLOCKS) : MIN_READAHEAD_BLOCKS;
    const std::uint64_t blocks =
        std::min<std::uint64_t>(cache.readahead_blocks, dev.block_count - n);
    cache.window.resize(static_cast<std::size_t>(blocks) * BLOCK_SIZE);
    cache.window_first = n;
    ssize_t got = -1;
    do {
        got = ::pread(dev.fd.get(), cache.window.data(), cache.window.size(), block_offset(n));
    } while (got < 0 && errno == EINTR);
    const std::size_t whole = got < 0 ? 0 : static_cast<std::size_t>(got) / BLOCK_SIZE;
    cache.window.resize(whole * BLOCK_SIZE);
    // Gathered writes have not reached the device yet: lay them over what was read, or the
    // window would bring the old blocks back once they have gone out.
    const std::uint64_t first = std::max<std::uint64_t>(n, cache.pending_first);
    const std::uint64_t end = std::min(window_end(cache), pending_end(cache));
    for (std::uint64_t block = first; block < end; ++block) {
        const auto number = static_cast<block_number>(block);
        std::copy_n(cache.pending.data() + block_at(cache.pending_first, number), BLOCK_SIZE,
                    cache.window.data() + block_at(n, number));
    }
    return whole > 0;
}

} // namespace

read_status read_block(const device& dev, block_number n, disk_block& buffer) {
    const block_cache& cache = dev.cache;
    if (n >= dev.block_count) {
        buffer.fill(0);
        return read_status::unreadable;
    }
    if (holds(cache.pending_first, pending_end(cache), n)) {
        std::copy_n(cache.pending.data() + block_at(cache.pending_first, n), BLOCK_SIZE,
                    buffer.data());
        return status_of(buffer);
    }
    if (holds(cache.window_first, window_end(cache), n) || fill_window(dev, n)) {
        std::copy_n(cache.window.data() + block_at(cache.window_first, n), BLOCK_SIZE,
                    buffer.data());
        return status_of(buffer);
    }
    // The read ahead stopped short of block n: read it alone, so that only a block that
    // really cannot be read counts as unreadable.
    ssize_t got = -1;
    do {
        got = ::pread(dev.fd.get(), buffer.data(), buffer.size(), block_offset(n));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(buffer.size())) {
        buffer.fill(0);
        return read_status::unreadable;
    }
    return status_of(buffer);
}

bool write_block(const device& dev, block_number n, const disk_block& buffer) {
    block_cache& cache = dev.cache;
    if (cache.failed_write) {
        return false;
    }
    if (n >= dev.block_count) {
        cache.failed_write = n;
        return false;
    }
    const bool runs_on = !cache.pending.empty() && n == pending_end(cache) &&
                         cache.pending.size() < MAX_PENDING_BLOCKS * BLOCK_SIZE;
    if (!runs_on) {
        if (!flush_writes(dev)) {
            return false;
        }
        cache.pending_first = n;
    }
    cache.pending.insert(cache.pending.end(), buffer.begin(), buffer.end());
    // Keep what was read ahead the same as what the device will hold.
    if (holds(cache.window_first, window_end(cache), n)) {
        std::copy_n(buffer.data(), BLOCK_SIZE,
                    cache.window.data() + block_at(cache.window_first, n));
    }
    return true;
}

bool flush_writes(const device& dev) {
    block_cache& cache = dev.cache;
    std::size_t done = 0;
    while (done < cache.pending.size()) {
        const ssize_t put =
            ::pwrite(dev.fd.get(), cache.pending.data() + done, cache.pending.size() - done,
                     block_offset(cache.pending_first) + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            cache.failed_write = static_cast<block_number>(cache.pending_first + done / BLOCK_SIZE);
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    cache.pending.clear();
    if (cache.failed_write) {
        // What was read ahead may now hold blocks the device never got.
        cache.window.clear();
        return false;
    }
    return true;
}

std::optional<block_number> failed_write(const device& dev) {
    return dev.cache.failed_write;
}

bool sync_and_close(device& dev) {
    const bool flushed = flush_writes(dev);
    const bool synced = ::fsync(dev.fd.get()) == 0;
    const bool closed = dev.fd.close();
    return flushed && synced && closed;
}

} // namespace kestrovane
