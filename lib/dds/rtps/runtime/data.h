// The Data record: one RTPS submessage or sample, in either direction, with
// its payload references; plus the RTPS layer's return-code texts and the
// default multicast group.
//
// The record is a fixed 256-byte layout and also a format: the shared-memory
// transport copies bytes 0-63 and a tail by kind between processes, so every
// offset below is pinned. Integers are in host order; pointer-valued fields
// mean nothing outside the process that wrote them.
//
// Ownership and threading: whoever holds a pointer holds one count
// (`ref_count`). A record is filled by the one thread that made it before
// anyone else sees it; the payload accessors take no lock. The one exception
// is serialization on demand, which any holder may start: a once-flag
// (`serialize_state`) lets exactly one thread serialize, and `serialized` and
// `serialized_size` are read and written atomically so that other holders
// see either no stream or the finished one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ref.h"
#include "rtps_time.h"

struct arch_nicinfo;
struct dds_TypeSupport;
struct pn_rangeset;

typedef uint8_t rtps_GuidPrefix[12];
typedef uint32_t rtps_EntityId;  // entity key << 8 | kind, host order
typedef int64_t rtps_SequenceNumber;
typedef uint8_t rtps_KeyHash[16];

// Submessage ids the record carries in `kind`.
enum : uint16_t {
  RTPS_KIND_PAD = 0x01,
  RTPS_KIND_ACKNACK = 0x06,
  RTPS_KIND_HEARTBEAT = 0x07,
  RTPS_KIND_GAP = 0x08,
  RTPS_KIND_INFO_TS = 0x09,
  RTPS_KIND_INFO_SRC = 0x0C,
  RTPS_KIND_INFO_REPLY_IP4 = 0x0D,
  RTPS_KIND_INFO_DST = 0x0E,
  RTPS_KIND_INFO_REPLY = 0x0F,
  RTPS_KIND_NACK_FRAG = 0x12,
  RTPS_KIND_HEARTBEAT_FRAG = 0x13,
  RTPS_KIND_DATA = 0x15,
  RTPS_KIND_DATA_FRAG = 0x16,
  RTPS_KIND_SEC_PREFIX = 0x31,
  RTPS_KIND_SRTPS_PREFIX = 0x33
};

// Values of `serialize_state`: no serialization yet, one running, done (the
// stream, or nothing when the sample could not be serialized, is final).
enum : uint8_t { DATA_SERIALIZE_IDLE = 0, DATA_SERIALIZE_RUNNING = 1, DATA_SERIALIZE_DONE = 2 };

// Sample states of a record held in a reader's history.
enum : uint32_t { DATA_SAMPLE_READ = 1, DATA_SAMPLE_NOT_READ = 2 };
enum : uint32_t { DATA_VIEW_NEW = 1, DATA_VIEW_NOT_NEW = 2 };
enum : uint32_t {
  DATA_INSTANCE_ALIVE = 1,
  DATA_INSTANCE_NOT_ALIVE_DISPOSED = 2,
  DATA_INSTANCE_NOT_ALIVE_NO_WRITERS = 4
};

// Largest bitmap of a GAP, ACKNACK or NACK_FRAG: 256 bits in eight words;
// bit i is bit (31 - i % 32) of word i / 32.
inline constexpr uint32_t DATA_BITMAP_WORDS = 8;

// ---- Tails by kind (bytes 64-247) ---------------------------------------------

struct DataHeartbeat {  // 0x07
  rtps_SequenceNumber first_sn;
  rtps_SequenceNumber last_sn;
  uint32_t count;
  uint8_t liveliness;
  uint8_t final;
  uint8_t reserved[2];
};

struct DataHeartbeatFrag {  // 0x13
  rtps_SequenceNumber writer_sn;
  uint32_t last_fragment_num;
  uint32_t count;
};

struct DataGap {  // 0x08
  rtps_SequenceNumber gap_start;
  rtps_SequenceNumber bitmap_base;
  uint32_t num_bits;
  uint32_t bitmap[DATA_BITMAP_WORDS];
  uint8_t reserved[4];
};

