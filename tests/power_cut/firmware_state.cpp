// SPDX-License-Identifier: GPL-2.0-or-later
// kestrovane-firmware-state DISK OLD NEW: reads a disk image as boot firmware reads it and
// prints which image its chain holds: old, new, none (no complete chain) or other. OLD is
// "-" when the disk held no chain before. scripts/power-cut judges each cut disk with it.
#include "support/crash_states.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// The chain holds the image's bytes, then at most the zeros that fill its last longword.
bool holds(const std::vector<std::uint8_t>& chain, const std::vector<std::uint8_t>& image) {
    if (chain.size() < image.size() || chain.size() - image.size() >= 4 ||
        !std::equal(image.begin(), image.end(), chain.begin())) {
        return false;
    }
    return std::all_of(chain.begin() + static_cast<std::ptrdiff_t>(image.size()), chain.end(),
                       [](std::uint8_t byte) { return byte == 0; });
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: kestrovane-firmware-state DISK OLD|- NEW\n";
        return 2;
    }
    const auto disk = read_file(argv[1]);
    const auto old_image = std::string(argv[2]) == "-" ? std::nullopt : read_file(argv[2]);
    const auto new_image = read_file(argv[3]);
    if (!disk || !new_image || (std::string(argv[2]) != "-" && !old_image)) {
        std::cerr << "kestrovane-firmware-state: cannot read the disk or an image\n";
        return 2;
    }
    const auto chain = kestrovane::test::firmware_chain(*disk);
    if (!chain) {
        std::cout << "none\n";
    } else if (holds(*chain, *new_image)) {
        std::cout << "new\n";
    } else if (old_image && holds(*chain, *old_image)) {
        std::cout << "old\n";
    } else {
        std::cout << "other\n";
    }
    return 0;
}
