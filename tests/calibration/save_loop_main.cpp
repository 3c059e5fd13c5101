// Saves calibration data over and over until it is killed, alternating between two tcp
// offsets, for the test that kills it in the middle of a save.
// Usage: calibration_save_loop <seed file> <target file>. Writes one byte to standard output
// once the first save is done.
#include "velkor_tandrel/robot/calibration/calibration_manager.hpp"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <seed file> <target file>\n", argv[0]);
        return 2;
    }
    velkor::CalibrationManager manager(std::shared_ptr<velkor::CalibrationArm>{}, nullptr);
    manager.load(argv[1]);
    for (unsigned i = 0;; ++i) {
        manager.set_tcp_offset(i % 2, 0, 0, 0, 0, 0);
        manager.save(argv[2]);
        if (i == 0) (void)::write(STDOUT_FILENO, "s", 1);
    }
}