struct DataAckNack {  // 0x06
  rtps_SequenceNumber bitmap_base;
  uint32_t num_bits;
  uint32_t count;
  uint8_t final;
  uint8_t reserved0[3];
  uint32_t bitmap[DATA_BITMAP_WORDS];
  uint8_t reserved1[4];
};

struct DataNackFrag {  // 0x12
  rtps_SequenceNumber writer_sn;
  uint32_t bitmap_base;
  uint32_t num_bits;
  uint32_t count;
  uint32_t bitmap[DATA_BITMAP_WORDS];
  uint8_t reserved[4];
};

struct DataSecure {       // 0x31, 0x33: the secured submessage kept whole
  uint8_t *secure_bytes;  // heap copy owned by the record
  uint32_t secure_length;
};

struct DataSample {  // 0x15, 0x16
  rtps_SequenceNumber sequence_number;
  rtps_KeyHash key_hash;       // zero when unkeyed or not yet known
  DataRef *inline_qos;         // wire form, sentinel included; counted
  uint32_t inline_qos_length;  // 0: no inline QoS
  uint8_t reserved0[4];
  int64_t shared_slot;  // > 0: slot of the writer's shared sample pool
  uint8_t payload_is_serialized;
  // Once-flag of serialization on demand (atomic): DATA_SERIALIZE_*. Means
  // nothing outside this process: written as 0 into shared-memory images.
  uint8_t serialize_state;
  uint8_t reserved1[6];
  dds_TypeSupport *type_support;  // serializes the sample on demand; not counted
  int16_t representation;         // dds_DataRepresentationId_t of that serialization
  uint8_t reserved2[6];
  DataStreamRef *serialized;    // encapsulated payload; counted; atomic
  uint64_t serialized_size;     // atomic: published after `serialized`
  DataStreamRef *deserialized;  // the sample itself; counted
  uint64_t deserialized_size;
  DataRef *stream_context;          // memory: a cdr_stream (incremental decoding); counted
  void *reserved3;                  // always null
  pn_rangeset *fragments_received;  // reassembly progress; owned
  uint32_t fragment_starting_num;   // DATA_FRAG, from 1
  uint16_t fragments_in_submessage;
  uint8_t reserved4[2];
  uint32_t fragment_size;
  uint32_t sample_size;
  void *instance;  // instance-table record; not counted
  // The matched remote writer proxy's embedded EntityRef (the proxy is its
  // `object`); the record holds one count on it.
  EntityRef *writer_proxy;
  rtps_Time lifespan_expiration;  // all ones: never
  uint32_t sample_state;
  uint32_t view_state;
  uint32_t instance_state;
  int32_t sample_rank;
};

struct Data {
  uint8_t vendor_id[2];
  rtps_GuidPrefix source_prefix;
  rtps_GuidPrefix destination_prefix;
  uint8_t reserved0[2];
  rtps_EntityId writer_id;
  rtps_EntityId reader_id;
  uint8_t reserved1[4];
  rtps_Time source_timestamp;
  rtps_Time timestamp;
  uint8_t flags;
  // 1 when the security plug-in opened the protected submessage or message
  // this record came in; a peer cannot set it from the wire.
  uint8_t opened;
  uint16_t kind;
  uint8_t reserved3[4];
  union {
    DataHeartbeat heartbeat;
    DataHeartbeatFrag heartbeat_frag;
    DataGap gap;
    DataAckNack acknack;
    DataNackFrag nack_frag;
    DataSecure secure;
    DataSample sample;
  };
  int32_t ref_count;  // atomic; 1 after creation
  uint8_t reserved4[4];
};

// Bytes of the head that every kind shares, and the tail each kind sends
// through shared memory.
inline constexpr size_t DATA_HEAD_SIZE = 64;
inline constexpr size_t DATA_HEARTBEAT_TAIL = 24;
inline constexpr size_t DATA_HEARTBEAT_FRAG_TAIL = 16;
inline constexpr size_t DATA_BITMAP_TAIL = 56;  // GAP, ACKNACK, NACK_FRAG
inline constexpr size_t DATA_SAMPLE_TAIL = 144;

