// SPDX-License-Identifier: GPL-2.0-or-later
// The comparison of what two descriptors lie on, by block device number and by file.
#include "disk/same_storage.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace kestrovane {
namespace {

TEST(SameStorage, FilesCompareByDeviceAndInodeTogetherAndBlockDevicesByNumber) {
    const dev_t loop0 = makedev(7, 0);
    const dev_t loop1 = makedev(7, 1);
    const dev_t sda = makedev(8, 0);
    struct comparison {
        const char* what;
        storage_identity a;
        storage_identity b;
        bool same;
    };
    const comparison cases[] = {
        {"the same device and inode", {{}, {{2049, 12}}}, {{}, {{2049, 12}}}, true},
        {"the same inode on another device", {{}, {{2049, 12}}}, {{}, {{2050, 12}}}, false},
        {"the same device, another inode", {{}, {{2049, 12}}}, {{}, {{2049, 13}}}, false},
        {"equal block devices", {{sda}, {}}, {{sda}, {}}, true},
        {"other block devices", {{sda}, {}}, {{loop0}, {}}, false},
        {"a block device under the other's stack", {{loop1, loop0}, {}}, {{loop0}, {}}, true},
        {"a loop's backing file and the file", {{loop0}, {{2049, 12}}}, {{}, {{2049, 12}}}, true},
        {"nothing set", {}, {}, false},
        {"nothing set on one side", {{sda}, {{2049, 12}}}, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_storage(c.a, c.b), c.same) << c.what;
        EXPECT_EQ(same_storage(c.b, c.a), c.same) << c.what << ", the other way round";
    }
}

} // namespace
} // namespace kestrovane
