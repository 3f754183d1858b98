// The factory singleton: library start-up on the first get_instance, the
// factory record, participant creation with its id search, deletion, the
// participant queries, the factory QoS, the dump and shutdown.
#include "factory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>
#include <cstdlib>
#include <cstring>

#include <korvodds/arch.h>
#include <korvodds/typesupport.h>

#include "builtin_types_init.h"
#include "config.h"
#include "config_static.h"
#include "entity.h"
#include "entity_registry.h"
#include "factory_log_internal.h"
#include "pmd_api.h"
#include "pthread_guard.h"
#include "qos.h"
#include "rtps_mobility.h"
#include "rtps_secure.h"
#include "rtps_time.h"
#include "security_plugin.h"
#include "typesupport_hooks.h"
#include "json_dump.h"

// Holds objects whose release has to wait for their last user. It has its own mutex, apart from
// the factory's, and there is no background thread: entries are only re-examined when something
// calls sweep.
struct FactoryDeferredList {
  struct Entry {
    void *object;
    // Both callbacks run inside sweep with the list's lock held. That std::mutex is not recursive,
    // so neither callback may lead back to a sweep or a deferred release on the same factory.
    bool (*in_use)(void *);
    void (*release)(void *);
  };
  std::mutex lock;
  std::vector<Entry> entries;

  // Release the entries no longer in use (all of them with `all`).
  void sweep(bool all) {
    std::lock_guard<std::mutex> guard(lock);
    // The survivors are compacted in place, with `keep` trailing the loop. With A in use, B idle
    // and C in use, A is copied onto itself, B is released, C moves to slot 1, and the erase trims
    // slot 2.
    auto keep = entries.begin();
    for (Entry &e : entries) {
      // With `all` set the predicate is not consulted, so objects are released even if it would
      // still call them in use. That is only right once their users are gone.
      if (all || !e.in_use(e.object)) {
        e.release(e.object);
      } else {
        *keep++ = e;
      }
    }
    entries.erase(keep, entries.end());
  }
};

