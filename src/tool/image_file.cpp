// Reading an image file whole, retrying interrupted reads and refusing short ones.
#include "tool/image_file.hpp"

#include <cerrno>
#include <limits>
#include <new>
#include <unistd.h>

namespace kestrovane {

std::optional<image_bytes> read_image(int fd, std::uint64_t size) {
    if (size > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    image_bytes image;
    image.size = static_cast<std::size_t>(size);
    // Left unfilled: every byte is read into it below, or the image is refused. Filling
    // first would touch a large image's memory twice.
    image.data.reset(new (std::nothrow) std::uint8_t[image.size == 0 ? 1 : image.size]);
    if (!image.data) {
        return std::nullopt;
    }
    std::size_t have = 0;
    while (have < image.size) {
        const ssize_t got = ::read(fd, image.data.get() + have, image.size - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return std::nullopt;
        }
        have += static_cast<std::size_t>(got);
    }
    return image;
}

} // namespace kestrovane
