// Fuzz target for DDS-XML profile documents: any bytes are loaded as a
// document (parsed and validated), validated again as a text, and when they
// load, every QoS element is applied to a record of every entity type and
// every profile of every QoS library is resolved for every type, with and
// without a topic name. Nothing may crash, hang or leak whatever the
// document holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <korvodds/dds_qos.h>
#include <korvodds/dds_xml.h>
#include <korvodds/glog.h>

#include "ddsxml.h"
#include "parser.h"
#include "xml_tree.h"

namespace {

struct Records {
  dds_DomainParticipantQos participant{};
  dds_TopicQos topic{};
  dds_PublisherQos publisher{};
  dds_SubscriberQos subscriber{};
  dds_DataWriterQos writer{};
  dds_DataReaderQos reader{};
  Records() {
    dds_DomainParticipantQos_create(&participant);
    dds_TopicQos_create(&topic);
    dds_PublisherQos_create(&publisher);
    dds_SubscriberQos_create(&subscriber);
    dds_DataWriterQos_create(&writer);
    dds_DataReaderQos_create(&reader);
  }
  ~Records() {
    dds_DomainParticipantQos_finalize(&participant);
    dds_TopicQos_finalize(&topic);
    dds_PublisherQos_finalize(&publisher);
    dds_SubscriberQos_finalize(&subscriber);
    dds_DataWriterQos_finalize(&writer);
    dds_DataReaderQos_finalize(&reader);
  }
  void *of(int32_t type) {
    void *records[] = {&participant, &topic, &publisher, &subscriber, &writer, &reader};
    return records[type];
  }
};

// Every element of the tree in document order, at most `limit` of them.
void collect(const XmlElement *e, std::vector<const XmlElement *> &out, size_t limit) {
  for (; e != nullptr && out.size() < limit; e = xml_next_sibling(e)) {
    out.push_back(e);
    collect(xml_first_child(e), out, limit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The validator prints one refusal on standard output; libFuzzer reports on
  // standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Error lines are formatted (the line counting runs) but go to the null
  // device with standard output.
  if (GLOG_GLOBAL_INSTANCE != nullptr) glog_set_level(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR);
  const std::string text(reinterpret_cast<const char *>(data), size);
  (void)dds_xml_validate(text.c_str());
  DomTree *tree = Parser_create_dom_tree_expr(text.c_str());
  if (tree == nullptr) return 0;
  const XmlElement *root = xml_root(tree->docs[0]);

  std::vector<const XmlElement *> elements;
  collect(xml_first_child(root), elements, 300);
  Records records;
  for (const XmlElement *e : elements)
    for (int32_t type = 0; type < 6; ++type) (void)Parser_apply_qos(e, records.of(type), type);

  std::vector<std::string> names;
  for (const XmlElement *lib = xml_child(root, "qos_library"); lib != nullptr && names.size() < 32;
       lib = xml_next(lib)) {
    const char *lib_name = xml_attr(lib, "name");
    for (const XmlElement *p = xml_first_child(lib); p != nullptr && names.size() < 32; p = xml_next_sibling(p)) {
      const char *name = xml_attr(p, "name");
      if (lib_name != nullptr && name != nullptr) names.push_back(std::string(lib_name) + "::" + name);
    }
  }
  for (const std::string &name : names) {
    for (int32_t type = 0; type < 6; ++type) {
      Records fresh;
      (void)Parser_get_entity_qos_from_profile(tree, name.c_str(), type, fresh.of(type), nullptr, nullptr);
      (void)Parser_get_entity_qos_from_profile(tree, name.c_str(), type, fresh.of(type), "SensorTemperature", nullptr);
    }
  }
  // Entity elements at the root, on top of their parent's defaults.
  static constexpr const char *kEntities[] = {"domain_participant", "topic",       "publisher",
                                              "subscriber",         "data_writer", "data_reader"};
  for (int32_t type = 0; type < 6; ++type) {
    Records defaults;
    for (const XmlElement *e = xml_child(root, kEntities[type]); e != nullptr; e = xml_next(e)) {
      Records out;
      void *record = out.of(type);
      // The entity getter fills a record without sequences of its own.
      if (type == 0) dds_DomainParticipantQos_finalize(static_cast<dds_DomainParticipantQos *>(record));
      if (type == 1) dds_TopicQos_finalize(static_cast<dds_TopicQos *>(record));
      if (type == 2) dds_PublisherQos_finalize(static_cast<dds_PublisherQos *>(record));
      if (type == 3) dds_SubscriberQos_finalize(static_cast<dds_SubscriberQos *>(record));
      if (type == 4) dds_DataWriterQos_finalize(static_cast<dds_DataWriterQos *>(record));
      if (type == 5) dds_DataReaderQos_finalize(static_cast<dds_DataReaderQos *>(record));
      (void)Parser_get_entity_qos(tree, defaults.of(type), e, type, record);
    }
  }
  Parser_destroy_dom_tree(tree);
  return 0;
}
