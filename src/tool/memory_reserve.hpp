// SPDX-License-Identifier: GPL-2.0-or-later
// A little memory held back for the moment the rest runs out, so that a run can still say so.
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

namespace kestrovane {

// Throwing std::bad_alloc takes memory as well. Under a tight address-space limit the C++
// runtime may have failed to set up its emergency pool at start, and a throw into an
// exhausted heap then ends the process in std::terminate. A run therefore keeps a small
// reserve; the first allocation that fails gives it back before throwing, so that the
// exception, and the words that report it, have room.
class memory_reserve {
public:
    memory_reserve() : previous_(std::set_new_handler(give_back_and_throw)) {
        reserve_ = std::malloc(RESERVE_BYTES);
    }
    ~memory_reserve() {
        std::set_new_handler(previous_);
        std::free(std::exchange(reserve_, nullptr));
    }
    memory_reserve(const memory_reserve&) = delete;
    memory_reserve& operator=(const memory_reserve&) = delete;

    bool held() const { return reserve_ != nullptr; }

private:
    static constexpr std::size_t RESERVE_BYTES = 16 * 1024;

    static void give_back_and_throw() {
        std::free(std::exchange(reserve_, nullptr));
        throw std::bad_alloc();
    }

    static inline void* reserve_ = nullptr;
    std::new_handler previous_;
};

} // namespace kestrovane