#define DATA_OFFSET(member, at) static_assert(offsetof(Data, member) == (at), #member)
static_assert(sizeof(Data) == 256);
static_assert(alignof(Data) == 8);
DATA_OFFSET(vendor_id, 0);
DATA_OFFSET(source_prefix, 2);
DATA_OFFSET(destination_prefix, 14);
DATA_OFFSET(writer_id, 28);
DATA_OFFSET(reader_id, 32);
DATA_OFFSET(source_timestamp, 40);
DATA_OFFSET(timestamp, 48);
DATA_OFFSET(flags, 56);
DATA_OFFSET(kind, 58);
DATA_OFFSET(heartbeat.first_sn, 64);
DATA_OFFSET(heartbeat.last_sn, 72);
DATA_OFFSET(heartbeat.count, 80);
DATA_OFFSET(heartbeat.liveliness, 84);
DATA_OFFSET(heartbeat.final, 85);
DATA_OFFSET(heartbeat_frag.writer_sn, 64);
DATA_OFFSET(heartbeat_frag.last_fragment_num, 72);
DATA_OFFSET(heartbeat_frag.count, 76);
DATA_OFFSET(gap.gap_start, 64);
DATA_OFFSET(gap.bitmap_base, 72);
DATA_OFFSET(gap.num_bits, 80);
DATA_OFFSET(gap.bitmap, 84);
DATA_OFFSET(acknack.bitmap_base, 64);
DATA_OFFSET(acknack.num_bits, 72);
DATA_OFFSET(acknack.count, 76);
DATA_OFFSET(acknack.final, 80);
DATA_OFFSET(acknack.bitmap, 84);
DATA_OFFSET(nack_frag.writer_sn, 64);
DATA_OFFSET(nack_frag.bitmap_base, 72);
DATA_OFFSET(nack_frag.num_bits, 76);
DATA_OFFSET(nack_frag.count, 80);
DATA_OFFSET(nack_frag.bitmap, 84);
DATA_OFFSET(secure.secure_bytes, 64);
DATA_OFFSET(secure.secure_length, 72);
DATA_OFFSET(sample.sequence_number, 64);
DATA_OFFSET(sample.key_hash, 72);
DATA_OFFSET(sample.inline_qos, 88);
DATA_OFFSET(sample.inline_qos_length, 96);
DATA_OFFSET(sample.shared_slot, 104);
DATA_OFFSET(sample.payload_is_serialized, 112);
DATA_OFFSET(sample.serialize_state, 113);
DATA_OFFSET(sample.type_support, 120);
DATA_OFFSET(sample.representation, 128);
DATA_OFFSET(sample.serialized, 136);
DATA_OFFSET(sample.serialized_size, 144);
DATA_OFFSET(sample.deserialized, 152);
DATA_OFFSET(sample.deserialized_size, 160);
DATA_OFFSET(sample.stream_context, 168);
DATA_OFFSET(sample.reserved3, 176);
DATA_OFFSET(sample.fragments_received, 184);
DATA_OFFSET(sample.fragment_starting_num, 192);
DATA_OFFSET(sample.fragments_in_submessage, 196);
DATA_OFFSET(sample.fragment_size, 200);
DATA_OFFSET(sample.sample_size, 204);
DATA_OFFSET(sample.instance, 208);
DATA_OFFSET(sample.writer_proxy, 216);
DATA_OFFSET(sample.lifespan_expiration, 224);
DATA_OFFSET(sample.sample_state, 232);
DATA_OFFSET(sample.view_state, 236);
DATA_OFFSET(sample.instance_state, 240);
DATA_OFFSET(sample.sample_rank, 244);
DATA_OFFSET(ref_count, 248);
#undef DATA_OFFSET
static_assert(offsetof(Data, heartbeat) + sizeof(DataHeartbeat) == DATA_HEAD_SIZE + DATA_HEARTBEAT_TAIL);
static_assert(offsetof(Data, heartbeat_frag) + sizeof(DataHeartbeatFrag) == DATA_HEAD_SIZE + DATA_HEARTBEAT_FRAG_TAIL);
static_assert(sizeof(DataGap) == DATA_BITMAP_TAIL && sizeof(DataAckNack) == DATA_BITMAP_TAIL &&
              sizeof(DataNackFrag) == DATA_BITMAP_TAIL);
