// SPDX-License-Identifier: GPL-2.0-or-later
// The check of a boot chain against an image, block by block as kestrovane-install lays it
// down, reading the image only as far as the chain needs.
#pragma once

#include "disk/device.hpp"
#include "prepare/refusal.hpp"

#include <optional>
#include <string>
#include <utility>

namespace kestrovane {

struct verify_outcome {
    enum class verdict {
        holds,       // the chain holds the image, as an install stores it
        differs,     // the first difference is named
        cannot_tell, // the image is refused or could not be read, or a block is unreadable
    };
    verdict what;
    std::string message; // one line: the verdict, or why there is none
    // An image that an install would refuse is refused before anything is compared, for the
    // installer's reason; the message is then empty.
    std::optional<refusal> refused;

    verify_outcome(verdict w, std::string line) : what(w), message(std::move(line)) {}
    explicit verify_outcome(const refusal& r) : what(verdict::cannot_tell), refused(r) {}
};

verify_outcome verify_chain(const char* image_path, const char* device_path, const device& dev);

} // namespace kestrovane
