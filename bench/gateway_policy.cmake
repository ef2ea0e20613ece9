# Benchmark of the expected-headers policy under hostile documents.
# Included from bench/CMakeLists.txt.
find_package(benchmark REQUIRED)
add_executable(policy_benchmark ${CMAKE_CURRENT_LIST_DIR}/policy_benchmark.cc)
target_link_libraries(policy_benchmark PRIVATE tarsel_mcp benchmark::benchmark)
target_compile_options(policy_benchmark PRIVATE ${TARSEL_WARNINGS})
