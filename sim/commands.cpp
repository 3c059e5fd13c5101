/*
 * Turns one line of text into one operation on a virtual servo bus, and the outcome back into one
 * line of text. run_command splits the line into words and passes them to run, which picks a
 * branch by the first word and answers with "ok" or JSON. Helpers reject bad input by throwing,
 * and run_command turns the exception into an "error ..." answer. The add command builds its servo
 * through parse_servo_spec. No state is kept here between commands; it lives in the bus.
 */
#include "sim/commands.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sim/control_table.hpp"

namespace velkor::sim {

namespace {

using Json = nlohmann::ordered_json;

// Splits on runs of whitespace, so a blank line gives an empty list, which must not reach run.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Accepts a decimal integer only if it fills the whole text: "12x", "+5", an empty string and a
// value too large for long long all throw, with what naming the argument.
long long to_int(const std::string& text, const char* what) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size())
    throw std::invalid_argument(std::string("bad ") + what + ": " + text);
  return v;
}

double to_real(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    double v = std::stod(text, &used);
    // stod stops at the first character it cannot use, so "3.5abc" gives used = 3 against a size
    // of 7 and falls through to the throw. Errors from stod itself end at the same throw, which
    // gives one wording for both.
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(std::string("bad ") + what + ": " + text);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  // Room for a space, two digits and the terminating zero. The space comes before each byte but
  // the first, so {1, 255} becomes "01 FF".
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    s += b;
  }
  return s;
}

Fault parse_fault(const std::string& name) {
  if (name == "none") return Fault::None;
  if (name == "silent" || name == "noreply") return Fault::NoReply;
  if (name == "checksum") return Fault::BadChecksum;
  if (name == "garbage") return Fault::Garbage;
  if (name == "delay") return Fault::Delayed;
  throw std::invalid_argument("unknown fault: " + name + " (none, silent, checksum, garbage, delay)");
}

Json servo_json(VirtualBus& bus, int id) {
  Json j;
  j["id"] = id;
  int index = bus.read_register(id, "Baud_Rate");
  // The register holds an index into the baud-rate table, not a rate; an index past the end of the
  // table is shown as 0.
  j["baud"] = index < kBaudRateCount ? kBaudRates[index] : 0;
  j["position"] = bus.read_register(id, "Present_Position");
  j["goal"] = bus.read_register(id, "Goal_Position");
  j["torque"] = bus.read_register(id, "Torque_Enable");
  j["lock"] = bus.read_register(id, "Lock");
  j["voltage"] = bus.read_register(id, "Present_Voltage");
  j["moving"] = bus.read_register(id, "Moving");
  return j;
}

