#pragma once
// Error kinds of the whole program. Each keeps the text the user reads in `message()`,
// which is also `what()`. The hierarchy matters: callers catch `OSError` to handle every
// I/O failure, including a broken bus connection.
#include <stdexcept>
#include <string>

namespace velkor {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

class OSError : public Error { using Error::Error; };
class ConnectionError : public OSError { using OSError::OSError; };
class FileNotFoundError : public OSError { using OSError::OSError; };
class LookupError : public Error { using Error::Error; };
class ValueError : public Error { using Error::Error; };
class TypeError : public Error { using Error::Error; };
class NotImplementedError : public Error { using Error::Error; };

class JointOutOfRangeError : public Error {
public:
    explicit JointOutOfRangeError(const std::string& message = "Joint is out of range") : Error(message) {}
};

class RobotDeviceNotConnectedError : public Error {
public:
    explicit RobotDeviceNotConnectedError(
        const std::string& message =
            "This robot device is not connected. Try calling `robot_device.connect()` first.")
        : Error(message) {}
};

class RobotDeviceAlreadyConnectedError : public Error {
public:
    explicit RobotDeviceAlreadyConnectedError(
        const std::string& message =
            "This robot device is already connected. Try not calling `robot_device.connect()` twice.")
        : Error(message) {}
};

}  // namespace velkor
