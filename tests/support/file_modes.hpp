// SPDX-License-Identifier: GPL-2.0-or-later
// File modes that hold for a test run as root too: a file of mode 0 cannot be opened.
#pragma once

#include <initializer_list>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrovane::test {

// While it lives, the process obeys file modes even as root: the effective set loses the
// capabilities that override them, and gets them back at the end.
class file_modes_obeyed {
public:
    file_modes_obeyed() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            lowered[capability / 32].effective &= ~(1U << (capability % 32));
        }
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~file_modes_obeyed() {
        if (lowered_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    file_modes_obeyed(const file_modes_obeyed&) = delete;
    file_modes_obeyed& operator=(const file_modes_obeyed&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

} // namespace kestrovane::test
