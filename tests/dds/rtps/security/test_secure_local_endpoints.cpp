// Local writers and readers of a secured participant, in a private network
// namespace with the tests' own libquillet.so loaded through the
// configuration: the plug-in admits each one at creation and its answer picks
// the SEDP writer that announces it; endpoints created after a remote one was
// discovered are matched only through the plug-in's connectability checks;
// and a payload the plug-in cannot open never reaches the application.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "buffer.h"
#include "builtin_types.h"
#include "datareader.h"
#include "datawriter.h"
#include "eventually.h"
#include "participant.h"
#include "secured_start.h"

namespace korvo::test {
namespace {

const std::string kConfig =
    cat(loopback_config("verbose", 1048576), kSecurityOn, builtin_endpoint_set({kPlainBuiltins, kSecureSedpBuiltins}));
struct K {
  int32_t id;
  int32_t v;
};
constexpr SecuredTopicSpec kTopic{6,
                                  {0x01, 0x0f, 0x5e, 0xc1, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
                                  "!a{(type=K,member=2)i(name=id,key)i(name=v)",
                                  "K",
                                  "Guarded"};

// One secured participant with the topic registered, a publisher and a
// subscriber.
struct Side : SecuredSide {
  dds_Publisher *publisher = nullptr;
  dds_Subscriber *subscriber = nullptr;

  bool open(dds_DomainParticipantFactory *f, TestPluginState *plugin, uint8_t id) {
    if (!SecuredSide::open(f, plugin, kTopic, id)) return false;
    publisher = dds_DomainParticipant_create_publisher(participant, &dds_PUBLISHER_QOS_DEFAULT, nullptr, 0);
    subscriber = dds_DomainParticipant_create_subscriber(participant, &dds_SUBSCRIBER_QOS_DEFAULT, nullptr, 0);
    return publisher != nullptr && subscriber != nullptr;
  }
  dds_DataWriter *writer() { return reliable_writer(publisher, topic); }
  dds_DataReader *reader() { return reliable_reader(subscriber, topic); }
  // The last sequence number of one of the participant's SEDP writers.
  uint64_t announced(BuiltinEndpointSlot slot) {
    RtpsWriter *sedp = DomainParticipant_builtin_writer(participant, slot);
    if (sedp == nullptr) return 0;
    uint64_t first = 0;
    uint64_t last = 0;
    Buffer_seq(sedp->history, &first, &last);
    return last;
  }
};

// The library started with the secured configuration, the loaded plug-in
// and one side open.
struct Started {
  TestPluginEndpoints *endpoints = nullptr;
  Side side;
  bool open() {
    dds_DomainParticipantFactory *factory = start_with_config(kConfig);
    TestPluginState *plugin = loaded_plugin();
    endpoints = loaded_endpoints();
    return factory != nullptr && plugin != nullptr && endpoints != nullptr && side.open(factory, plugin, 1);
  }
};

// The plug-in's answer at creation: 2 refuses the endpoint with the log line,
// 0 announces it through the secure SEDP writer and anything else through
// the plain one; the plug-in is told when an endpoint it admitted is freed.
TEST(SecureLocalEndpoints, PluginAdmitsEachEndpointAndPicksItsAnnouncement) {
  EXPECT_CHILD_OK(run_in_netns([] {
    Started started;
    CHILD_CHECK(started.open());
    Side &side = started.side;
    TestPluginEndpoints *endpoints = started.endpoints;

    struct Case {
      const char *name;
      bool writer;
      int32_t answer;
      const char *refusal;  // null: created
      BuiltinEndpointSlot announced_on;
      BuiltinEndpointSlot silent;
    } const cases[] = {
        {"writer refused", true, 2, "DataWriter Failed to permit to create datawriter by security plugin",
         BUILTIN_SLOT_PUBLICATIONS_WRITER, BUILTIN_SLOT_PUBLICATIONS_SECURE_WRITER},
        {"writer, secure discovery", true, 0, nullptr, BUILTIN_SLOT_PUBLICATIONS_SECURE_WRITER,
         BUILTIN_SLOT_PUBLICATIONS_WRITER},
        {"writer, plain discovery", true, 1, nullptr, BUILTIN_SLOT_PUBLICATIONS_WRITER,
         BUILTIN_SLOT_PUBLICATIONS_SECURE_WRITER},
        {"reader refused", false, 2, "DataReader Failed to permitted to create DataReader[Guarded] by security plugin",
         BUILTIN_SLOT_SUBSCRIPTIONS_WRITER, BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_WRITER},
        {"reader, secure discovery", false, 0, nullptr, BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_WRITER,
         BUILTIN_SLOT_SUBSCRIPTIONS_WRITER},
        {"reader, plain discovery", false, 1, nullptr, BUILTIN_SLOT_SUBSCRIPTIONS_WRITER,
         BUILTIN_SLOT_SUBSCRIPTIONS_SECURE_WRITER},
    };
    for (const Case &c : cases) {
      (c.writer ? endpoints->writer_creatable : endpoints->reader_creatable).store(c.answer);
      const uint64_t before = side.announced(c.announced_on);
      const uint64_t silent_before = side.announced(c.silent);
      const int removed_before = (c.writer ? endpoints->writers_removed : endpoints->readers_removed).load();
      void *endpoint = nullptr;
      const std::string log = log_file_of(
          [&] { endpoint = c.writer ? static_cast<void *>(side.writer()) : static_cast<void *>(side.reader()); });
      const bool logged = c.refusal != nullptr && log.find(c.refusal) != std::string::npos;
      if ((c.refusal != nullptr) != (endpoint == nullptr) || (c.refusal != nullptr && !logged)) {
        std::fprintf(stderr, "%s: endpoint %p, log:\n%s\n", c.name, endpoint, log.c_str());
        return 1;
      }
      if (endpoint == nullptr) {
        // Nothing was announced for it anywhere.
        if (side.announced(c.announced_on) != before || side.announced(c.silent) != silent_before) {
          std::fprintf(stderr, "%s: announced while refused, log:\n%s\n", c.name, log.c_str());
          return 1;
        }
        continue;
      }
      if (side.announced(c.announced_on) != before + 1 || side.announced(c.silent) != silent_before) {
        std::fprintf(stderr, "%s: announced %llu -> %llu, other %llu -> %llu, log:\n%s\n", c.name,
                     (unsigned long long)before, (unsigned long long)side.announced(c.announced_on),
                     (unsigned long long)silent_before, (unsigned long long)side.announced(c.silent), log.c_str());
        return 1;
      }
      if (c.writer) {
        CHILD_CHECK(dds_Publisher_delete_datawriter(side.publisher, static_cast<dds_DataWriter *>(endpoint)) ==
                    dds_RETCODE_OK);
      } else {
        CHILD_CHECK(dds_Subscriber_delete_datareader(side.subscriber, static_cast<dds_DataReader *>(endpoint)) ==
                    dds_RETCODE_OK);
      }
      // The last reference may go on the participant's threads.
      auto &removed = c.writer ? endpoints->writers_removed : endpoints->readers_removed;
      auto &last = c.writer ? endpoints->last_removed_writer : endpoints->last_removed_reader;
      CHILD_CHECK(eventually([&] { return removed.load() == removed_before + 1 && last.load() == endpoint; },
                             std::chrono::seconds(20)));
    }
    side.close();
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// A group of the participant with the one partition `partition` (none when
// null) and an endpoint QoS with the one data tag `tag` ("name=value", none
// when null): what the permissions below judge.
dds_TagSeq *one_tag(const char *tag) {
  dds_TagSeq *tags = dds_TagSeq_create(1);
  if (tag == nullptr) return tags;
  const std::string text(tag);
  const size_t at = text.find('=');
  auto *t = static_cast<dds_Tag *>(std::calloc(1, sizeof(dds_Tag)));
  t->name = dds_strdup(text.substr(0, at).c_str());
  t->value = dds_strdup(text.substr(at + 1).c_str());
  dds_TagSeq_add(tags, t);
  return tags;
}
dds_StringSeq *one_partition(const char *partition) {
  dds_StringSeq *names = dds_StringSeq_create(1);
  if (partition != nullptr) dds_StringSeq_add(names, dds_strdup(partition));
  return names;
}

// The plug-in holds permissions naming the partitions and data tags a local
// endpoint may have; one that does not fit them is refused at creation (the
// creation answers null and the log line names what was judged), one that
// fits is created.
TEST(SecureLocalEndpoints, PermissionsJudgePartitionsAndDataTags) {
  EXPECT_CHILD_OK(run_in_netns([] {
    Started started;
    CHILD_CHECK(started.open());
    Side &side = started.side;
    TestPluginEndpoints *endpoints = started.endpoints;
    {
      std::lock_guard<std::mutex> lock(endpoints->permissions_mutex);
      endpoints->permissions_set = true;
      endpoints->permitted_partitions = {"granted", "shared"};
      endpoints->permitted_tags = {"level=public"};
    }

    struct Case {
      const char *name;
      bool writer;
      const char *partition;  // of its publisher or subscriber
      const char *tag;
      const char *refusal;  // null: created
    } const cases[] = {
        {"writer, permitted partition", true, "granted", nullptr, nullptr},
        {"writer, permitted partition and tag", true, "shared", "level=public", nullptr},
        {"writer, partition not permitted", true, "other", nullptr,
         "DataWriter Failed to permit to create datawriter by security plugin: topic Guarded, partitions [other], "
         "data tags []"},
        {"writer, tag not permitted", true, "granted", "level=secret",
         "DataWriter Failed to permit to create datawriter by security plugin: topic Guarded, partitions [granted], "
         "data tags [level=secret]"},
        {"reader, permitted partition and tag", false, "granted", "level=public", nullptr},
        {"reader, no partition, permitted tag", false, nullptr, "level=public", nullptr},
        {"reader, partition not permitted", false, "other", "level=public",
         "DataReader Failed to permitted to create DataReader[Guarded] by security plugin: partitions [other], "
         "data tags [level=public]"},
        {"reader, tag not permitted", false, nullptr, "owner=me",
         "DataReader Failed to permitted to create DataReader[Guarded] by security plugin: partitions [], "
         "data tags [owner=me]"},
    };
    for (const Case &c : cases) {
      void *endpoint = nullptr;
      dds_Publisher *publisher = nullptr;
      dds_Subscriber *subscriber = nullptr;
      const std::string log = log_file_of([&] {
        if (c.writer) {
          dds_PublisherQos group;
          dds_PublisherQos_copy(&group, &dds_PUBLISHER_QOS_DEFAULT);
          dds_StringSeq_delete(group.partition.name);
          group.partition.name = one_partition(c.partition);
          publisher = dds_DomainParticipant_create_publisher(side.participant, &group, nullptr, 0);
          dds_PublisherQos_finalize(&group);
          dds_DataWriterQos qos;
          dds_DataWriterQos_copy(&qos, &dds_DATAWRITER_QOS_DEFAULT);
          dds_TagSeq_delete(qos.data_tags.tags);
          qos.data_tags.tags = one_tag(c.tag);
          if (publisher != nullptr) endpoint = dds_Publisher_create_datawriter(publisher, side.topic, &qos, nullptr, 0);
          dds_DataWriterQos_finalize(&qos);
        } else {
          dds_SubscriberQos group;
          dds_SubscriberQos_copy(&group, &dds_SUBSCRIBER_QOS_DEFAULT);
          dds_StringSeq_delete(group.partition.name);
          group.partition.name = one_partition(c.partition);
          subscriber = dds_DomainParticipant_create_subscriber(side.participant, &group, nullptr, 0);
          dds_SubscriberQos_finalize(&group);
          dds_DataReaderQos qos;
          dds_DataReaderQos_copy(&qos, &dds_DATAREADER_QOS_DEFAULT);
          dds_TagSeq_delete(qos.data_tags.tags);
          qos.data_tags.tags = one_tag(c.tag);
          if (subscriber != nullptr)
            endpoint = dds_Subscriber_create_datareader(
                subscriber, reinterpret_cast<dds_TopicDescription *>(side.topic), &qos, nullptr, 0);
          dds_DataReaderQos_finalize(&qos);
        }
      });
      const bool refused = endpoint == nullptr;
      const bool logged = c.refusal == nullptr || log.find(c.refusal) != std::string::npos;
      if (refused != (c.refusal != nullptr) || !logged) {
        std::fprintf(stderr, "%s: endpoint %p, log:\n%s\n", c.name, endpoint, log.c_str());
        return 1;
      }
      if (publisher != nullptr) {
        CHILD_CHECK(dds_Publisher_delete_contained_entities(publisher) == dds_RETCODE_OK);
        CHILD_CHECK(dds_DomainParticipant_delete_publisher(side.participant, publisher) == dds_RETCODE_OK);
      }
      if (subscriber != nullptr) {
        CHILD_CHECK(dds_Subscriber_delete_contained_entities(subscriber) == dds_RETCODE_OK);
        CHILD_CHECK(dds_DomainParticipant_delete_subscriber(side.participant, subscriber) == dds_RETCODE_OK);
      }
    }
    {
      std::lock_guard<std::mutex> lock(endpoints->permissions_mutex);
      endpoints->permissions_set = false;
    }
    side.close();
    dds_DomainParticipantFactory_shutdown();
    return 0;
  }));
}

// Two secured participants of one process, every record between them over
// the namespace's loopback with protected submessages and payloads; `a`
// writes, `b` reads, and each knows the other's first endpoint.
struct Pair {
  TestPluginState *plugin = nullptr;
  TestPluginEndpoints *endpoints = nullptr;
  Side a, b;
  dds_DataWriter *writer = nullptr;
  dds_DataReader *reader = nullptr;

  bool open() {
    dds_DomainParticipantFactory *factory = start_with_config(kConfig);
    plugin = loaded_plugin();
    endpoints = loaded_endpoints();
    if (factory == nullptr || plugin == nullptr || endpoints == nullptr) return false;
    plugin->protect_submessages = true;
    plugin->protect_payloads = true;
    if (!a.open(factory, plugin, 1) || !b.open(factory, plugin, 2)) return false;
    reader = b.reader();
    writer = a.writer();
    return reader != nullptr && writer != nullptr &&
           eventually([&] { return publication_matches(writer) == 1 && subscription_matches(reader) == 1; });
  }
  void close() {
    a.close();
    b.close();
    dds_DomainParticipantFactory_shutdown();
  }
};

bool write_range(dds_DataWriter *writer, int32_t from, int32_t to) {
  for (int32_t n = from; n < to; ++n) {
    const K sample{n, n * 7};
    if (dds_DataWriter_write(writer, &sample, dds_HANDLE_NIL) != dds_RETCODE_OK) return false;
  }
  return true;
}

// Takes until `count` valid samples arrived (bounded); every valid one must
// be one `write_range` wrote, whole; invalid ones are counted apart.
struct Taken {
  std::vector<int32_t> ids;
  int invalid = 0;
  bool intact = true;
};
Taken take_valid(dds_DataReader *reader, size_t count) {
  Taken taken;
  dds_DataSeq *data = dds_DataSeq_create(64);
  dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(64);
  (void)eventually([&] {
    while (dds_DataReader_take(reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE, dds_ANY_VIEW_STATE,
                               dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
      for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
        const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
        if (!info->valid_data) {
          ++taken.invalid;
          continue;
        }
        const auto *sample = static_cast<const K *>(dds_DataSeq_get(data, i));
        if (sample->v != sample->id * 7) taken.intact = false;
        taken.ids.push_back(sample->id);
      }
      dds_DataReader_return_loan(reader, data, infos);
    }
    return taken.ids.size() >= count;
  });
  dds_DataSeq_delete(data);
  dds_SampleInfoSeq_delete(infos);
  return taken;
}

// A writer or reader created after its participant discovered the other
// side's endpoint is matched at its creation, and only as the plug-in's
// connectability check allows; a reader matched that way receives the
// protected samples and opens them.
TEST(SecureLocalEndpoints, LateEndpointsAreMatchedThroughThePlugin) {
  EXPECT_CHILD_OK(run_in_netns([] {
    Pair pair;
    CHILD_CHECK(pair.open());
    TestPluginEndpoints *endpoints = pair.endpoints;

    struct Case {
      const char *name;
      bool writer;  // created on `a` (else a reader on `b`)
      bool refuse;
      const char *refusal;
    } const cases[] = {
        {"late writer, permitted", true, false, nullptr},
        {"late writer, refused", true, true,
         "ParticipantProxy Failed to create DataReaderProxy[Guarded]: is not permitted by security"},
        {"late reader, permitted", false, false, nullptr},
        {"late reader, refused", false, true,
         "ParticipantProxy Failed to create DataWriterProxy[Guarded]: is not permitted by security"},
    };
    dds_DataReader *late_reader = nullptr;
    for (const Case &c : cases) {
      (c.writer ? endpoints->refuse_subscriptions : endpoints->refuse_publications).store(c.refuse);
      auto &checks = c.writer ? endpoints->subscription_checks : endpoints->publication_checks;
      const int checks_before = checks.load();
      dds_DataWriter *w = nullptr;
      dds_DataReader *r = nullptr;
      const std::string log = log_file_of([&] {
        if (c.writer) {
          w = pair.a.writer();
        } else {
          r = pair.b.reader();
        }
      });
      CHILD_CHECK(w != nullptr || r != nullptr);
      // Matched (or refused) by the time creation returns.
      const int32_t matches = c.writer ? publication_matches(w) : subscription_matches(r);
      const bool asked = checks.load() > checks_before;
      const bool logged = c.refusal == nullptr || log.find(c.refusal) != std::string::npos;
      if (!asked || !logged || (c.refuse ? matches != 0 : matches < 1)) {
        std::fprintf(stderr, "%s: asked %d, matches %d, log:\n%s\n", c.name, int(asked), int(matches), log.c_str());
        return 1;
      }
      (c.writer ? endpoints->refuse_subscriptions : endpoints->refuse_publications).store(false);
      if (!c.writer && !c.refuse) late_reader = r;
    }

    // The late reader gets the first writer's protected samples, opened.
    CHILD_CHECK(late_reader != nullptr);
    CHILD_CHECK(eventually([&] { return publication_matches(pair.writer) >= 2; }));
    constexpr int32_t kSamples = 20;
    CHILD_CHECK(write_range(pair.writer, 0, kSamples));
    const Taken taken = take_valid(late_reader, kSamples);
    CHILD_CHECK(taken.intact && taken.ids.size() == size_t(kSamples) && taken.invalid == 0);
    pair.close();
    return 0;
  }));
}

// A protected payload the plug-in cannot open is dropped and counted as a
// lost sample: the application never sees it, valid or not, and the samples
// after it still arrive (its sequence number counts as received).
TEST(SecureLocalEndpoints, PayloadThatFailsToOpenIsLostAlone) {
  EXPECT_CHILD_OK(run_in_netns([] {
    Pair pair;
    CHILD_CHECK(pair.open());
    constexpr int32_t kSamples = 10;
    constexpr int32_t kBroken = 3;  // the fourth sample written
    pair.endpoints->fail_decrypt_call.store(pair.endpoints->decrypt_calls.load() + kBroken + 1);
    Taken taken;
    const std::string log = log_file_of([&] {
      if (write_range(pair.writer, 0, kSamples)) taken = take_valid(pair.reader, kSamples - 1);
    });
    std::vector<int32_t> expected;
    for (int32_t n = 0; n < kSamples; ++n)
      if (n != kBroken) expected.push_back(n);
    if (taken.ids != expected || !taken.intact || taken.invalid != 0) {
      std::fprintf(stderr, "took %zu valid, %d invalid, intact %d\n", taken.ids.size(), taken.invalid,
                   int(taken.intact));
      return 1;
    }
    CHILD_CHECK(log.find("DataReader Failed to decrypt a payload") != std::string::npos);
    dds_SampleLostStatus lost{};
    CHILD_CHECK(dds_DataReader_get_sample_lost_status(pair.reader, &lost) == dds_RETCODE_OK);
    CHILD_CHECK(lost.total_count == 1);
    pair.close();
    return 0;
  }));
}

// The plug-in asks the participant for its security-log writer and then
// logs an entry through its core services; a reader of the log topic in the
// other participant receives the entry whole.
TEST(SecureLocalEndpoints, PluginLogEntryReachesALogReaderElsewhere) {
  EXPECT_CHILD_OK(run_in_netns([] {
    Pair pair;
    CHILD_CHECK(pair.open());
    CHILD_CHECK(pair.plugin->core != nullptr);
    const char *type_name = DDS_Security_BuiltinLoggingTypeTypeSupport_get_type_name();
    CHILD_CHECK(DDS_Security_BuiltinLoggingTypeTypeSupport_register_type(pair.b.participant, type_name) ==
                dds_RETCODE_OK);
    dds_Topic *topic = dds_DomainParticipant_create_topic(pair.b.participant, "DDS:Security:LogTopic", type_name,
                                                          &dds_TOPIC_QOS_DEFAULT, nullptr, 0);
    CHILD_CHECK(topic != nullptr);
    dds_DataReader *log_reader = reliable_reader(pair.b.subscriber, topic);
    CHILD_CHECK(log_reader != nullptr);

    // The log writer is volatile: the entry is logged once both sides have
    // matched (a reader that sees the writer first would miss it).
    CHILD_CHECK(pair.plugin->core->Event_register(pair.a.participant, 8, 0, nullptr, nullptr, 0) == 1);
    // The writer is made on the participant's own thread: found through
    // its publisher, whose lock orders the lookup after the creation (the
    // participant's slot for it belongs to that thread).
    const auto log_writer = [&] {
      return dds_Publisher_lookup_datawriter(pair.a.participant->builtin_publisher, "DDS:Security:LogTopic");
    };
    CHILD_CHECK(eventually([&] {
      return subscription_matches(log_reader) == 1 && log_writer() != nullptr && publication_matches(log_writer()) == 1;
    }));
    DDS_Security_BuiltinLoggingType entry{};
    entry.facility = 10;
    entry.serverity = DDS_Security_WARNING_LEVEL;
    entry.timestamp.seconds = 1700000000;
    entry.hostname = const_cast<char *>("host-a");
    entry.hostip = const_cast<char *>("127.0.0.1");
    entry.appname = const_cast<char *>("quillet");
    entry.procid = const_cast<char *>("4242");
    entry.msgid = const_cast<char *>("AUTH");
    entry.message = const_cast<char *>("handshake refused");
    // The core keeps a copy: the plug-in's entry may go at once.
    CHILD_CHECK(pair.plugin->core->Event_register(pair.a.participant, 7, 0, nullptr, &entry, 0) == 1);

    std::vector<std::string> messages;
    dds_DataSeq *data = dds_DataSeq_create(8);
    dds_SampleInfoSeq *infos = dds_SampleInfoSeq_create(8);
    const bool received = eventually([&] {
      while (dds_DataReader_take(log_reader, data, infos, dds_LENGTH_UNLIMITED, dds_ANY_SAMPLE_STATE,
                                 dds_ANY_VIEW_STATE, dds_ANY_INSTANCE_STATE) == dds_RETCODE_OK) {
        for (uint32_t i = 0; i < dds_DataSeq_length(data); ++i) {
          const auto *info = static_cast<dds_SampleInfo *>(dds_SampleInfoSeq_get(infos, i));
          const auto *got = static_cast<const DDS_Security_BuiltinLoggingType *>(dds_DataSeq_get(data, i));
          if (!info->valid_data) continue;
          if (got->facility != 10 || got->serverity != DDS_Security_WARNING_LEVEL ||
              got->timestamp.seconds != 1700000000 || std::string(got->msgid) != "AUTH" ||
              std::string(got->appname) != "quillet")
            messages.push_back("(altered)");
          else
            messages.push_back(got->message);
        }
        dds_DataReader_return_loan(log_reader, data, infos);
      }
      return !messages.empty();
    });
    dds_DataSeq_delete(data);
    dds_SampleInfoSeq_delete(infos);
    CHILD_CHECK(received && messages == std::vector<std::string>{"handshake refused"});
    // Asked again, the participant keeps its one log writer.
    CHILD_CHECK(pair.plugin->core->Event_register(pair.a.participant, 8, 0, nullptr, nullptr, 0) == 1);
    CHILD_CHECK(eventually([&] { return subscription_matches(log_reader) == 1; }));
    CHILD_CHECK(dds_Subscriber_delete_datareader(pair.b.subscriber, log_reader) == dds_RETCODE_OK);
    // The log writer and its topic are the participant's own: the
    // application's entities still go as they always did.
    CHILD_CHECK(dds_DomainParticipant_delete_contained_entities(pair.a.participant) == dds_RETCODE_OK);
    pair.close();
    return 0;
  }));
}

}  // namespace
}  // namespace korvo::test