static_assert(offsetof(DataSample, instance) == DATA_SAMPLE_TAIL);
static_assert(sizeof(DataSample) == 256 - DATA_HEAD_SIZE - 8);

// True for DATA and DATA_FRAG, whose tail holds payload references.
inline bool Data_is_sample(const Data *data) {
  return data->kind == RTPS_KIND_DATA || data->kind == RTPS_KIND_DATA_FRAG;
}

// Whether a DATA record's payload is a serialized key (DATA's key flag 0x08
// without its data flag 0x04), as a dispose or unregister may carry, rather
// than a sample: it names the instance and is never read as data. A writer
// marks such a record the same way, and every delivery path keeps the mark.
inline bool Data_is_key_only(const Data *d) {
  return (d->flags & 0x0C) == 0x08;
}

// The flags a DATA submessage would carry for a sample that arrived as
// DATA_FRAG: the two submessages place the key flag differently (DATA_FRAG
// 0x04, DATA 0x08, where DATA has its data flag), so a reassembled sample takes
// DATA's layout before anything reads it as a DATA record: a key-only sample
// keeps its key flag, any other becomes a data sample. The endianness and
// inline-QoS flags sit alike in both.
inline uint8_t Data_flags_of_reassembled(uint8_t frag_flags) {
  constexpr uint8_t kFragKey = 0x04, kDataPresent = 0x04, kDataKey = 0x08;
  return uint8_t((frag_flags & 0x03) | ((frag_flags & kFragKey) != 0 ? kDataKey : kDataPresent));
}

// Bytes a DATA_FRAG must carry for the fragments it names, or 0 when they do
// not belong to its sample: numbers from 1 up to ceil(sample_size /
// fragment_size), only the sample's last fragment short. Later stages rely on
// this of every DATA_FRAG record, whichever way it arrived.
inline uint64_t DataSample_fragment_bytes(const DataSample &s) {
  if (s.fragment_size == 0 || s.fragment_starting_num == 0 || s.fragments_in_submessage == 0) return 0;
  const uint64_t last = (uint64_t(s.sample_size) + s.fragment_size - 1) / s.fragment_size;
  const uint64_t end = uint64_t(s.fragment_starting_num) + s.fragments_in_submessage - 1;
  if (end > last) return 0;
  const uint64_t last_size = end == last ? s.sample_size - uint64_t(s.fragment_size) * (last - 1) : s.fragment_size;
  return uint64_t(s.fragment_size) * (s.fragments_in_submessage - 1) + last_size;
}

// ---- Life and counting ------------------------------------------------------

// Every byte zero, vendor id 01 11, count 1; null when memory is short.
Data *Data_alloc();
// A copy with count 1. DATA and DATA_FRAG share the payload references (each
// raised), take their own count on `writer_proxy` (null when it is dying) and
// start without `fragments_received`; secured kinds get their own copy of the
// secured bytes. A stream serialized on demand is shared once it is
// published; a clone taken while none is, serializes on its own when asked.
// Null for null or when memory is short.
Data *Data_clone(const Data *data);
// The record with one more count; null for null, and null after logging
// "RTPS/Data Race Condition Detected" (level 6) when the count is already zero.
Data *Data_acquire(Data *data);
// Drop one count; the last one releases what the record owns, then the record.
void Data_free(Data *data);
// Data_free on each of `count` records (nulls skipped), in order. Records
// made and last touched on other cores (a writer history's acknowledged
// samples) stall a thread at every count they hold; this fetches the lines
// of the next few records and of their payload heads ahead of each release,
// so that those misses overlap instead of coming one after another.
void Data_free_batch(Data *const *records, size_t count);
// Data_acquire on each of `count` records (nulls skipped), the count lines of
// the next few fetched for writing ahead of each: a writer history read under
// its mutex takes a count on records the writing thread made on another core,
// and one miss after another held the mutex (and the writes) that long.
void Data_acquire_batch(Data *const *records, size_t count);
// The prefetches Data_free_batch makes, for a walk over records of another
// shape (a reader's take): Data_fetch_record asks for every line of a
// record in the state its release needs, Data_fetch_references (a step
// later, once the record's lines are here) for the count lines of what it
// holds: payload heads and the writer's reference. Records DATA_FETCH_AHEAD
// places ahead for the references and twice that for the records cover a
// miss to another core at the pace of a release, and the lines are still
// here when used. Nothing is written; null is ignored.
#define DATA_FETCH_AHEAD 4
void Data_fetch_record(const Data *data);
void Data_fetch_references(const Data *data);

