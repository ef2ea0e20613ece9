# Benchmarks of the gateway's own code (included from bench/CMakeLists.txt).
find_package(benchmark REQUIRED)
add_executable(handle_benchmark ${CMAKE_CURRENT_LIST_DIR}/handle_benchmark.cc)
target_compile_options(handle_benchmark PRIVATE ${TARSEL_WARNINGS})
target_link_libraries(handle_benchmark PRIVATE tarsel_mcp benchmark::benchmark)
include(${CMAKE_CURRENT_LIST_DIR}/gateway_policy.cmake)

# The stream observation: a whole exchange per telemetry setting, REST bodies.
add_executable(observation_benchmark ${CMAKE_CURRENT_LIST_DIR}/observation_benchmark.cc)
target_compile_options(observation_benchmark PRIVATE ${TARSEL_WARNINGS})
target_include_directories(observation_benchmark PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(observation_benchmark PRIVATE tarsel_mcp tarsel_telemetry_proto
  benchmark::benchmark)
