// Block access on the device with pread/pwrite at 64-bit offsets, every call checked.
#include "disk/device.hpp"

#include <cerrno>
#include <fcntl.h>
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

} // namespace

std::optional<device> open_device(const char* path, device_access access) {
    const int mode = access == device_access::read_only ? O_RDONLY : O_RDWR;
    unique_fd fd{::open(path, mode | O_CLOEXEC)};
    if (fd.get() < 0) {
        return std::nullopt;
    }
    // Seeking to the end gives the length of block devices as well as of plain files.
    const off_t length = ::lseek(fd.get(), 0, SEEK_END);
    if (length < 0) {
        return std::nullopt;
    }
    return device{std::move(fd), static_cast<std::uint64_t>(length) / BLOCK_SIZE};
}

read_status read_block(const device& dev, block_number n, disk_block& buffer) {
    ssize_t got = -1;
    if (n < dev.block_count) {
        do {
            got = ::pread(dev.fd.get(), buffer.data(), buffer.size(), block_offset(n));
        } while (got < 0 && errno == EINTR);
    }
    if (got != static_cast<ssize_t>(buffer.size())) {
        buffer.fill(0);
        return read_status::unreadable;
    }
    return block_sum(buffer) == 0 ? read_status::valid : read_status::bad_checksum;
}

bool write_block(const device& dev, block_number n, const disk_block& buffer) {
    if (n >= dev.block_count) {
        return false;
    }
    ssize_t put = -1;
    do {
        put = ::pwrite(dev.fd.get(), buffer.data(), buffer.size(), block_offset(n));
    } while (put < 0 && errno == EINTR);
    return put == static_cast<ssize_t>(buffer.size());
}

bool sync_and_close(device& dev) {
    const bool synced = ::fsync(dev.fd.get()) == 0;
    const bool closed = dev.fd.close();
    return synced && closed;
}

} // namespace kestrovane
