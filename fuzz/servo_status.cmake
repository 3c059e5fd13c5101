# The frame decoder of the servo protocol layer, compiled into the fuzzer with its flags.
target_sources(servo_status_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/src/velkor_tandrel/robot/motors/protocol/frame.cpp)
