// How the records handed to the security plug-in are filled from the core's
// QoS policies: at most 16 entries of a list, texts cut to their field.
// Every function writes only the fields it names into a record the caller
// zero-filled.
#pragma once

#include <cstdint>

#include <korvodds/dcps_seq.h>
#include <korvodds/dds_qos.h>

#include "security_records.h"

// A GUID as the plug-in sees it: the 12-byte prefix, then the entity id most
// significant byte first.
void PMD_write_guid(uint8_t guid[16], const uint8_t prefix[12], uint32_t entity_id);

// The property and binary property sequences of a property policy (a null
// sequence leaves its count 0). Text values are copied as given; a binary
// value carries its first min(length, 4,096) bytes and that count.
void PMD_PropertyQos_fill(PMD_PropertyQos *out, const dds_PropertyQosPolicy &policy);

// The first min(length, 16) tags; returns the count stored.
uint16_t PMD_fill_data_tags(PMD_DataTag *out, const dds_TagSeq *tags);

// An endpoint's group partition names (null: the endpoint has no publisher or
// subscriber; the count stays 0). Of the first 16 names each non-empty one
// takes the next entry: its length (at most 255) and at most 255 bytes.
void PMD_EndpointQos_fill_partitions(PMD_EndpointQos *out, const dds_StringSeq *names);
