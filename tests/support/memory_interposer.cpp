// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into the real binary by the end-to-end tests: a heap that runs out. Before the
// program starts, every large allocation fails, so the C++ runtime goes without its emergency
// exception pool, as it does under a tight address-space limit; from the first allocation of
// KESTROVANE_FAIL_ALLOCATION_FROM=BYTES bytes on, every allocation fails, until 16 KiB have
// been freed again. A start at which no allocation was refused ends the process with status
// 99, so that a test never passes with the pool in place.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

// Before main, only the runtime's pool asks for this much.
constexpr std::size_t LARGE_AT_START = 4096;
// What must be freed before allocations succeed again: the installer's memory reserve.
constexpr std::size_t FREED_TO_RECOVER = 16 * 1024;

bool started = false;
bool refused_at_start = false;
std::size_t fail_from = 0; // 0: never
bool failing = false;
std::size_t freed_while_failing = 0;

// Whether an allocation of `size` bytes is refused.
bool refused(std::size_t size) {
    if (!started) {
        refused_at_start = refused_at_start || size >= LARGE_AT_START;
        return size >= LARGE_AT_START;
    }
    failing = failing || (fail_from != 0 && size == fail_from);
    return failing;
}

void say(const char* text) {
    const ssize_t put = ::write(STDERR_FILENO, text, std::strlen(text));
    static_cast<void>(put);
}

using main_function = int (*)(int, char**, char**);
using start_function = int (*)(main_function, int, char**, void (*)(), void (*)(), void (*)(),
                               void*);

} // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    if (refused(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    if (refused(count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

void* realloc(void* p, std::size_t size) noexcept {
    if (refused(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    if (refused(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return memalign(alignment, size);
}

int posix_memalign(void** p, std::size_t alignment, std::size_t size) noexcept {
    void* got = memalign(alignment, size);
    if (got == nullptr) {
        return ENOMEM;
    }
    *p = got;
    return 0;
}

void free(void* p) noexcept {
    if (p != nullptr && failing) {
        freed_while_failing += ::malloc_usable_size(p);
        failing = freed_while_failing < FREED_TO_RECOVER;
    }
    __libc_free(p);
}

// Every shared object's constructors, the runtime's pool among them, have run by now.
int __libc_start_main(main_function main, int argc, char** argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void* stack_end) {
    started = true;
    if (!refused_at_start) {
        say("memory interposer: nothing was refused at start\n");
        ::_exit(99);
    }
    if (const char* from = std::getenv("KESTROVANE_FAIL_ALLOCATION_FROM")) {
        fail_from = static_cast<std::size_t>(std::strtoull(from, nullptr, 10));
    }
    const auto next = reinterpret_cast<start_function>(::dlsym(RTLD_NEXT, "__libc_start_main"));
    return next(main, argc, argv, init, fini, rtld_fini, stack_end);
}

} // extern "C"
