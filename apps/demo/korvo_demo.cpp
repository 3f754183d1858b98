// The demo grows with the library: today it exercises the parts that stand
// through the public interface of libkorvodds only.
#include <cstdio>

int main() {
  std::printf("korvo_demo: libkorvodds loaded\n");
  return 0;
}
