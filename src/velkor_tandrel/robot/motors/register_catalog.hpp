#pragma once
// What a user may know and change of each register of the control table: where it lives
// (EEPROM or RAM), whether it can be written, its unit where known, and the short list of
// registers that the register editor may write, with their ranges. Constant data and pure
// functions: callable from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor {

enum class RegisterMemory { Eeprom, Ram };

struct RegisterInfo {
    std::string name;
    int address = 0;
    int bytes = 0;
    RegisterMemory memory = RegisterMemory::Ram;
    bool read_only = false;
    std::string unit;  // "" where not known
};

// Every register of the control table, in table order.
const std::vector<RegisterInfo>& register_catalog();
const RegisterInfo* find_register_info(std::string_view name);

// A register the editor may write, and the values it takes.
struct SafeRegister {
    std::string_view name;
    std::int64_t minimum;
    std::int64_t maximum;
};
// The one list of registers a user may write from the dashboard: gains, torque limits,
// acceleration and the temperature limit. Nothing here moves a joint or changes how the
// servo is reached.
const std::vector<SafeRegister>& safe_write_registers();

enum class RegisterWriteVerdict { Allowed, UnknownRegister, Refused, OutOfRange };

struct RegisterWriteCheck {
    RegisterWriteVerdict verdict = RegisterWriteVerdict::Allowed;
    std::string message;  // what the user reads when the write is not allowed
    const RegisterInfo* info = nullptr;
};

// Whether `value` may be written to the register `name` from the dashboard.
RegisterWriteCheck check_register_write(std::string_view name, std::int64_t value);

}  // namespace velkor
