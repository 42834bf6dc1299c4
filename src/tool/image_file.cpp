// Reading an image file whole, retrying interrupted reads and refusing short ones.
#include "tool/image_file.hpp"

#include <cerrno>
#include <limits>
#include <new>
#include <unistd.h>

namespace kestrovane {

std::optional<std::vector<std::uint8_t>> read_image(int fd, std::uint64_t size) {
    if (size > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> image;
    try {
        image.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::size_t have = 0;
    while (have < image.size()) {
        const ssize_t got = ::read(fd, image.data() + have, image.size() - have);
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
