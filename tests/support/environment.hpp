// SPDX-License-Identifier: GPL-2.0-or-later
// What end-to-end tests need from the machine, and how they react when it is missing:
// they skip with the reason, or fail when the run demands them through an environment
// variable (KESTROVANE_REQUIRE_E2E for root and namespaces, KESTROVANE_REQUIRE_TARGET for the
// PowerPC build).
#pragma once

#include "support/namespace_run.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#define REQUIRE_MACHINE(demand_variable, reason_expr)                                              \
    do {                                                                                           \
        if (const auto reason = (reason_expr)) {                                                   \
            if (std::getenv(demand_variable) != nullptr) {                                         \
                FAIL() << *reason;                                                                 \
            }                                                                                      \
            GTEST_SKIP() << *reason;                                                               \
        }                                                                                          \
    } while (false)

#define REQUIRE_ENVIRONMENT(reason_expr) REQUIRE_MACHINE("KESTROVANE_REQUIRE_E2E", reason_expr)

namespace kestrovane::test {

inline std::optional<std::string> parted_unavailable() {
    if (run_process({"parted", "--version"}).status != 0) {
        return std::string("GNU parted is not installed");
    }
    return std::nullopt;
}

} // namespace kestrovane::test
