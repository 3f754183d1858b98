// The korvoidl program: everything happens in the driver.
#include "driver.h"

int main(int argc, char *argv[]) {
  return korvoidl_main(argc, argv);
}
