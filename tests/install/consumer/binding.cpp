// Builds against the installed C++ binding through find_package(KorvoDDS):
// a participant with a publisher and a subscriber, and a refused domain
// thrown as dds::core::Error.
#include <iostream>

#include <korvodds/dds.hpp>

int main() {
  dds::domain::DomainParticipant dp(0);
  dds::pub::Publisher pub(dp);
  dds::sub::Subscriber sub(dp);
  try {
    dds::domain::DomainParticipant beyond(233);
    std::cerr << "domain 233 was accepted\n";
    return 1;
  } catch (const dds::core::Error &e) {
    std::cout << "refused: " << e.what() << std::endl;
  }
  return 0;
}