namespace {

// Written by get_instance and shutdown, and read without any lock by
// DomainParticipantFactory_current. Null means that no factory is running.
std::atomic<dds_DomainParticipantFactory *> factory{nullptr};
// A spin flag rather than a mutex: it is ready at static initialisation, before arch_init has run.
// It keeps two threads from both seeing a null factory and starting the library twice.
std::atomic_flag factory_lock = ATOMIC_FLAG_INIT;

// The null-argument check the factory calls open with, logged by name.
bool present(const void *p, const char *name) {
  if (p != nullptr) return true;
  FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Null pointer: %s", name);
  return false;
}

// A start-up step that cannot be done ends the process: the library would
// otherwise run without what the application configured (unsecured, say).
[[noreturn]] void startup_failed(const char *line) {
  // Goes straight to stderr because most of these steps run before the logger exists.
  std::fputs(line, stderr);
  std::fflush(stderr);
  std::exit(1);
}

// The order matters: the default QoS records must exist before the configuration is read on top of
// them, the logger comes up after the configuration, and the factory is created last, when
// everything its constructor consults is in place.
dds_DomainParticipantFactory *start_library(const FactoryParticipantOps *ops) {
  if (!arch_init()) startup_failed("[Error] Failed to initialize architecture abstraction module\n");
  arch_process_set_scheduler(4);
  (void)rtps_time();
  if (!factory_register_key_types())
    startup_failed("[Error] Cannot register the container key types. Please check memory available status\n");
  if (!qos_defaults_init())
    startup_failed("[Error] Cannot fill the default QoS records. Please check memory available status\n");
  static_discovery_type_support = {ts_create_static_topic_support, dds_TypeSupport_delete};
  // A false result covers two cases. If there is no configuration object at all, start-up ends; if
  // the object exists but the file could not be imported, the library warns and carries on with
  // default settings.
  if (!config_init()) {
    if (KORVODDS_CONFIG == nullptr)
      startup_failed("[Error] Cannot generate KorvoDDS configuration. Please check memory available status\n");
    std::fputs(
        "[Warning] Failed to import KorvoDDS configuration file and use default settings. Please set the "
        "KORVODDS_CONFIG environment variable whenever possible\n",
        stderr);
    if (KORVODDS_CONFIG->file_problem[0] != '\0') std::fprintf(stderr, "[Warning] %s\n", KORVODDS_CONFIG->file_problem);
  }
  // The logger may already be up: DomainParticipantFactory_shutdown still logs at its end and
  // leaves closing it to unload, so a later restart can find it running.
  if (KORVODDS_LOG == nullptr && !logger_init()) startup_failed("[Error] Failed to initialize KorvoDDS logger\n");
  // Static discovery and monitoring check what the configuration asks of
  // them, ending the process when they cannot provide it.
  if (ops != nullptr && ops->start_services != nullptr) {
    ops->start_services(KORVODDS_CONFIG);
  } else {
    // A factory run without the layers above cannot honour what they do.
    if (KORVODDS_CONFIG->monitoring.enabled)
      startup_failed("[Error] Monitoring is configured (/MONITORING) but this build cannot provide it\n");
    // Any mode other than 0 counts as a request for static discovery, the same test that
    // static_discovery_enabled reports on.
    if (KORVODDS_CONFIG->static_discovery.mode != 0)
      startup_failed("[Error] Static discovery is configured (/STATIC_DISCOVERY) but this build cannot provide it\n");
  }
  // The loader has logged why; running unsecured instead is not an option.
  security_core_services_install(PMD_api());
  if (!dds_SecurityPlugin_init()) std::exit(1);
  // Unlike the steps before it, a failure here is only logged and start-up goes on.
  if (!korvo::builtin::builtin_types_init())
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Cannot create the TypeInformation type support");
  FACTORY_LOG(GLOG_LEVEL_INFO, "ParticipantFactory KorvoDDS Version %s", KORVO_VERSION_TEXT);
  return DomainParticipantFactory_create();
}

// The first listed participant that `match` accepts, under the mutex.
template <typename Match>
dds_DomainParticipant *find_participant(dds_DomainParticipantFactory *self, Match &&match) {
  dds_DomainParticipant *found = nullptr;
  // `match` runs with the factory mutex held, so it must not call anything that takes the mutex
  // again, such as add_participant or remove_participant.
  korvo::MutexGuard guard(&self->mutex);
  pn_iterator it;
  self->participants->iterator->init(&it, self->participants);
  // Participants are appended at the tail, so when several match, the one added earliest wins.
  while (found == nullptr && self->participants->iterator->has_next(&it)) {
    auto *p = static_cast<dds_DomainParticipant *>(self->participants->iterator->next(&it));
    if (match(p)) found = p;
  }
  // The mutex is dropped on return and nothing pins the result. The caller has to make sure the
  // participant is not deleted while the pointer is in use.
  return found;
}

}  // namespace

dds_DomainParticipantFactory *DomainParticipantFactory_create() {
  // Repeated here although start_library has done it, so that creating a factory directly also has
  // a logger before the FACTORY_LOG calls below.
  if (KORVODDS_LOG == nullptr && !logger_init()) {
    GLOG_WRITE(GLOG_GLOBAL_INSTANCE, GLOG_LEVEL_ERROR, "ParticipantFactory Failed to initialize KorvoDDS logger");
    return nullptr;
  }
  // Zeroed memory is what lets DomainParticipantFactory_delete take apart a half-built factory:
  // members not reached yet are null and get skipped.
  auto *self = static_cast<dds_DomainParticipantFactory *>(std::calloc(1, sizeof(dds_DomainParticipantFactory)));
  if (self == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_FATAL, "ParticipantFactory out of memory: Cannot create DomainParticipantFactory");
    return nullptr;
  }
  // Both mutexes are initialised before the first step that can fail, since the failure paths go
  // through DomainParticipantFactory_delete, which destroys them unconditionally.
  pthread_mutex_init(&self->mutex, nullptr);
  pthread_mutex_init(&self->profile_lock, nullptr);
  // Failure is tolerated. With a null list, defer_release still releases idle objects at once, and
  // the other users of the list test for null first.
  self->deferred = new (std::nothrow) FactoryDeferredList;
  self->participants = pn_linkedlist_create(PN_TYPE_POINTER, PN_POOL_SYSTEM);
  if (self->participants == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_FATAL, "ParticipantFactory out of memory");
    // A null table suffices because no participant exists yet. The call still releases the default
    // QoS records and shuts the security plugin down, not just this record.
    DomainParticipantFactory_delete(self, nullptr);
    return nullptr;
  }
  const dds_ReturnCode_t rc = dds_DomainParticipantFactory_set_qos(self, &BUILTIN_PARTICIPANT_FACTORY_QOS_DEFAULT);
  if (rc != dds_RETCODE_OK)
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Cannot set qos: returncode=%s", dds_ReturnCode_to_string(rc));
  // Mobility is optional and stays null when the configuration is absent or does not enable it;
  // deletion relies on that null to skip stopping it.
  if (KORVODDS_CONFIG != nullptr && KORVODDS_CONFIG->wire.enable_mobility) {
    self->mobility = mobility_create();
    if (self->mobility == nullptr) {
      FACTORY_LOG(GLOG_LEVEL_FATAL, "ParticipantFactory out of memory: Cannot create ip mobility module");
      DomainParticipantFactory_delete(self, nullptr);
      return nullptr;
    }
    mobility_start(self->mobility);
  }
  self->profiles = factory_load_default_profiles();
  return self;
}

