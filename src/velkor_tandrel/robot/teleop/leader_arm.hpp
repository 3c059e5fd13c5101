#pragma once
// The leader: the arm a person moves by hand while the follower copies it. Its servos
// never get torque: opening it switches torque off on all six, and nothing here writes a
// goal. It has its own servo bus on its own port.
//
// Threads: opened and closed by the thread that starts and stops teleoperation (the event
// loop); read by the follower loop's thread. The bus's worker serialises the traffic.
#include "velkor_tandrel/robot/teleop/joint_mapping.hpp"

#include <memory>
#include <string>

namespace velkor {
class FeetechMotorsBus;
}

namespace velkor::teleop {

class LeaderArm {
public:
    explicit LeaderArm(std::string port);
    // Closes the port when still open.
    ~LeaderArm();
    LeaderArm(const LeaderArm&) = delete;
    LeaderArm& operator=(const LeaderArm&) = delete;

    // Opens the port, takes the torque off all six servos and reads their positions once.
    // @throw ConnectionError "Leader arm on {port} does not answer: {reason}" (port closed again)
    void connect();
    // The six positions in steps, one sync read. @throw ConnectionError
    Steps read_steps(int attempts);
    // Torque off again (a servo may have been switched on by a power cycle) and the port
    // closed; never throws.
    void disconnect();

    const std::string& port() const { return port_; }

private:
    std::string port_;
    std::shared_ptr<FeetechMotorsBus> bus_;
};

// Six positions by servo id from one sync read of `bus`, in joint order. @throw ConnectionError
Steps read_arm_steps(FeetechMotorsBus& bus, int attempts);
// Six goals by servo id in one sync write. @throw ConnectionError
void write_arm_goals(FeetechMotorsBus& bus, const Steps& goals);

}  // namespace velkor::teleop
