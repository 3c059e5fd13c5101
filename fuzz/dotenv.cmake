# The .env parser, compiled into the fuzzer with its flags.
target_sources(dotenv_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/src/velkor_tandrel/config/dotenv.cpp)
