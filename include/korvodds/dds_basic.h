/* Basic value types shared by the whole public interface: return codes,
 * public time and duration records, instance handles, data representations. */
#ifndef KORVODDS_DDS_BASIC_H
#define KORVODDS_DDS_BASIC_H

#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Result of every public call: 0 OK ... 13 NOT_ALLOWED_BY_SECURITY. */
typedef int32_t dds_ReturnCode_t;

/* Handle of a registered instance or of an entity; 0 is "nil". */
typedef int64_t dds_InstanceHandle_t;

/* Data representation id: XCDR 0, XML 1, XCDR2 2, LZ4-compressed XCDR1 0x8001. */
typedef int16_t dds_DataRepresentationId_t;

/* A point in time at the public interface (seconds since the Unix epoch and
 * nanoseconds). Infinite is sec 0x7fffffff with nanosec 0xffffffff. */
typedef struct dds_Time_t {
  int32_t sec;
  uint32_t nanosec;
} dds_Time_t;

/* A span of time at the public interface; same layout and infinity as dds_Time_t. */
typedef struct dds_Duration_t {
  int32_t sec;
  uint32_t nanosec;
} dds_Duration_t;

KORVO_END_DECLS

#endif /* KORVODDS_DDS_BASIC_H */
