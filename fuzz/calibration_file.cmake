# The calibration manager and its file code, compiled into the fuzzer with its flags so that
# the fuzzer sees their branches; the arm and bus layers below are linked as built.
set(calibration_dir ${PROJECT_SOURCE_DIR}/src/velkor_tandrel/robot/calibration)
target_sources(calibration_file_fuzzer PRIVATE
  ${calibration_dir}/calibration_manager.cpp ${calibration_dir}/calibration_wizard.cpp
  ${calibration_dir}/homing.cpp ${calibration_dir}/calibration_file.cpp
  ${calibration_dir}/calibration_messages.cpp ${calibration_dir}/calibration_scale.cpp ${calibration_dir}/adapter_arm.cpp)
target_link_libraries(calibration_file_fuzzer PRIVATE velkor_robot velkor_motors velkor_config velkor_common)
