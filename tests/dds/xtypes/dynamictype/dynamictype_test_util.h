// Helpers of the dynamic-type tests: the library logger routed to memory, a
// fresh factory per test, and short ways to make types and members.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <korvodds/cdr.h>
#include <korvodds/dynamictype.h>
#include <korvodds/glog.h>

#include "dynamic_type.h"
#include "rtps_time.h"

namespace korvo::dyntype::test {

// Routes a logger (the library's by default, or the process-wide one the IDL
// documents write to) to a memory stream for the lifetime of the object.
class LogCapture {
 public:
  explicit LogCapture(glog **slot = &KORVODDS_LOG) : slot_(slot) {
    EXPECT_TRUE(logger_init());
    stream_ = open_memstream(&data_, &size_);
    glog_config config;
    glog_copy_default_config_stdout(&config);
    config.stream = stream_;
    config.level = GLOG_LEVEL_VERBOSE;
    config.flush = true;
    log_ = glog_create(&config);
    log_->file = stream_;
    saved_ = *slot_;
    *slot_ = log_;
  }
  ~LogCapture() {
    *slot_ = saved_;
    glog_destroy(log_);
    std::fclose(stream_);
    std::free(data_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  std::string text() {
    std::fflush(stream_);
    return std::string(data_, size_);
  }
  bool has(const std::string &line) { return text().find(line) != std::string::npos; }

 private:
  glog **slot_;
  FILE *stream_ = nullptr;
  char *data_ = nullptr;
  size_t size_ = 0;
  glog *log_ = nullptr;
  glog *saved_ = nullptr;
};

// The process-wide logger's capture.
class GlobalLogCapture : public LogCapture {
 public:
  GlobalLogCapture() : LogCapture(&GLOG_GLOBAL_INSTANCE) {}
};

// Each test starts and ends without a factory, so what it leaves behind is
// freed (LeakSanitizer would report what the factory failed to free).
class DynamicTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dds_DynamicTypeBuilderFactory_delete_instance();
    factory_ = dds_DynamicTypeBuilderFactory_get_instance();
    ASSERT_NE(factory_, nullptr);
  }
  void TearDown() override { dds_DynamicTypeBuilderFactory_delete_instance(); }

  dds_DynamicType *primitive(uint8_t kind) { return dds_DynamicTypeBuilderFactory_get_primitive_type(factory_, kind); }

  dds_DynamicType *string_type(uint32_t bound) {
    dds_DynamicTypeBuilder *b = dds_DynamicTypeBuilderFactory_create_string_type(factory_, bound);
    return b != nullptr ? dds_DynamicTypeBuilder_build(b) : nullptr;
  }

  dds_DynamicTypeBuilder *aggregate(uint8_t kind, const char *name, dds_DynamicType *base = nullptr,
                                    dds_DynamicType *discriminator = nullptr, uint32_t extensibility = 0) {
    dds_TypeDescriptor d{};
    d.kind = kind;
    std::snprintf(d.name, sizeof d.name, "%s", name);
    d.base_type = base;
    d.discriminator_type = discriminator;
    d.extensibility_kind = extensibility;
    return dds_DynamicTypeBuilderFactory_create_type(factory_, &d);
  }

  // Adds a member; labels end at the first INT32_MIN.
  dds_ReturnCode_t add(dds_DynamicTypeBuilder *b, const char *name, uint32_t id, uint32_t index, dds_DynamicType *type,
                       std::initializer_list<int32_t> labels = {}, uint32_t try_construct = dds_DISCARD_TRY_CONSTRUCT) {
    dds_MemberDescriptor m{};
    std::snprintf(m.name, sizeof m.name, "%s", name);
    m.id = id;
    m.index = index;
    m.type = type;
    m.try_construct_kind = try_construct;
    if (labels.size() != 0) {
      m.label = dds_LongSeq_create(8);
      for (int32_t l : labels) dds_LongSeq_add(m.label, l);
    }
    const dds_ReturnCode_t rc = dds_DynamicTypeBuilder_add_member(b, &m);
    dds_LongSeq_delete(m.label);
    return rc;
  }

  dds_DynamicTypeBuilderFactory *factory_ = nullptr;
};

// The library's normalised text of a metastring, or "<none>".
inline std::string normalised(const char *metastring) {
  cdr_meta *meta = nullptr;
  if (metastring == nullptr || cdr_parse(&meta, metastring) <= 0) return "<none>";
  char *text = cdr_to_string(meta);
  std::string out = text != nullptr ? text : "<none>";
  std::free(text);
  cdr_free_meta(meta);
  return out;
}

inline std::string snippet_of(const dds_DynamicType *type) {
  return type != nullptr && type->snippet != nullptr ? type->snippet : "<none>";
}

}  // namespace korvo::dyntype::test
