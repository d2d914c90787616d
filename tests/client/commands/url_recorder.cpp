// Stands in for a browser in the tests: records the arguments it was started with, one per line
// after their count, in the file named by its first argument (written aside, then renamed, so a
// reader never sees half of it).
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string target = argv[1];
  const std::string staged = target + ".part";
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << (argc - 2) << '\n';
    for (int i = 2; i < argc; ++i) out << argv[i] << '\n';
    if (!out) return 1;
  }
  return std::rename(staged.c_str(), target.c_str()) == 0 ? 0 : 1;
}
