// SPDX-License-Identifier: GPL-2.0-or-later
// The inspector's messages as the one line each they were before they were fitted to 80
// columns, for tests that compare their words with a path of the scratch directory in them.
#pragma once

#include <string>

namespace kestrovane::test {

// `text` with each line that goes on a message (two spaces, then a word) joined to the line
// before it by a single space, as it was before it was broken.
inline std::string unwrapped(const std::string& text) {
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && text.compare(i + 1, 2, "  ") == 0 && i + 3 < text.size() &&
            text[i + 3] != ' ' && text[i + 3] != '\n') {
            joined += ' ';
            i += 2;
        } else {
            joined += text[i];
        }
    }
    return joined;
}

} // namespace kestrovane::test
