// The Windows suites' main. The process ends without running static destructors: under Wine,
// joining an asio thread from an atexit handler never returns (seen as core_tests.exe hanging
// in win_thread::join after its summary), so a suite that passed would hang until its bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
