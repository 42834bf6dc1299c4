// SPDX-License-Identifier: GPL-2.0-or-later
// The comparison of what two descriptors lie on, by block device number and by file.
#include "disk/same_storage.hpp"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace kestrovane {
namespace {

// An identity of the given block devices and files.
storage_identity identity(std::initializer_list<dev_t> devices,
                          std::initializer_list<file_key> files) {
    // add with a dev_t records a block device, and add with a file_key records a file. A file_key
    // is written here as a device and inode pair, such as {2049, 12}.
    storage_identity made;
    for (const dev_t n : devices) {
        made.add(n);
    }
    for (const file_key& f : files) {
        made.add(f);
    }
    return made;
}

TEST(SameStorage, FilesCompareByDeviceAndInodeTogetherAndBlockDevicesByNumber) {
    // makedev builds a device number from a major and a minor; the test only needs the three to
    // differ.
    const dev_t loop0 = makedev(7, 0);
    const dev_t loop1 = makedev(7, 1);
    const dev_t sda = makedev(8, 0);
    struct comparison {
        const char* what;
        storage_identity a;
        storage_identity b;
        bool same;
    };
    // Files match only when device and inode both match. Block devices match when any number is
    // shared, so {loop1, loop0} matches {loop0}. A loop device's identity that also holds its
    // backing file matches that file alone. Empty identities never match, not even each other.
    const comparison cases[] = {
        {"the same device and inode", identity({}, {{2049, 12}}), identity({}, {{2049, 12}}), true},
        {"the same inode on another device", identity({}, {{2049, 12}}), identity({}, {{2050, 12}}),
         false},
        {"the same device, another inode", identity({}, {{2049, 12}}), identity({}, {{2049, 13}}),
         false},
        {"equal block devices", identity({sda}, {}), identity({sda}, {}), true},
        {"other block devices", identity({sda}, {}), identity({loop0}, {}), false},
        {"a block device under the other's stack", identity({loop1, loop0}, {}),
         identity({loop0}, {}), true},
        {"a loop's backing file and the file", identity({loop0}, {{2049, 12}}),
         identity({}, {{2049, 12}}), true},
        {"nothing set", identity({}, {}), identity({}, {}), false},
        {"nothing set on one side", identity({sda}, {{2049, 12}}), identity({}, {}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_storage(c.a, c.b), c.same) << c.what;
        // Checking every case both ways round requires same_storage to be symmetric.
        EXPECT_EQ(same_storage(c.b, c.a), c.same) << c.what << ", the other way round";
    }
}

} // namespace
} // namespace kestrovane