// Teardown order: mobility stops first, then participants go, then deferred objects, and only then
// the default QoS, the services and security. The mutexes go last because removing a participant
// still locks one. With a null table, participants are taken off the list but not destroyed.
void DomainParticipantFactory_delete(dds_DomainParticipantFactory *self, const FactoryParticipantOps *table) {
  if (self == nullptr) return;
  if (self->mobility != nullptr) {
    mobility_stop(self->mobility);
    mobility_destroy(self->mobility);
    self->mobility = nullptr;
  }
  if (self->participants != nullptr) {
    // Never delete a participant while holding the list's lock: its deletion
    // removes it from the list under that same lock.
    for (;;) {
      // The guard lives for one pass only and covers just the look at the list head. Each round
      // fetches the head afresh because destroying a participant changes the list.
      korvo::MutexGuard guard(&self->mutex);
      auto *first = static_cast<dds_DomainParticipant *>(self->participants->get_first(self->participants));
      guard.unlock();
      if (first == nullptr) break;
      if (table == nullptr || !table->destroy(first)) {
        // A participant that does not remove itself would be met again and
        // again: take it off the list so the loop ends.
        DomainParticipantFactory_remove_participant(self, first);
      }
    }
    pn_linkedlist_destroy(self->participants);
  }
  // Every entity is gone: what waited for its users goes too.
  if (self->deferred != nullptr) self->deferred->sweep(true);
  delete self->deferred;
  free_profile(self->profiles);
  self->profiles = nullptr;
  // The next start_library fills these records again through qos_defaults_init, so nothing may use
  // the defaults between a deletion and that restart.
  qos_defaults_release();
  if (table != nullptr && table->stop_services != nullptr) table->stop_services();
  dds_SecurityPlugin_shutdown();
  pthread_mutex_destroy(&self->profile_lock);
  pthread_mutex_destroy(&self->mutex);
  std::free(self);
}

// Hands the object over: it is released now if idle, or by a later sweep once `in_use` turns
// false. The caller must not free it afterwards, and both callbacks must stay callable until the
// factory is deleted.
void DomainParticipantFactory_defer_release(dds_DomainParticipantFactory *self, void *object, bool (*in_use)(void *),
                                            void (*release)(void *)) {
  if (object == nullptr) return;
  FactoryDeferredList *list = self != nullptr ? self->deferred : nullptr;
  // Each new request first clears out older entries that have become idle, which keeps the list
  // from growing while requests keep coming.
  if (list != nullptr) list->sweep(false);
  if (!in_use(object)) {
    release(object);
    return;
  }
  // With nowhere to record the object, it is left allocated, the same choice as when the list
  // cannot grow.
  if (list == nullptr) return;
  try {
    std::lock_guard<std::mutex> guard(list->lock);
    // push_back may have to allocate. If it throws, unwinding releases the list's lock before the
    // handler runs.
    list->entries.push_back({object, in_use, release});
  } catch (const std::bad_alloc &) {
    // Kept for good: a leak is better than releasing under a user.
  }
}

// create_participant does not call this itself. Appending at the tail sets the order that lookups,
// dumps and the contained-entities call walk in.
bool DomainParticipantFactory_add_participant(dds_DomainParticipantFactory *self, dds_DomainParticipant *participant) {
  if (self == nullptr || participant == nullptr) return false;
  korvo::MutexGuard guard(&self->mutex);
  const bool added = self->participants->add_last(self->participants, participant) == 1;
  return added;
}