// The keys depend on the frame: heard appears for received frames, id and the code for valid ones,
// and the code is called instr when received and error when sent. A reader must allow for missing
// keys.
Json frame_json(const FrameRecord& r, std::chrono::steady_clock::time_point origin) {
  Json j;
  j["t_us"] = std::chrono::duration_cast<std::chrono::microseconds>(r.time - origin).count();
  // The system's monotonic clock, which other processes on the machine read too.
  j["mono_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(r.time.time_since_epoch()).count();
  j["dir"] = r.direction == FrameRecord::Direction::Received ? "in" : "out";
  j["bytes"] = hex(r.bytes);
  j["baud"] = r.host_baud;
  j["valid"] = r.valid;
  if (r.direction == FrameRecord::Direction::Received) j["heard"] = r.heard;
  if (r.valid) {
    j["id"] = r.id;
    j[r.direction == FrameRecord::Direction::Received ? "instr" : "error"] = r.code;
  }
  return j;
}

// Needs at least one word, as w[0] is read at once. Each branch checks its argument count before
// it touches w[1] and beyond, because the indexing is unchecked.
CommandResult run(VirtualBus& bus, const std::vector<std::string>& w) {
  const std::string& cmd = w[0];
  // n leaves out the command word itself: "move 3 100" has three words and passes need(2).
  auto need = [&](std::size_t n) {
    if (w.size() != n + 1) throw std::invalid_argument(cmd + " takes " + std::to_string(n) + " argument(s)");
  };
  auto id_arg = [&](std::size_t i) { return static_cast<int>(to_int(w[i], "id")); };

  if (cmd == "help") return {Json(command_help()).dump()};
  if (cmd == "port") return {Json{{"port", bus.port_path()}}.dump()};
  // Sets the result's second member, which the other answers leave at its default.
  if (cmd == "quit" || cmd == "exit") return {"ok", true};
  if (cmd == "servos") {
    need(0);
    Json list = Json::array();
    for (int id : bus.ids()) list.push_back(servo_json(bus, id));
    return {list.dump()};
  }
  if (cmd == "move") {
    need(2);
    bus.move_by_hand(id_arg(1), static_cast<int>(to_int(w[2], "steps")));
    return {"ok"};
  }
  if (cmd == "regs") {
    need(1);
    int id = id_arg(1);
    Json j;
    // The ordered JSON type keeps the registers in the order of the control table.
    for (const auto& r : kControlTable) j[std::string(r.name)] = bus.read_register(id, r.name);
    return {j.dump()};
  }
  if (cmd == "reg") {
    need(2);
    return {Json(bus.read_register(id_arg(1), w[2])).dump()};
  }
  if (cmd == "set") {
    need(3);
    bus.write_register(id_arg(1), w[2], static_cast<int>(to_int(w[3], "value")));
    return {"ok"};
  }
  if (cmd == "voltage") {
    need(2);
    bus.set_voltage(id_arg(1), static_cast<int>(to_int(w[2], "voltage")));
    return {"ok"};
  }
  if (cmd == "temperature") {
    need(2);
    bus.set_temperature(id_arg(1), static_cast<int>(to_int(w[2], "temperature")));
    return {"ok"};
  }
  if (cmd == "block" || cmd == "unblock") {
    need(1);
    bus.set_blocked(id_arg(1), cmd == "block");
    return {"ok"};
  }
  if (cmd == "speed") {
    need(2);
    bus.set_speed(id_arg(1), to_real(w[2], "speed"));
    return {"ok"};
  }
  if (cmd == "power-cycle" || cmd == "power_cycle") {
    need(0);
    bus.power_cycle();
    return {"ok"};
  }
  if (cmd == "fault") {
    if (w.size() < 3 || w.size() > 4) throw std::invalid_argument("fault ID KIND [DELAY_MS]");
    // Without a fourth word the delay is 1500 ms. It is passed on with any kind of fault, but the
    // bus's reply adds it just for the delay fault.
    auto delay = std::chrono::milliseconds{w.size() == 4 ? to_int(w[3], "delay") : 1500};
    bus.set_fault(id_arg(1), parse_fault(w[2]), delay);
    return {"ok"};
  }
  if (cmd == "clear-faults" || cmd == "clear_faults") {
    need(0);
    bus.clear_faults();
    return {"ok"};
  }
  if (cmd == "noise") {
    if (w.size() < 2) throw std::invalid_argument("noise HEX_BYTE...");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < w.size(); ++i) {
      unsigned v = 0;
      // Base 16 without a prefix: "5A" and "ff" are fine, "0x5A" stops at the x and is refused,
      // and "100" is 256 and too large for a byte.
      auto [end, ec] = std::from_chars(w[i].data(), w[i].data() + w[i].size(), v, 16);
      if (ec != std::errc{} || end != w[i].data() + w[i].size() || v > 0xFF)
        throw std::invalid_argument("bad byte: " + w[i]);
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    // Reached once every word has been parsed, so one bad byte means that nothing is injected.
    bus.inject_noise(bytes);
    return {"ok"};
  }
  if (cmd == "unplug") {
    need(0);
    bus.unplug();
    return {"ok"};
  }
  if (cmd == "plug") {
    need(0);
    return {Json{{"port", bus.plug()}}.dump()};
  }
  if (cmd == "add") {
    need(1);
    bus.add_servo(parse_servo_spec(w[1]));
    return {"ok"};
  }
  if (cmd == "remove") {
    need(1);
    bus.remove_servo(id_arg(1));
    return {"ok"};
  }
  if (cmd == "goals") {
    need(1);
    return {Json(bus.goals_written(id_arg(1))).dump()};
  }
  if (cmd == "frames") {
    if (w.size() > 2) throw std::invalid_argument("frames [LAST_N]");
    auto all = bus.frames();
    std::size_t from = 0;
    if (w.size() == 2) {
      auto n = static_cast<std::size_t>(to_int(w[1], "count"));
      // With 10 frames and n = 3 the list starts at 7. The comparison keeps the unsigned
      // subtraction from wrapping when more frames are asked for than exist.
      from = all.size() > n ? all.size() - n : 0;
    }
    Json list = Json::array();
    for (std::size_t i = from; i < all.size(); ++i) {
      auto j = frame_json(all[i], bus.started());
      // The position in the full record, not in the shortened list, so it can be given to the
      // between command. It holds until the record is cleared or its oldest part is dropped.
      j["index"] = i;
      list.push_back(std::move(j));
    }
    return {list.dump()};
  }
  if (cmd == "between") {
    need(2);
    auto all = bus.frames();
    auto a = static_cast<std::size_t>(to_int(w[1], "index")), b = static_cast<std::size_t>(to_int(w[2], "index"));
    // A negative index has become a huge unsigned value by the cast and is refused here too.
    if (a >= all.size() || b >= all.size()) throw std::invalid_argument("no such frame index");
    auto us = std::chrono::duration<double, std::micro>(VirtualBus::between(all[a], all[b])).count();
    return {Json{{"us", us}}.dump()};
  }
  if (cmd == "clear") {
    need(0);
    bus.clear_record();
    return {"ok"};
  }
  if (cmd == "settle") {
    need(0);
    // A write without an answer may still be on its way through the pseudo-terminal.
    if (!bus.settle()) throw std::runtime_error("the host's bytes were not all acted on within 2 s");
    return {"ok"};
  }
  if (cmd == "host-baud" || cmd == "host_baud") {
    need(0);
    return {Json{{"baud", bus.host_baud()}}.dump()};
  }
  if (cmd == "stats") {
    need(0);
    auto s = bus.answer_stats();
    // Mean in microseconds, with 0 standing in when there are no samples to divide by: 4 samples
    // totalling 300 us give 75.
    double mean = s.count ? std::chrono::duration<double, std::micro>(s.total).count() / static_cast<double>(s.count) : 0;
    return {Json{{"answers", s.count}, {"mean_us", mean},
                 {"max_us", std::chrono::duration<double, std::micro>(s.max).count()}}.dump()};
  }
  throw std::invalid_argument("unknown command: " + cmd + " (try help)");
}

}  // namespace

