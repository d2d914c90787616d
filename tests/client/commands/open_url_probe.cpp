// Runs open_url once in a process of its own, so each test case meets GIO with the environment
// the test gave it (GIO reads the desktop's folders once per process). Prints the answer.
#include <cstdio>

#include "client/commands/information.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto answer = tarnwick::commands::open_url(argv[1]);
  std::fputs(answer ? ("resolved " + *answer).c_str() : ("rejected " + answer.error()).c_str(), stdout);
  return 0;
}
