// Expectations the exchange tests share: a burst passes whole, and the
// writer hears every sample acknowledged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <future>

#include "exchange_flow.h"

namespace korvo::test {

// `writer` writes `count` samples over `instances` instances on another
// thread while this one takes them from `reader`: every sample is written
// and taken, once, in order per instance and intact.
inline void expect_burst_passes(dds_DataWriter *writer, dds_DataReader *reader, int32_t instances, int32_t count) {
  auto written = std::async(std::launch::async, [=] { return write_flow(writer, instances, count); });
  FlowCheck check(instances);
  EXPECT_EQ(take_flow(reader, uint64_t(count), check), uint64_t(count));
  EXPECT_EQ(written.get(), dds_RETCODE_OK);
  EXPECT_EQ(check.faults(), "");
}

// Every sample `writer` wrote is acknowledged (a guard of 30 s against a hang).
inline void expect_acknowledged(dds_DataWriter *writer) {
  const dds_Duration_t limit{30, 0};
  EXPECT_EQ(dds_DataWriter_wait_for_acknowledgments(writer, &limit), dds_RETCODE_OK);
}

}  // namespace korvo::test