// Reports failures derived from std::exception as text instead of letting them through, so one bad
// command does not end the caller's loop.
CommandResult run_command(VirtualBus& bus, std::string_view line) {
  auto words = split_words(line);
  if (words.empty()) return {"error empty command"};
  try {
    return run(bus, words);
  } catch (const std::exception& e) {
    std::string message = e.what();
    // An exception text may hold line breaks, which would split the one-line answer.
    for (auto& c : message)
      if (c == '\n') c = ' ';
    return {"error " + message};
  }
}

// Written by hand apart from run, so a command added there must be added here as well. Second
// spellings such as exit, power_cycle and noreply are accepted but not listed.
std::string command_help() {
  return "port | servos | move ID STEPS | regs ID | reg ID NAME | set ID NAME VALUE | "
         "voltage ID DECIVOLTS | temperature ID CELSIUS | block ID | unblock ID | speed ID STEPS_PER_S | power-cycle | "
         "fault ID none|silent|checksum|garbage|delay [MS] | clear-faults | noise HEX... | "
         "unplug | plug | add id=N,baud=RATE[,pos=STEPS][,volt=DV] | remove ID | goals ID | "
         "frames [N] | between I J | clear | settle | host-baud | stats | help | quit";
}

// Reads comma-separated key=value fields such as "id=3,pos=2048". A field not given keeps the
// default from ServoSpec, id and baud included, and a repeated key takes the last value.
ServoSpec parse_servo_spec(std::string_view text) {
  ServoSpec servo_spec;
  std::string s(text);
  std::size_t start = 0;
  // start ends up one past the size after the last item, which stops the loop. The <= lets "id=3,"
  // run once more with an empty item, which is skipped.
  while (start <= s.size()) {
    auto end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("servo field without '=': " + item);
    // Splits at the first '=', so a further one stays in the value and makes the number parsing
    // fail.
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "id") {
      servo_spec.id = static_cast<int>(to_int(value, "id"));
      if (servo_spec.id < 0 || servo_spec.id > 253) throw std::invalid_argument("id out of 0..253: " + value);
    } else if (key == "baud") {
      int baud = static_cast<int>(to_int(value, "baud"));
      // The spec stores the table index, not the rate; a negative index means the rate is not in
      // the table.
      servo_spec.baud_index = baud_index_of(baud);
      if (servo_spec.baud_index < 0) throw std::invalid_argument("baud not in the baud-rate table: " + value);
    } else if (key == "pos" || key == "position") {
      servo_spec.position = static_cast<int>(to_int(value, "position"));
    } else if (key == "volt" || key == "voltage") {
      servo_spec.voltage = static_cast<int>(to_int(value, "voltage"));
    } else if (key == "speed") {
      servo_spec.speed = to_real(value, "speed");
    } else if (key == "lock") {
      servo_spec.lock = static_cast<int>(to_int(value, "lock"));
    } else if (key == "torque") {
      // Any non-zero integer switches torque on.
      servo_spec.torque = to_int(value, "torque") != 0;
    } else {
      throw std::invalid_argument("unknown servo field: " + key);
    }
  }
  return servo_spec;
}

}  // namespace velkor::sim
