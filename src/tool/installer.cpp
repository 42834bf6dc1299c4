// The order of a run: check everything that can be checked, read the image whole, and only
// then erase the old chain, write the new one and write the RDSK block back.
#include "tool/installer.hpp"

#include "bootchain/erase.hpp"
#include "bootchain/write.hpp"
#include "disk/device.hpp"
#include "disk/rigid_disk_block.hpp"
#include "tool/image_file.hpp"

#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrovane {

namespace {

constexpr const char* PREFIX = "kestrovane-install: ";

// A phase that stopped half way leaves its progress line open; close it before the error.
int phase_failed(const chain_result& result, std::ostream& out, std::ostream& err) {
    out << '\n' << std::flush;
    if (result.status == chain_status::write_failed) {
        err << PREFIX << "Cannot write block " << result.failed_block << "!\n";
    } else {
        err << PREFIX << "Not enough free blocks!\n";
    }
    return EXIT_REFUSED;
}

} // namespace

int run_installer(std::span<const char* const> args, const char* device_path, std::ostream& out,
                  std::ostream& err) {
    if (args.size() != 2) {
        const char* name = args.empty() || args[0] == nullptr ? "kestrovane-install" : args[0];
        err << PREFIX << "Usage: " << name << " /path/to/Kestrovane!\n";
        return EXIT_REFUSED;
    }
    const char* image_path = args[1];

    std::optional<device> dev = open_device(device_path);
    if (!dev) {
        err << PREFIX << "Cannot open " << device_path << "!\n";
        return EXIT_REFUSED;
    }
    std::optional<found_rdb> rdb = find_rdb(*dev, out);
    if (!rdb) {
        err << PREFIX << "Cannot find RDB!\n";
        return EXIT_REFUSED;
    }

    struct stat image_status {};
    if (::stat(image_path, &image_status) != 0) {
        err << PREFIX << "Cannot stat " << image_path << "!\n";
        return EXIT_REFUSED;
    }
    // Non-blocking only so that a FIFO without a writer cannot hang the run; a plain file
    // reads the same either way.
    unique_fd image_fd{::open(image_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (image_fd.get() < 0) {
        err << PREFIX << "Cannot open " << image_path << "!\n";
        return EXIT_REFUSED;
    }
    const auto image_size = static_cast<std::uint64_t>(image_status.st_size);
    if (chain_blocks(image_size) == 0) {
        err << PREFIX << image_path << " is too small!\n";
        return EXIT_REFUSED;
    }
    // Erasing the old chain before knowing that the new one fits would leave a disk that
    // cannot boot, so the whole plan is checked first, without writing.
    if (!new_chain_fits(*dev, *rdb, image_size)) {
        err << PREFIX << "Not enough free blocks!\n";
        return EXIT_REFUSED;
    }
    const auto image = read_image(image_fd.get(), image_size);
    image_fd.close();
    if (!image) {
        err << PREFIX << "Cannot read " << image_path << "!\n";
        return EXIT_REFUSED;
    }

    // From here on the disk changes; a failure stops at once and leaves the RDSK block as it
    // was, so it never names a half-written chain.
    if (const auto erased = erase_boot_chain(*dev, rdb->block, out);
        erased.status != chain_status::done) {
        return phase_failed(erased, out, err);
    }
    if (const auto written = write_boot_chain(*dev, *rdb, image->bytes(), out);
        written.status != chain_status::done) {
        return phase_failed(written, out, err);
    }
    if (!rewrite_rdb(*dev, rdb->block, rdb->number)) {
        err << PREFIX << "Cannot write block " << failed_write(*dev).value_or(rdb->number) << "!\n";
        return EXIT_REFUSED;
    }
    if (!sync_and_close(*dev)) {
        err << PREFIX << "Cannot write " << device_path << "!\n";
        return EXIT_REFUSED;
    }
    return EXIT_INSTALLED;
}

} // namespace kestrovane
