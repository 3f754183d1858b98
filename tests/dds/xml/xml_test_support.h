// Helpers of the DDS-XML tests: documents from text, document lists, one
// record of every QoS kind, and the capture of the library log (the
// configuration tests' helpers serve here too).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <korvodds/dds_qos.h>

#include "dds/core/config/config_test_support.h"
#include "parser.h"
#include "rtps_time.h"
#include "xml_tree.h"

namespace korvo::test {

struct DocDeleter {
  void operator()(XmlDocument *d) const { xml_free(d); }
};
using Doc = std::unique_ptr<XmlDocument, DocDeleter>;

inline Doc doc_of(const std::string &text) {
  XmlParseError error;
  Doc d(xml_parse_text(text.data(), text.size(), &error));
  EXPECT_TRUE(d) << error.line << ": " << error.message << "\n" << text;
  return d;
}

struct DomTreeDeleter {
  void operator()(DomTree *t) const {
    if (t != nullptr) Parser_destroy_dom_tree(t);
  }
};
using TreePtr = std::unique_ptr<DomTree, DomTreeDeleter>;

// A document list of the texts, in order (parsed, not validated).
inline TreePtr tree_of_texts(const std::vector<std::string> &texts) {
  TreePtr tree(DomTree_create(4));
  for (const std::string &t : texts) {
    Doc d = doc_of(t);
    if (d && DomTree_add(tree.get(), d.get())) (void)d.release();
  }
  return tree;
}

// One record of every entity type, made from the current defaults.
struct AllQos {
  dds_DomainParticipantQos participant{};
  dds_TopicQos topic{};
  dds_PublisherQos publisher{};
  dds_SubscriberQos subscriber{};
  dds_DataWriterQos writer{};
  dds_DataReaderQos reader{};
  AllQos() {
    EXPECT_EQ(dds_DomainParticipantQos_create(&participant), dds_RETCODE_OK);
    EXPECT_EQ(dds_TopicQos_create(&topic), dds_RETCODE_OK);
    EXPECT_EQ(dds_PublisherQos_create(&publisher), dds_RETCODE_OK);
    EXPECT_EQ(dds_SubscriberQos_create(&subscriber), dds_RETCODE_OK);
    EXPECT_EQ(dds_DataWriterQos_create(&writer), dds_RETCODE_OK);
    EXPECT_EQ(dds_DataReaderQos_create(&reader), dds_RETCODE_OK);
  }
  ~AllQos() {
    dds_DomainParticipantQos_finalize(&participant);
    dds_TopicQos_finalize(&topic);
    dds_PublisherQos_finalize(&publisher);
    dds_SubscriberQos_finalize(&subscriber);
    dds_DataWriterQos_finalize(&writer);
    dds_DataReaderQos_finalize(&reader);
  }
  AllQos(const AllQos &) = delete;
  AllQos &operator=(const AllQos &) = delete;
  void *of(int32_t type) {
    void *records[] = {&participant, &topic, &publisher, &subscriber, &writer, &reader};
    return records[type];
  }
};

// The lines written to the library logger while it lives ("E message").
class XmlLog {
 public:
  XmlLog() : capture_(GLOG_LEVEL_VERBOSE, &KORVODDS_LOG) {}
  Lines lines() const { return capture_.lines(); }
  // The error, severe and fatal lines.
  Lines errors() const {
    Lines out;
    for (const std::string &l : capture_.lines())
      if (!l.empty() && std::strchr("ESF", l[0]) != nullptr) out.push_back(l);
    return out;
  }

 private:
  LogCapture capture_;
};

}  // namespace korvo::test
