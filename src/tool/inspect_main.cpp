// kestrovane-inspect: shows a disk's RDB area and boot chain, or checks the chain against an
// image; never writes to the disk.
#include "tool/inspect.hpp"

#include <cstddef>
#include <iostream>
#include <span>

int main(int argc, char** argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    const int status = kestrovane::run_inspect(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
