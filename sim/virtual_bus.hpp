// The virtual servo bus: a pseudo-terminal that answers as a bus of STS3215-class serial
// bus servos, for tests and for trying the dashboard without an arm.
//
// The simulator holds the master side of a pseudo-terminal; the program under test opens
// port_path() (a /dev/pts/N path) as its serial port. Every servo keeps the full register
// memory of the control table (its own copy of the layout, see control_table.hpp), hears
// only frames sent at its own baud rate (the host's rate is read from the pseudo-terminal)
// and answers PING, READ, WRITE, SYNC READ and SYNC WRITE.
//
// Threads: a VirtualBus runs one thread of its own that reads the pseudo-terminal and
// answers. Every public member may be called from any thread; each one that must wait for
// that thread waits at most 3 seconds, then throws std::runtime_error. The destructor stops
// the thread and closes the pseudo-terminal. Linux only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::sim {

// The baud-rate table: a servo's Baud_Rate register holds an index into it.
inline constexpr int kBaudRates[] = {1000000, 500000, 250000, 128000, 115200, 57600, 38400, 19200};
inline constexpr int kBaudRateCount = 8;

// Index of `baud` in the table, or -1.
int baud_index_of(int baud);

// One servo as it is put on the bus.
struct ServoSpec {
  int id = 1;                 // 0..253
  int baud_index = 0;         // index into kBaudRates; 0 = 1,000,000 baud
  int position = 2048;        // Present_Position at start, 0..4095 (Goal_Position starts here too)
  int voltage = 120;          // Present_Voltage in 0.1 V
  int temperature = 32;       // Present_Temperature in degrees C
  double speed = 3000.0;      // steps per second while torque drives it toward the goal
  bool torque = false;        // Torque_Enable at start
  int lock = 1;               // Lock at start
  // The factory state: id 1, Baud_Rate 0, Lock 1, torque off, at `position`.
  static ServoSpec factory() { return ServoSpec{}; }
};

// Faults a servo can be given at run time.
enum class Fault {
  None,
  NoReply,      // hears and acts on frames, but never answers
  BadChecksum,  // answers with a wrong checksum byte
  Garbage,      // puts a few garbage bytes on the line before each answer
  Delayed,      // answers only after the fault's delay (default past a 1 s host time-out)
};

// One frame (or run of bytes) seen on the line, in the order of the line.
struct FrameRecord {
  enum class Direction { Received, Sent };
  Direction direction = Direction::Received;
  std::chrono::steady_clock::time_point time;  // monotonic; when it was read or written
  std::vector<std::uint8_t> bytes;             // exactly as on the line
  int host_baud = 0;   // host's rate when the bytes were read (Received) or sent (Sent)
  bool valid = false;  // a whole frame with correct length and checksum
  bool heard = false;  // Received: at least one servo listens at host_baud (and it is valid)
  int id = -1;         // frame's id byte, when valid
  int code = -1;       // instruction (Received) or error byte (Sent), when valid
  // The frame's parameter bytes (after the instruction or error byte), when valid.
  std::vector<std::uint8_t> params() const;
};

// Options of a bus as a whole.
struct BusOptions {
  // Add each answer's wire time (bytes x 10 bits at the servo's rate, plus the servo's
  // Return_Delay) before it is sent. Off: answers go out as soon as they are computed.
  bool wire_time = false;
  // When not empty: a symbolic link kept pointing at the current /dev/pts/N, also across
  // unplug()/plug(), so a host can be given one path for the whole run.
  std::string link_path;
};

class VirtualBus {
 public:
  // Six-joint arm: ids 1..6 at `baud_index`, all at mid-range 2048, torque off, Lock 1.
  static std::unique_ptr<VirtualBus> start_arm(int baud_index = 0, BusOptions options = {});

  // Opens the pseudo-terminal and starts answering. Throws std::runtime_error when no
  // pseudo-terminal can be had.
  explicit VirtualBus(std::vector<ServoSpec> servos, BusOptions options = {});
  ~VirtualBus();
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  // The path the host opens (/dev/pts/N). Changes only across unplug()/plug(); empty while
  // unplugged. Returns a copy because plug() may change it.
  std::string port_path() const;

  // ---- Servos. `id` is a servo's current id; where several servos share it, calls act on
  // all of them and reads give the first. Unknown ids throw std::out_of_range.
  std::vector<int> ids() const;  // current ids, in bus order
  // Moves the shaft by hand to `steps` (0..4095). With torque on the servo drives it back.
  void move_by_hand(int id, int steps);
  // A register's value as the servo holds it now (positions advanced to this instant).
  int read_register(int id, std::string_view name) const;  // name from the control table
  int read_register(int id, int address, int width) const;
  // Sets a register as if written on the bus (Lock rules for the EEPROM area included).
  void write_register(int id, std::string_view name, int value);
  void set_voltage(int id, int decivolts);
  void set_temperature(int id, int celsius);
  // An obstacle holds the shaft (true) or lets it go (false); see the README's servo model.
  void set_blocked(int id, bool blocked);
  void set_speed(int id, double steps_per_second);
  void add_servo(const ServoSpec& servo);  // connects one more servo to the bus
  void remove_servo(int id);               // disconnects the servos at `id`

  // Power off and on: RAM goes back to its power-on values (torque off, Lock 1, goal =
  // present position), the EEPROM area back to what was last kept (written with Lock 0).
  void power_cycle();

  // ---- Faults, switchable at run time.
  void set_fault(int id, Fault fault,
                 std::chrono::milliseconds delay = std::chrono::milliseconds{1500});
  void clear_faults();
  // Puts `bytes` on the line at once, as noise the host will read.
  void inject_noise(const std::vector<std::uint8_t>& bytes);
  // Pulls the cable: the pseudo-terminal is closed, so the host's reads give end of file
  // and its writes fail with EIO. Pending answers are dropped; servos keep their state.
  void unplug();
  // Plugs it back: a new pseudo-terminal, on the same /dev/pts/N when that number is free
  // (it is once the host closed its old descriptor), else on a new one. Returns the path.
  std::string plug();
  bool plugged() const;

  // When the bus started, on the record's clock (the origin of the tool's time stamps).
  std::chrono::steady_clock::time_point started() const;

  // ---- Host side as last seen.
  int host_baud() const;  // host's current rate, read from the pseudo-terminal (0 if none)

  // ---- The record of every frame received and sent.
  std::vector<FrameRecord> frames() const;
  void clear_record();
  // Goal steps written to `id` by WRITE and SYNC WRITE of Goal_Position (including
  // broadcast), in the order they were heard. Matches the id at the time of the frame.
  std::vector<int> goals_written(int id) const;
  // Waits (bounded) until `predicate` holds on the record; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<FrameRecord>&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::milliseconds{2000}) const;
  // Waits (bounded) until every byte the host has written so far has been read and acted
  // on. False on time-out.
  bool settle(std::chrono::milliseconds timeout = std::chrono::milliseconds{2000}) const;
  // Time from one frame to another, in the record's clock.
  static std::chrono::nanoseconds between(const FrameRecord& first, const FrameRecord& second) {
    return second.time - first.time;
  }

  // Processing time of the answer path, measured on the simulator's thread from the read of
  // the last request byte to the write of the last answer byte: {count, total, max}.
  struct AnswerStats {
    std::uint64_t count = 0;
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds max{0};
  };
  AnswerStats answer_stats() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::sim
