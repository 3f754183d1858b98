// Loading discovery installs its function table into the domain entities.
#include <gtest/gtest.h>

#include "discovery_ops.h"
#include "remote_participant.h"

TEST(DiscoveryInstall, TableIsInstalledAtLoad) {
  ASSERT_NE(DomainParticipant_discovery_ops(), nullptr);
  EXPECT_EQ(DomainParticipant_discovery_ops(), Discovery_ops_table());
}