bool DomainParticipantFactory_remove_participant(dds_DomainParticipantFactory *self,
                                                 dds_DomainParticipant *participant) {
  if (self == nullptr || participant == nullptr) return false;
  korvo::MutexGuard guard(&self->mutex);
  const bool removed = self->participants->remove(self->participants, participant) == 1;
  // Unlocked before the sweep so that the release callbacks run without the factory mutex.
  // Removing a participant is a likely moment for deferred objects to lose their last user, hence
  // the sweep here.
  guard.unlock();
  if (self->deferred != nullptr) self->deferred->sweep(false);
  // False when the participant was not on the list, for instance on a second removal.
  return removed;
}

korvo::json::Value DomainParticipantFactory_dump(dds_DomainParticipantFactory *self,
                                                 const FactoryParticipantOps *table) {
  using korvo::json::Value;
  // Yields a JSON null rather than a C++ null, so the result can be serialised like any other
  // value.
  if (self == nullptr) return Value(nullptr);
  Value dump = Value::object();
  dump["TYPE"] = "DomainParticipantFactory";
  Value locators = Value::array();
  if (KORVODDS_CONFIG != nullptr && KORVODDS_CONFIG->static_locators != nullptr) {
    pn_linkedlist *list = KORVODDS_CONFIG->static_locators;
    pn_iterator it;
    list->iterator->init(&it, list);
    while (list->iterator->has_next(&it)) {
      const auto *locator = static_cast<const StaticDestinationLocator *>(list->iterator->next(&it));
      char addr[INET_ADDRSTRLEN] = "";
      // The configuration keeps the address in host byte order while inet_ntop expects network
      // order. For example, 0x7F000001 is printed as 127.0.0.1.
      const in_addr in{htonl(locator->address)};
      if (inet_ntop(AF_INET, &in, addr, sizeof addr) == nullptr) addr[0] = '\0';
      locators.push_back(Value{{"domainId", locator->domain}, {"participantId", locator->participant}, {"addr", addr}});
    }
  }
  dump["static_locator"] = std::move(locators);
  korvo::json::set_path(dump, "qos.entity_factory.autoenable_created_entities",
                        self->qos.entity_factory.autoenable_created_entities != 0);
  Value participants = Value::array();
  // Held across every table->dump call, so a participant's dump must not take the factory mutex
  // itself.
  korvo::MutexGuard guard(&self->mutex);
  pn_iterator it;
  self->participants->iterator->init(&it, self->participants);
  while (self->participants->iterator->has_next(&it)) {
    auto *p = static_cast<const dds_DomainParticipant *>(self->participants->iterator->next(&it));
    // Without a dump callback the participants are still walked but the array stays empty.
    if (table != nullptr && table->dump != nullptr) participants.push_back(table->dump(p));
  }
  guard.unlock();
  dump["participants"] = std::move(participants);
  return dump;
}

extern "C" {}  // extern "C"

// `ops` only matters on the call that actually starts the library; later calls return the running
// factory and ignore it.
dds_DomainParticipantFactory *DomainParticipantFactory_get_instance(const FactoryParticipantOps *ops) {
  // Start-up may take a while (configuration file, logger): give the CPU
  // away instead of burning it while another thread runs it.
  while (factory_lock.test_and_set(std::memory_order_acquire)) sched_yield();
  dds_DomainParticipantFactory *self = factory.load(std::memory_order_acquire);
  if (self == nullptr) {
    // A null result is stored as it is, so the next call finds null again and repeats the whole
    // start-up.
    self = korvo::guard<dds_DomainParticipantFactory *>(nullptr, [ops] { return start_library(ops); });
    // The release store pairs with the acquire load in DomainParticipantFactory_current, which
    // does not take the flag: a thread that sees the pointer also sees the finished factory.
    factory.store(self, std::memory_order_release);
  }
  factory_lock.clear(std::memory_order_release);
  return self;
}

