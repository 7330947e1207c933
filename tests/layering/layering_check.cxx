// Linked with whole archives of the lower libraries only (see CMakeLists.txt):
// that it links at all is the check; running it only shows it starts.
#include <cstdio>

int main() {
  std::puts("linked without the higher folders");
  return 0;
}
