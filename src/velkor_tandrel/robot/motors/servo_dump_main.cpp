// velkor-servo-dump PORT FILE: writes every register of servos 1 to 6 on PORT to FILE.
#include <string_view>

#include "velkor_tandrel/common/console.hpp"
#include "velkor_tandrel/robot/motors/dump.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        velkor::print_error_line("usage: velkor-servo-dump PORT FILE");
        velkor::print_error_line("  Reads every register of the servos with ids 1 to 6 on PORT (1,000,000 baud)");
        velkor::print_error_line("  and writes them to FILE as comma-separated values, one row per servo.");
        return 2;
    }
    const bool written = velkor::try_dump_servo_states_to_file(argv[2], argv[1]);
    velkor::flush_console();
    return written ? 0 : 1;
}
