// SPDX-License-Identifier: GPL-2.0-or-later
// --save: the image a boot chain holds, as boot firmware loads it, kept in a new file.
#pragma once

#include "disk/device.hpp"

#include <string>

namespace kestrovane {

struct save_outcome {
    enum class verdict {
        saved,       // FILE holds the image
        refused,     // no RDSK block, no chain, a chain that is not whole or that holds no
                     // whole longword: no file
        cannot_save, // FILE could not be made or written, or a block could not be read
    };
    verdict what;
    std::string message; // one line: what was saved, or why nothing was
};

// Walks the chain as an install's erase walks it and, only when it is whole (it ends with
// END_OF_CHAIN), writes each block's image longwords in chain order to `file_path`, a name
// that must not exist yet. The file gets that name only once it is whole and flushed: a save
// that fails or is ended at any instant leaves no file of that name.
save_outcome save_chain(const device& dev, const char* device_path, const char* file_path);

} // namespace kestrovane
