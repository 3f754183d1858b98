// Loading DDS-XML documents and the exported calls over them.

#include "ddsxml.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <korvodds/dds_xml.h>
#include <korvodds/glog.h>

#include "parser.h"
#include "rtps_time.h"
#include "validator.h"

// Builds DOM trees from files, text or the environment and answers the exported validation and QoS
// calls from them. Each document passes through add_document, which parses no further than the
// result it is given, validates it and hands it to the tree. The loaders return a tree the caller
// must destroy, or null if any document failed, never a partial tree. The QoS calls all go through
// get_profile_qos, which loads a tree, resolves one profile and destroys the tree again, so
// nothing is cached between calls.
#define XML_LOG(level, ...) GLOG_WRITE(library_log(), (level), __VA_ARGS__)

namespace {

// Initial size passed for a new tree, before the number of documents is known.
constexpr uint32_t kInitialDocuments = 16;
constexpr const char *kWorkingDirectoryProfile = "korvodds_profile.xml";

// The lines of one loader: the exported calls say "XML", the list loaders
// "XML/Parser".
struct LoadWords {
  // Used directly as the format string, so it needs exactly one %s for the path. The other three
  // are printed through "%s" and take no arguments.
  const char *open;  // with the path
  const char *parse;
  const char *validate;
  const char *add;
};
constexpr LoadWords kParserWords{"XML/Parser Cannot open xml file: %s", "XML/Parser Cannot parse xml root",
                                 "XML/Parser Cannot validate xml root", "XML/Parser Cannot add xml root to DOM tree"};
constexpr LoadWords kEnvWords{"XML Cannot open xml file: %s", "XML Cannot parse xml root",
                              "XML Cannot validate xml root", "XML Cannot add xml root"};

void log_parse_error(const XmlParseError &error) {
  XML_LOG(GLOG_LEVEL_ERROR, "XML/Parser Not well-formed at line %d: %s", error.line, error.message);
}

// Parses, validates and appends one document; false after the loader's line.
bool add_document(DomTree *tree, XmlDocument *doc, const XmlParseError &error, const LoadWords &words) {
  // Takes over `doc`: on success the tree owns it, on failure it is freed here, so callers must
  // not touch it afterwards. `error` is read only when `doc` is null.
  if (doc == nullptr) {
    log_parse_error(error);
    XML_LOG(GLOG_LEVEL_ERROR, "%s", words.parse);
    return false;
  }
  // Validation comes before the add, so a tree built here holds only documents that passed it.
  if (!Validator_validate(xml_root(doc))) {
    XML_LOG(GLOG_LEVEL_ERROR, "%s", words.validate);
    xml_free(doc);
    return false;
  }
  if (!DomTree_add(tree, doc)) {
    XML_LOG(GLOG_LEVEL_ERROR, "%s", words.add);
    xml_free(doc);
    return false;
  }
  return true;
}

bool add_file(DomTree *tree, const char *path, const LoadWords &words) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread during
  // the parse.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    XML_LOG(GLOG_LEVEL_ERROR, words.open, path);
    return false;
  }
  XmlParseError error;
  XmlDocument *doc = xml_parse_fd(fd, path, &error);
  // The descriptor is closed here whether or not parsing succeeded; the parser's result is judged
  // afterwards.
  close(fd);
  return add_document(tree, doc, error, words);
}

