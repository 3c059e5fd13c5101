#pragma once
// The texts the calibration wizard shows the user between its steps.
// Thread: pure functions; any thread.
#include <optional>
#include <string>
#include <vector>

namespace velkor {

// One joint's range as a message shows it.
struct JointRangeText {
    std::string joint_name;
    double min = 0.0;
    double max = 0.0;
    double middle = 0.0;
};

// The name messages give joint `index`: the arm's own name, else "Joint {index + 1}".
std::string joint_name_at(const std::vector<std::string>& joint_names, int index);

// Instructions for measuring one joint; `joint_number` counts from 1.
std::string measuring_message(const std::string& joint_name, int joint_number, int max_steps);

// The summary before saving, with one line for each joint that has both ends recorded and
// the names of those that have not.
std::string save_message(const std::vector<JointRangeText>& recorded_joints,
                         const std::vector<std::string>& not_recorded, int max_steps);

// The text after the file was written, one line for every joint; it names the joints whose
// range was not recorded rather than calling the calibration complete.
std::string completion_message(const std::vector<JointRangeText>& joints,
                               const std::vector<std::string>& not_recorded = {});

}  // namespace velkor
