// Answer-time figures of the virtual bus (not a test): a host on the pseudo-terminal sends
// full-arm sync reads and sync writes; the simulator's own answer time is measured on its
// thread from the read of a request to the write of its answer.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "host_port.hpp"
#include "sim/virtual_bus.hpp"

using namespace velkor::sim;
using namespace velkor::sim::test;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  auto bus = VirtualBus::start_arm();
  HostPort host(bus->port_path());
  // SYNC READ Present_Position of ids 1..6.
  const Bytes read_all = {0xFF, 0xFF, 0xFE, 0x0A, 0x82, 0x38, 0x02, 1, 2, 3, 4, 5, 6, 0x26};
  // SYNC WRITE Goal_Position 2048 to ids 1..6.
  Bytes write_all = {0xFF, 0xFF, 0xFE, 0x16, 0x83, 0x2A, 0x02};
  for (int id = 1; id <= 6; ++id) write_all.insert(write_all.end(), {static_cast<std::uint8_t>(id), 0x00, 0x08});
  unsigned sum = 0;
  for (std::size_t i = 2; i < write_all.size(); ++i) sum += write_all[i];
  write_all.push_back(static_cast<std::uint8_t>(~sum & 0xFF));

  std::vector<double> round_trip, sim_time;
  // From each sync read's record entry to its answers' entry: the simulator's share.
  auto harvest = [&] {
    auto r = bus->frames();
    for (std::size_t i = 0; i + 1 < r.size(); ++i)
      if (r[i].direction == FrameRecord::Direction::Received && r[i].code == 0x82 &&
          r[i + 1].direction == FrameRecord::Direction::Sent)
        sim_time.push_back(std::chrono::duration<double, std::micro>(VirtualBus::between(r[i], r[i + 1])).count());
    bus->clear_record();
  };
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    host.send(read_all);
    auto got = host.receive(48, 1000ms);
    auto t1 = std::chrono::steady_clock::now();
    if (got.size() != 48) ++failures;
    round_trip.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    host.send(write_all);
    if (i % 1000 == 999) harvest();
  }
  harvest();
  std::sort(round_trip.begin(), round_trip.end());
  std::sort(sim_time.begin(), sim_time.end());
  auto stats = bus->answer_stats();
  auto pct = [](const std::vector<double>& v, double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
  std::printf("rounds %d (sync read of 6 x 2 bytes + sync write of 6 goals), failures %d\n", rounds, failures);
  std::printf("host round trip of the sync read (us): p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
              pct(round_trip, 0.5), pct(round_trip, 0.9), pct(round_trip, 0.99), round_trip.back());
  std::printf("simulator time, sync read in to 6 answers out (us): p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
              pct(sim_time, 0.5), pct(sim_time, 0.9), pct(sim_time, 0.99), sim_time.back());
  std::printf("simulator answer time, read to last write (us): mean %.1f  max %.1f over %llu answers\n",
              std::chrono::duration<double, std::micro>(stats.total).count() / static_cast<double>(stats.count),
              std::chrono::duration<double, std::micro>(stats.max).count(),
              static_cast<unsigned long long>(stats.count));
  return failures == 0 ? 0 : 1;
}
