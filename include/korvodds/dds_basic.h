/* Basic value types shared by the whole public interface: return codes,
 * public time and duration records, instance handles, data representations. */
#pragma once

#include <stdint.h>
#include <korvodds/export.h>

KORVO_BEGIN_DECLS

/* Result of every public call: 0 OK ... 13 NOT_ALLOWED_BY_SECURITY. */
typedef int32_t dds_ReturnCode_t;
enum {
  dds_RETCODE_OK = 0,
  dds_RETCODE_ERROR = 1,
  dds_RETCODE_UNSUPPORTED = 2,
  dds_RETCODE_BAD_PARAMETER = 3,
  dds_RETCODE_PRECONDITION_NOT_MET = 4,
  dds_RETCODE_OUT_OF_RESOURCES = 5,
  dds_RETCODE_NOT_ENABLED = 6,
  dds_RETCODE_IMMUTABLE_POLICY = 7,
  dds_RETCODE_INCONSISTENT_POLICY = 8,
  dds_RETCODE_ALREADY_DELETED = 9,
  dds_RETCODE_TIMEOUT = 10,
  dds_RETCODE_NO_DATA = 11,
  dds_RETCODE_ILLEGAL_OPERATION = 12,
  dds_RETCODE_NOT_ALLOWED_BY_SECURITY = 13
};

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