// Every ':'-separated path of `list` in order; false at the first that fails.
bool add_files(DomTree *tree, const std::string &list, const LoadWords &words) {
  // For "a.xml:b.xml" the first separator is at 5, so the path is characters 0 to 4 and the next
  // start is 6; no further separator is found, and the rest is the last path.
  size_t start = 0;
  while (true) {
    const size_t end = list.find(':', start);
    const std::string path = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry is not skipped: "a.xml:" has a second, empty path that can't be opened, so
    // the list fails. Documents added before that stay in the tree, which the caller has to
    // destroy.
    if (!add_file(tree, path.c_str(), words)) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

DomTree *new_tree(const char *nomem) {
  DomTree *tree = DomTree_create(kInitialDocuments);
  if (tree == nullptr) XML_LOG(GLOG_LEVEL_FATAL, "%s", nomem);
  return tree;
}

// Shared body of the exported QoS getters. `type` must be the entity kind that belongs to Qos; the
// wrappers below keep that pairing. `topic_name` stays null for the getters that take no topic.
template <typename Qos>
dds_ReturnCode_t get_profile_qos(const char *profile_files, const char *name_expr, int32_t type, Qos *qos,
                                 const char *topic_name = nullptr) {
  if (name_expr == nullptr) {
    XML_LOG(GLOG_LEVEL_ERROR, "XML Null pointer: name_expr");
    return dds_RETCODE_ERROR;
  }
  try {
    // The documents are read afresh on each call, so a changed file takes effect with the next
    // one.
    DomTree *tree = dds_xml_load(profile_files);
    if (tree == nullptr) return dds_RETCODE_ERROR;
    const bool ok = Parser_get_entity_qos_from_profile(tree, name_expr, type, qos, topic_name, nullptr);
    // Destroyed before the result is looked at, so both outcomes release the tree.
    Parser_destroy_dom_tree(tree);
    if (!ok) {
      XML_LOG(GLOG_LEVEL_ERROR, "XML Cannot get entity QoS from profile");
      return dds_RETCODE_ERROR;
    }
    return dds_RETCODE_OK;
  } catch (...) {
    XML_LOG(GLOG_LEVEL_FATAL, "XML out of memory: Cannot allocate xml tree");
    return dds_RETCODE_ERROR;
  }
}

}  // namespace

// Loads a ':'-separated list of files. If one path fails, the documents already loaded are
// destroyed with the tree and the result is null.
DomTree *Parser_create_dom_tree(const char *xml_paths) {
  if (xml_paths == nullptr) {
    XML_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: xml_path");
    return nullptr;
  }
  DomTree *tree = new_tree("XML/Parser out of memory: Cannot allocate xml tree");
  if (tree != nullptr && !add_files(tree, xml_paths, kParserWords)) {
    Parser_destroy_dom_tree(tree);
    return nullptr;
  }
  return tree;
}

// The same for one document given as text, which goes through the same validation as a file.
DomTree *Parser_create_dom_tree_expr(const char *xml_expr) {
  if (xml_expr == nullptr) {
    XML_LOG(GLOG_LEVEL_ERROR, "XML/Parser Null pointer: xml_expr");
    return nullptr;
  }
  DomTree *tree = new_tree("XML/Parser out of memory: Cannot allocate xml tree");
  if (tree == nullptr) return nullptr;
  XmlParseError error;
  XmlDocument *doc = xml_parse_text(xml_expr, std::strlen(xml_expr), &error);
  if (!add_document(tree, doc, error, kParserWords)) {
    Parser_destroy_dom_tree(tree);
    return nullptr;
  }
  return tree;
}

// With `profile_files` given, reads those files and then the working directory's profile if there
// is one. With null, reads the list in KORVODDS_PROFILE instead and leaves the working directory
// alone. If that variable is unset too, the result is an empty tree, not null.
DomTree *dds_xml_load(const char *profile_files) {
  if (profile_files != nullptr) {
    DomTree *tree = Parser_create_dom_tree(profile_files);
    if (tree == nullptr) {
      XML_LOG(GLOG_LEVEL_ERROR, "XML Cannot create DOM tree");
      return nullptr;
    }
    const int fd = open(kWorkingDirectoryProfile, O_RDONLY | O_CLOEXEC);
    // The file is optional, and any failure to open it counts as absence. Once opened it must
    // parse and validate, or the whole load fails.
    if (fd < 0) return tree;
    // A stray file in the working directory changes every profile: say
    // which one was read.
    XML_LOG(GLOG_LEVEL_INFO, "XML Reading profile file %s of the working directory", kWorkingDirectoryProfile);
    XmlParseError error;
    XmlDocument *doc = xml_parse_fd(fd, kWorkingDirectoryProfile, &error);
    close(fd);
    if (doc == nullptr) log_parse_error(error);
    // The order matters: the root is read only from a parsed document, and the tree takes the
    // document only after validation. It ends up behind the documents named by the caller.
    if (doc == nullptr || !Validator_validate(xml_root(doc)) || !DomTree_add(tree, doc)) {
      XML_LOG(GLOG_LEVEL_ERROR, "XML Cannot add xml root");
      xml_free(doc);
      Parser_destroy_dom_tree(tree);
      return nullptr;
    }
    return tree;
  }
  DomTree *tree = new_tree("XML out of memory: Cannot allocate xml tree");
  if (tree == nullptr) return nullptr;
  const char *env = std::getenv("KORVODDS_PROFILE");
  if (env != nullptr && !add_files(tree, env, kEnvWords)) {
    Parser_destroy_dom_tree(tree);
    return nullptr;
  }
  return tree;
}

// Reports only whether the text is acceptable; the tree built for the check is discarded.
dds_ReturnCode_t dds_xml_validate(const char *xml_expr) {
  if (xml_expr == nullptr) {
    XML_LOG(GLOG_LEVEL_ERROR, "XML Null pointer: xml_expr");
    return dds_RETCODE_ERROR;
  }
  try {
    // Text that is malformed or invalid already gives null here, since add_document validates
    // before it adds.
    DomTree *tree = Parser_create_dom_tree_expr(xml_expr);
    if (tree == nullptr) return dds_RETCODE_ERROR;
    // Guards the access to the first document against a tree that holds none.
    const XmlElement *root = tree->count > 0 ? xml_root(tree->docs[0]) : nullptr;
    bool ok = root != nullptr;
    if (!ok) XML_LOG(GLOG_LEVEL_ERROR, "XML Cannot get root from list");
    if (ok && !Validator_validate(root)) {
      XML_LOG(GLOG_LEVEL_ERROR, "XML Cannot validate xml root");
      ok = false;
    }
    Parser_destroy_dom_tree(tree);
    return ok ? dds_RETCODE_OK : dds_RETCODE_ERROR;
  } catch (...) {
    XML_LOG(GLOG_LEVEL_FATAL, "XML out of memory: Cannot allocate xml tree");
    return dds_RETCODE_ERROR;
  }
}

// In this getter and those below, the first parameter is unnamed and ignored. Each one fixes the
// entity kind to match its QoS struct, so a new getter must choose the two together.
dds_ReturnCode_t dds_xml_QosProfile_get_participant_qos(void *, const char *profile_files, const char *name_expr,
                                                        dds_DomainParticipantQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_PARTICIPANT, qos);
}
dds_ReturnCode_t dds_xml_QosProfile_get_topic_qos(void *, const char *profile_files, const char *name_expr,
                                                  dds_TopicQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_TOPIC, qos);
}
dds_ReturnCode_t dds_xml_QosProfile_get_publisher_qos(void *, const char *profile_files, const char *name_expr,
                                                      dds_PublisherQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_PUBLISHER, qos);
}
dds_ReturnCode_t dds_xml_QosProfile_get_Subscriber_qos(void *, const char *profile_files, const char *name_expr,
                                                       dds_SubscriberQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_SUBSCRIBER, qos);
}
dds_ReturnCode_t dds_xml_QosProfile_get_datawriter_qos(void *, const char *profile_files, const char *name_expr,
                                                       dds_DataWriterQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_DATAWRITER, qos);
}
dds_ReturnCode_t dds_xml_QosProfile_get_datareader_qos(void *, const char *profile_files, const char *name_expr,
                                                       dds_DataReaderQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_DATAREADER, qos);
}
// The variants with a topic differ only in passing `topic_name` on to the profile lookup.
dds_ReturnCode_t dds_xml_QosProfile_get_topic_qos_w_topic(void *, const char *profile_files, const char *name_expr,
                                                          const char *topic_name, dds_TopicQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_TOPIC, qos, topic_name);
}
dds_ReturnCode_t dds_xml_QosProfile_get_datawriter_qos_w_topic(void *, const char *profile_files, const char *name_expr,
                                                               const char *topic_name, dds_DataWriterQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_DATAWRITER, qos, topic_name);
}
dds_ReturnCode_t dds_xml_QosProfile_get_datareader_qos_w_topic(void *, const char *profile_files, const char *name_expr,
                                                               const char *topic_name, dds_DataReaderQos *qos) {
  return get_profile_qos(profile_files, name_expr, QOS_ENTITY_DATAREADER, qos, topic_name);
}
