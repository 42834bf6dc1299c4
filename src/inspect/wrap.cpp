// SPDX-License-Identifier: GPL-2.0-or-later
// Breaking the inspector's long lines at spaces to fit 80 columns.
#include "inspect/wrap.hpp"

#include <algorithm>

namespace kestrovane {

std::size_t columns_of(std::string_view text) {
    std::size_t columns = 0;
    for (const char c : text) {
        // UTF-8 continuation bytes (10xxxxxx) add no column.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++columns;
        }
    }
    return columns;
}

std::string wrapped(std::string_view line, std::size_t indent) {
    std::string text;
    std::size_t used = 0;       // columns on the line being built
    bool line_has_word = false; // whether it holds a word yet, past its indent
    while (!line.empty()) {
        // The next word with the spaces before it; the spaces are dropped at a break.
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        const std::size_t end = std::min(line.find(' ', start), line.size());
        const std::string_view spaces = line.substr(0, start);
        const std::string_view word = line.substr(start, end - start);
        line.remove_prefix(end);
        const std::size_t width = columns_of(word);
        if (line_has_word && used + spaces.size() + width > LINE_WIDTH) {
            text += '\n';
            text.append(indent, ' ');
            used = indent;
        } else {
            text += spaces;
            used += spaces.size();
        }
        text += word;
        used += width;
        line_has_word = true;
    }
    return text;
}

std::string wrapped_message(std::string_view line, std::size_t prefix) {
    constexpr std::size_t INDENT = 2;
    if (columns_of(line) <= LINE_WIDTH) {
        return std::string(line);
    }
    for (std::size_t colon = line.rfind(": "); colon != std::string_view::npos && colon >= prefix;
         colon = colon == 0 ? std::string_view::npos : line.rfind(": ", colon - 1)) {
        if (columns_of(line.substr(0, colon + 1)) <= LINE_WIDTH) {
            return std::string(line.substr(0, colon + 1)) + '\n' +
                   wrapped(std::string(INDENT, ' ') + std::string(line.substr(colon + 2)), INDENT);
        }
    }
    return wrapped(line, INDENT);
}

} // namespace kestrovane
