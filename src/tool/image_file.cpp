// SPDX-License-Identifier: GPL-2.0-or-later
// Reading an image file whole, retrying interrupted reads and refusing short or long ones.
#include "tool/image_file.hpp"

#include <cerrno>
#include <limits>
#include <new>
#include <unistd.h>

namespace kestrovane {

namespace {

ssize_t read_retrying(int fd, std::uint8_t* into, std::size_t bytes) {
    ssize_t got = -1;
    do {
        got = ::read(fd, into, bytes);
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace

std::optional<image_bytes> read_image(int fd, std::uint64_t size) {
    if (size > std::numeric_limits<std::size_t>::max()) {
        throw std::bad_alloc();
    }
    image_bytes image;
    image.size = static_cast<std::size_t>(size);
    // Left unfilled: every byte is read into it below, or the image is refused. Filling
    // first would touch a large image's memory twice.
    image.data = std::make_unique_for_overwrite<std::uint8_t[]>(image.size == 0 ? 1 : image.size);
    std::size_t have = 0;
    while (have < image.size) {
        const ssize_t got = read_retrying(fd, image.data.get() + have, image.size - have);
        if (got <= 0) {
            return std::nullopt;
        }
        have += static_cast<std::size_t>(got);
    }
    std::uint8_t past_end = 0;
    if (read_retrying(fd, &past_end, 1) != 0) {
        return std::nullopt;
    }
    return image;
}

} // namespace kestrovane