extern "C" {

dds_ReturnCode_t dds_DomainParticipantFactory_get_contained_entities(dds_DomainParticipantFactory *self,
                                                                     dds_InstanceHandleSeq *handles) {
  if (self == nullptr || handles == nullptr) return dds_RETCODE_ERROR;
  dds_ReturnCode_t rc = dds_RETCODE_OK;
  korvo::MutexGuard guard(&self->mutex);
  pn_iterator it;
  self->participants->iterator->init(&it, self->participants);
  // Stops at the first handle that cannot be added. Handles added before that stay in the caller's
  // sequence even though the call returns an error.
  while (rc == dds_RETCODE_OK && self->participants->iterator->has_next(&it)) {
    void *p = self->participants->iterator->next(&it);
    // The instance handle of a participant is its address as an integer, so it only identifies the
    // participant while that object exists.
    if (dds_InstanceHandleSeq_add(handles, static_cast<dds_InstanceHandle_t>(reinterpret_cast<uintptr_t>(p))) != 1)
      rc = dds_RETCODE_ERROR;
  }
  return rc;
}

dds_ReturnCode_t dds_DomainParticipantFactory_set_qos(dds_DomainParticipantFactory *self,
                                                      const dds_DomainParticipantFactoryQos *qos) {
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  // create_participant reads this record when it decides on auto-enabling, so a change affects
  // participants created afterwards, not existing ones.
  self->qos = *qos;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DomainParticipantFactory_get_qos(dds_DomainParticipantFactory *self,
                                                      dds_DomainParticipantFactoryQos *qos) {
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  *qos = self->qos;
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DomainParticipantFactory_set_default_participant_qos(dds_DomainParticipantFactory *self,
                                                                          const dds_DomainParticipantQos *qos) {
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  // Passing the default record itself has to be caught here: the finalize below would otherwise
  // wipe the source before it is copied.
  if (qos == &dds_PARTICIPANT_QOS_DEFAULT) return dds_RETCODE_OK;
  // The old contents are finalized first so that the copy does not overwrite what they own. The
  // record is global, not part of `self`, which is only checked for null.
  dds_DomainParticipantQos_finalize(&dds_PARTICIPANT_QOS_DEFAULT);
  (void)dds_DomainParticipantQos_copy(&dds_PARTICIPANT_QOS_DEFAULT, qos);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DomainParticipantFactory_get_default_participant_qos(dds_DomainParticipantFactory *self,
                                                                          dds_DomainParticipantQos *qos) {
  if (!present(self, "self") || !present(qos, "qos")) return dds_RETCODE_ERROR;
  (void)dds_DomainParticipantQos_copy(qos, &dds_PARTICIPANT_QOS_DEFAULT);
  return dds_RETCODE_OK;
}

int32_t dds_DomainParticipantFactory_static_discovery_enabled(dds_DomainParticipantFactory *self) {
  // Also answers 0 when there is no factory or no configuration loaded, so the call can be made at
  // any time.
  return self != nullptr && KORVODDS_CONFIG != nullptr && KORVODDS_CONFIG->static_discovery.mode != 0 ? 1 : 0;
}

dds_ReturnCode_t dds_DomainParticipantFactory_get_supported_participant_props(dds_DomainParticipantFactory *self,
                                                                              const char *const **names,
                                                                              uint32_t *count) {
  // The table is static, so callers get a pointer they must not free. The count returned below is
  // a literal and has to change together with this list.
  static const char *const kNames[] = {PARTICIPANT_PROP_ID,
                                       "dcps.participant.listener.on_remote_participant_changed",
                                       "dcps.participant.listener.on_remote_publication_changed",
                                       "dcps.participant.listener.on_remote_subscription_changed",
                                       "dcps.participant.listener.on_network_changed",
                                       "rtps.interface.ip"};
  // Reports BAD_PARAMETER for null arguments, whereas the QoS calls above return ERROR for the
  // same mistake.
  if (self == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Null pointer: self");
    return dds_RETCODE_BAD_PARAMETER;
  }
  if (names == nullptr || count == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Null pointer: props");
    return dds_RETCODE_BAD_PARAMETER;
  }
  *names = kNames;
  *count = 6;
  return dds_RETCODE_OK;
}

}  // extern "C"

void DomainParticipantFactory_shutdown(const FactoryParticipantOps *table) {
  // The exchange gives the pointer to exactly one caller, so a second shutdown finds null and
  // returns. It also happens before the teardown, so DomainParticipantFactory_current already
  // answers null while participants are being destroyed.
  dds_DomainParticipantFactory *self = factory.exchange(nullptr, std::memory_order_acq_rel);
  if (self == nullptr) return;
  korvo::guard([self, table] {
    FACTORY_LOG(GLOG_LEVEL_INFO, "ParticipantFactory Shutdown started");
    DomainParticipantFactory_delete(self, table);
    // The configuration goes too, so that a later get_instance reads it
    // again on top of the freshly filled default QoS records.
    config_shutdown();
    arch_shutdown();
    FACTORY_LOG(GLOG_LEVEL_INFO,
                "ParticipantFactory Shutdown proceeded. Any requests for KorvoDDS will cause undefined behavior");
  });
}

// Takes one of two routes: a participant id given in the properties is tried once, otherwise ids
// are searched upwards from 0. Either way the result is null on failure, and a participant that
// was created but could not be enabled is destroyed again.
dds_DomainParticipant *DomainParticipantFactory_create_participant(
    const FactoryParticipantOps *table, dds_DomainParticipantFactory *self, dds_DomainId_t domain_id,
    const dds_DomainParticipantQos *qos, const dds_DomainParticipantListener *listener, dds_StatusMask mask,
    const dds_StringProperty *props) {
  if (self == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Null pointer: self");
    return nullptr;
  }
  if (qos == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Null pointer: qos");
    return nullptr;
  }
  if (domain_id < 0 || domain_id > CONFIG_MAX_DOMAIN_ID) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Invalid parameter: Wrong domain ID range [0, 232]");
    return nullptr;
  }
  dds_DomainParticipant *participant = nullptr;
  // PRECONDITION_NOT_MET: the host has no interface to bind to. The
  // participant has said so and how to name one; no id fares better, and
  // "occupied" would send the user looking for other processes.
  dds_ReturnCode_t rc = dds_RETCODE_ERROR;
  if (dds_StringProperty_contains(props, PARTICIPANT_PROP_ID)) {
    // The property carries the number in the pointer value itself, not a string holding it, so it
    // is cast back rather than parsed.
    const auto id =
        static_cast<uint16_t>(reinterpret_cast<uintptr_t>(dds_StringProperty_get(props, PARTICIPANT_PROP_ID)));
    FACTORY_LOG(GLOG_LEVEL_DEBUG, "ParticipantFactory Try to create participant with id %u", unsigned(id));
    // With a null table `rc` keeps its initial ERROR, which sends the call down the failure path
    // below.
    if (table != nullptr) rc = table->create(self, domain_id, id, qos, listener, mask, props, &participant);
    if (rc != dds_RETCODE_OK) {
      if (rc != dds_RETCODE_PRECONDITION_NOT_MET)
        FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Cannot create DomainParticipant: participantId is occupied");
      return nullptr;
    }
  } else {
    for (uint16_t id = 0; table != nullptr && id <= FACTORY_MAX_PARTICIPANT_ID; ++id) {
      FACTORY_LOG(GLOG_LEVEL_DEBUG, "ParticipantFactory Try to create participant with id %u", unsigned(id));
      rc = table->create(self, domain_id, id, qos, listener, mask, props, &participant);
      // Only ILLEGAL_OPERATION means "try the next id"; any other code ends the search. If ids 0
      // and 1 return it and id 2 returns OK, the loop breaks with the participant made under id 2.
      if (rc != dds_RETCODE_ILLEGAL_OPERATION) {
        // Cleared so that the null test after the loop can be trusted, whatever a failed create
        // left in the output.
        if (rc != dds_RETCODE_OK) participant = nullptr;
        break;
      }
    }
    if (rc == dds_RETCODE_PRECONDITION_NOT_MET) return nullptr;
    if (participant == nullptr) {
      FACTORY_LOG(GLOG_LEVEL_ERROR,
                  "ParticipantFactory Cannot create DomainParticipant: all of participantId is occupied");
      return nullptr;
    }
  }
  // The table cannot be null here, since both routes above have returned without one. When
  // auto-enabling is off, the participant is handed back disabled and the caller has to enable it.
  if (self->qos.entity_factory.autoenable_created_entities && table->enable(participant) != dds_RETCODE_OK) {
    FACTORY_LOG(GLOG_LEVEL_ERROR,
                "ParticipantFactory Cannot create DomainParticipant: Failed to enable domain participant");
    // Not left registered: its ports and threads would live on unseen until
    // the factory goes.
    table->destroy(participant);
    return nullptr;
  }
  return participant;
}

dds_ReturnCode_t DomainParticipantFactory_delete_participant(const FactoryParticipantOps *table,
                                                             dds_DomainParticipantFactory *self,
                                                             dds_DomainParticipant *a_participant) {
  if (self == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Null pointer: self");
    return dds_RETCODE_ERROR;
  }
  if (a_participant == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Null pointer: a_participant");
    return dds_RETCODE_ERROR;
  }
  // Asked before the first read of the record: a participant deleted before
  // (or never created) is freed memory.
  if (!EntityRegistry_live(a_participant, ENTITY_CLASS_PARTICIPANT)) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Already deleted: a_participant");
    return dds_RETCODE_ALREADY_DELETED;
  }
  // Reads the participant's record, which is why it follows the registry check. It also keeps one
  // factory from deleting a participant that belongs to another.
  if (table == nullptr || table->factory(a_participant) != self) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Illegal association: a_participant->factory != self");
    return dds_RETCODE_ERROR;
  }
  // Asked before destroying, so a refusal leaves the participant untouched and the caller can try
  // again later.
  if (table->refuses_delete(a_participant)) return dds_RETCODE_PRECONDITION_NOT_MET;
  // A destroy that returns false is reported as already deleted, the same answer a stale pointer
  // gets above.
  return table->destroy(a_participant) ? dds_RETCODE_OK : dds_RETCODE_ALREADY_DELETED;
}

