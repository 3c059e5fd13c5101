// Stub: the interface compiles; the simulator lands next.
#include "sim/virtual_bus.hpp"

#include <stdexcept>

namespace velkor::sim {

struct VirtualBus::Impl {};

int baud_index_of(int baud) {
  for (int i = 0; i < kBaudRateCount; ++i)
    if (kBaudRates[i] == baud) return i;
  return -1;
}

std::vector<std::uint8_t> FrameRecord::params() const {
  if (!valid || bytes.size() < 6) return {};
  return {bytes.begin() + 5, bytes.end() - 1};
}

namespace {
[[noreturn]] void todo() { throw std::runtime_error("virtual bus: not implemented yet"); }
}  // namespace

std::unique_ptr<VirtualBus> VirtualBus::start_arm(int, BusOptions) { todo(); }
VirtualBus::VirtualBus(std::vector<ServoSpec>, BusOptions) { todo(); }
VirtualBus::~VirtualBus() = default;
std::string VirtualBus::port_path() const { todo(); }
std::vector<int> VirtualBus::ids() const { todo(); }
void VirtualBus::move_by_hand(int, int) { todo(); }
int VirtualBus::read_register(int, std::string_view) const { todo(); }
int VirtualBus::read_register(int, int, int) const { todo(); }
void VirtualBus::write_register(int, std::string_view, int) { todo(); }
void VirtualBus::set_voltage(int, int) { todo(); }
void VirtualBus::set_temperature(int, int) { todo(); }
void VirtualBus::set_speed(int, double) { todo(); }
void VirtualBus::add_servo(const ServoSpec&) { todo(); }
void VirtualBus::remove_servo(int) { todo(); }
void VirtualBus::power_cycle() { todo(); }
void VirtualBus::set_fault(int, Fault, std::chrono::milliseconds) { todo(); }
void VirtualBus::clear_faults() { todo(); }
void VirtualBus::inject_noise(const std::vector<std::uint8_t>&) { todo(); }
void VirtualBus::unplug() { todo(); }
std::string VirtualBus::plug() { todo(); }
bool VirtualBus::plugged() const { todo(); }
int VirtualBus::host_baud() const { todo(); }
std::vector<FrameRecord> VirtualBus::frames() const { todo(); }
void VirtualBus::clear_record() { todo(); }
std::vector<int> VirtualBus::goals_written(int) const { todo(); }
bool VirtualBus::wait_for(const std::function<bool(const std::vector<FrameRecord>&)>&,
                          std::chrono::milliseconds) const { todo(); }
bool VirtualBus::settle(std::chrono::milliseconds) const { todo(); }
VirtualBus::AnswerStats VirtualBus::answer_stats() const { todo(); }

}  // namespace velkor::sim
