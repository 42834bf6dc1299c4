// SPDX-License-Identifier: GPL-2.0-or-later
// The check of a boot chain against an image, block by block as kestrovane-install lays it
// down, reading the image only as far as the chain needs.
#pragma once

#include "disk/device.hpp"

#include <string>

namespace kestrovane {

struct verify_outcome {
    enum class verdict {
        holds,       // the chain holds the image, as an install stores it
        differs,     // the first difference is named
        cannot_tell, // the image could not be read, or changed size, or a block is unreadable
    };
    verdict what;
    std::string message; // one line: the verdict, or why there is none
};

verify_outcome verify_chain(const char* image_path, const char* device_path, const device& dev);

} // namespace kestrovane