dds_DomainParticipant *DomainParticipantFactory_lookup_participant(const FactoryParticipantOps *table,
                                                                   dds_DomainParticipantFactory *self,
                                                                   dds_DomainId_t domain_id) {
  if (self == nullptr) {
    FACTORY_LOG(GLOG_LEVEL_ERROR, "ParticipantFactory Null pointer: self");
    return nullptr;
  }
  if (table == nullptr) return nullptr;
  // Several participants may share a domain; the earliest added of them is returned.
  return find_participant(self, [&](dds_DomainParticipant *p) { return table->domain_id(p) == domain_id; });
}

dds_DomainParticipant *DomainParticipantFactory_get_contained_participant_by_name(const FactoryParticipantOps *table,
                                                                                  dds_DomainParticipantFactory *self,
                                                                                  const char *name) {
  if (self == nullptr || name == nullptr || table == nullptr) return nullptr;
  return find_participant(self, [&](dds_DomainParticipant *p) {
    const char *own = table->name(p);
    // A participant without a name never matches, and the comparison is exact and case-sensitive.
    return own != nullptr && std::strcmp(own, name) == 0;
  });
}

char *DomainParticipantFactory_dump_as_string(dds_DomainParticipantFactory *self, const FactoryParticipantOps *table) {
  return korvo::guard<char *>(nullptr, [self, table]() -> char * {
    // Returns a null pointer here, where DomainParticipantFactory_dump would give a JSON null that
    // prints as text.
    if (self == nullptr) return nullptr;
    // The text is duplicated because the string from to_pretty is a temporary that dies with this
    // statement; the caller owns the copy.
    return arch_strdup(korvo::json::to_pretty(DomainParticipantFactory_dump(self, table)).c_str());
  });
}

// Never starts the library: the result is null before the first successful get_instance and again
// after a shutdown.
dds_DomainParticipantFactory *DomainParticipantFactory_current() {
  return factory.load(std::memory_order_acquire);
}

void DomainParticipantFactory_unload(const FactoryParticipantOps *table) {
  // The setting is read before the shutdown below, because that shutdown closes the configuration
  // it lives in.
  if (KORVODDS_CONFIG == nullptr || !KORVODDS_CONFIG->extra.implicit_shutdown) return;
  DomainParticipantFactory_shutdown(table);
  if (table != nullptr && table->release_at_unload != nullptr) table->release_at_unload();
  // DomainParticipantFactory_shutdown returns early when there is no factory, leaving the
  // configuration open, so it is closed here as well. After a full shutdown this is the second
  // call in a row.
  config_shutdown();
  // Comes last because the shutdown above logs its progress.
  logger_shutdown();
}