// ---- Payload accessors (no locks) --------------------------------------------

// Give the record a new stream of `size` zeroed (or, dirty, uninitialised)
// bytes, release the stream it held, set `serialized_size`; answer the bytes.
// Null for a null record or when the stream cannot be made (`serialized`
// then null, `serialized_size` 0). Owner only (before the record is shared):
// also rearms serialization on demand.
void *Data_alloc_serialized(Data *data, size_t size);
void *Data_alloc_serialized_dirty(Data *data, size_t size);
// Store a stream and its size; what the record held is left alone (the
// caller released or handed it over). Null records are ignored. Owner only;
// rearms serialization on demand.
void Data_set_serialized_data(Data *data, DataStreamRef *stream, uint64_t size);
void Data_set_deserialized_data(Data *data, DataStreamRef *stream, uint64_t size);
// Take one count on the proxy behind `proxy_ref` for the record, releasing the
// one it held. False (slot cleared) when `proxy_ref` is dying.
bool Data_set_writer_proxy(Data *data, EntityRef *proxy_ref);
// Bytes of the deserialized sample, or null.
void *Data_get_deserialized_data(const Data *data);
// The serialized payload (encapsulation header first) and its size. A record
// holding only its deserialized sample is serialized on first use with its
// `type_support` in its `representation`, exactly once even when several
// holders ask at the same time (the others wait for that stream); later calls
// find the stream. Without a deserialized sample: whatever `serialized`
// holds. A sample the type support cannot size or serialize yields no stream
// (null, 0), and is not tried again. Null record: null, 0.
void *Data_get_serialized_data(Data *data);
uint64_t Data_get_serialized_size(Data *data);
// `serialized_size` when not 0, else `deserialized_size`; 0 for null.
uint64_t Data_get_payload_size(const Data *data);
// A stream with bytes and a size that is not 0; false for null.
bool Data_has_serialized(const Data *data);
bool Data_has_deserialized(const Data *data);
bool Data_has_data(const Data *data);

// Finalizer that readers give to a DataStreamRef holding a deserialized
// sample, with the sample's dds_TypeSupport as context: clears what the
// sample owns (dds_TypeSupport_clear; a dynamic type's sample is handed over
// in a two-word holder {0, sample}). The stream's memory is freed afterwards.
void DeserializedPayload_finalize(void *type_support, void *sample);

// ---- Diagnostics and helpers -------------------------------------------------

// A readable block about the record on `stream`.
void Data_dump(const Data *data, const char *title, FILE *stream);

typedef int32_t rtps_ReturnCode;
enum : rtps_ReturnCode {
  rtps_RETCODE_OK = 0,
  rtps_RETCODE_ERROR = 1,
  rtps_RETCODE_BAD_PARAMETER = 2,
  rtps_RETCODE_ILLEGAL_LENGTH = 3,
  rtps_RETCODE_INVALID_MAGIC = 4,
  rtps_RETCODE_OUT_OF_RESOURCES = 5,
  rtps_RETCODE_UNSUPPORTED = 6
};
// "rtps_RETCODE_OK" ... "rtps_RETCODE_UNSUPPORTED"; "Unknown" otherwise.
const char *rtps_ReturnCode_to_string(rtps_ReturnCode code);

// "239.255.0.1" for an IPv4 interface, "FF12:FF::1" for IPv6, "" otherwise
// (and for null).
const char *get_multicast_addr(const arch_nicinfo *nic);
