// The ravo command. The command line arrives with its own component; until
// then the program only says so.
#include <cstdio>

int main() {
  std::fputs("ravo: the command line is not built yet\n", stderr);
  return 2;
}
