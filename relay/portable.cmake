# The part of nsferry that needs no system library beyond the C and C++ runtimes (command line,
# names, addresses, logging, the socat output scanner), and the unit tests that need nothing
# more. Built where the netlink, capability, nftables or seccomp libraries are missing for the target.
add_library(nsferry_portable STATIC
  src/cli.cpp
  src/confinement.cpp
  src/container_id.cpp
  src/errors.cpp
  src/ipv4.cpp
  src/line_scanner.cpp
  src/log.cpp
  src/text.cpp
  src/veth_names.cpp)
target_include_directories(nsferry_portable PUBLIC src)
target_compile_definitions(nsferry_portable PRIVATE NSFERRY_VERSION="${PROJECT_VERSION}")
target_link_libraries(nsferry_portable PUBLIC CLI11::CLI11 Threads::Threads)
target_compile_options(nsferry_portable PUBLIC -Werror=unused-result)

add_executable(nsferry_portable_tests tests/unit/cli_test.cpp tests/unit/log_test.cpp)
target_link_libraries(nsferry_portable_tests PRIVATE nsferry_portable GTest::gtest_main)
gtest_discover_tests(nsferry_portable_tests TEST_PREFIX "nsferry.")
