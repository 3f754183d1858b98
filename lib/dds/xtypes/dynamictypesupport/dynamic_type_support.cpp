// Dynamic type supports: a type support made from a DynamicType's
// description that owns a clone of the type, and the hooks through which the
// generic type support hands its samples (DynamicData records) and its
// clones and deletions here.

#include <korvodds/cdr_sample.h>
#include <korvodds/dynamictypesupport.h>
#include <korvodds/glog.h>

#include <cstdlib>
#include <cstring>

#include "builtin_types.h"
#include "dynamic_data.h"
#include "dynamic_type.h"
#include "dynamic_type_support.h"
#include "rtps_time.h"
#include "typesupport_hooks.h"

// Turns a DynamicType into a type support and serves the generic type support through a table of
// hooks. A description given as text is parsed to meta, built into a temporary type and wrapped; a
// type given directly enters at the wrapping step. That step builds a generic support from the
// type's metastring, moves its parts into a larger record and adds a clone of the type. Failed
// clones, failed creations and ordinary deletion end in the same release function, so a record's
// owned pointers must be either null or its own by the time it can be reached.
#define DTS_LOG(level, ...) GLOG_WRITE(KORVODDS_LOG, level, "DynamicTypeSupport " __VA_ARGS__)

namespace {

// TypeInformation is itself a CDR sample, so freeing or cloning one needs the meta of its built-in
// type support. The result is null when that instance cannot be had; support_clone then fails a
// copy that needs it.
const cdr_meta *type_information_meta() {
  const dds_TypeSupport *ts = DDS_XTypes_TypeInformationTypeSupport_get_instance();
  return ts != nullptr ? ts->meta : nullptr;
}

// Releases what the record owns, then the record; `shared` parts (those a
// failed clone still shares with its source) are left alone.
void release(dds_DynamicTypeSupport *self, bool own_parts) {
  if (own_parts) {
    if (self->parent.type_information != nullptr) {
      if (const cdr_meta *info = type_information_meta(); info != nullptr)
        cdr_free(info, self->parent.type_information);
    }
    std::free(self->parent.metastring);
    cdr_free_meta(self->parent.meta);
  }
  // The parts go before the record, since their pointers are read from it.
  DynamicType_delete(self->dynamic_type);
  std::free(self);
}

// The hooks exchange untyped pointers; the casts in the next three functions restore the types the
// factory calls expect.
void *data_factory() {
  return dds_DynamicDataFactory_get_instance();
}
bool data_add(void *factory, void *data) {
  return DynamicDataFactory_add_data(static_cast<dds_DynamicDataFactory *>(factory),
                                     static_cast<dds_DynamicData *>(data));
}
void data_delete(void *factory, void *data) {
  dds_DynamicDataFactory_delete_data(static_cast<dds_DynamicDataFactory *>(factory),
                                     static_cast<dds_DynamicData *>(data));
}
dds_TypeSupport *support_clone(const dds_TypeSupport *self);
void support_delete(dds_TypeSupport *self) {
  // The cast back from the generic type works only while parent sits at the very start of
  // dds_DynamicTypeSupport.
  dds_DynamicTypeSupport_delete_type_support(reinterpret_cast<dds_DynamicTypeSupport *>(self));
}

// Initialised by position, so the order must match the fields of ts_dynamic_hooks. The table has
// static storage, so its address stays valid after the create call that registers it returns.
constexpr ts_dynamic_hooks kHooks = {data_factory, data_add, data_delete, support_clone, support_delete};

dds_TypeSupport *support_clone(const dds_TypeSupport *source) {
  if (source == nullptr) return nullptr;
  const auto *self = reinterpret_cast<const dds_DynamicTypeSupport *>(source);
  auto *copy = static_cast<dds_DynamicTypeSupport *>(std::malloc(sizeof(dds_DynamicTypeSupport)));
  if (copy == nullptr) {
    DTS_LOG(GLOG_LEVEL_ERROR, "Failed to allocate TypeSupport object");
    return nullptr;
  }
  // The byte copy brings over the plain fields but also the source's owning pointers. Those are
  // cleared right after, so that a release on any later failure cannot free parts of the source.
  std::memcpy(copy, self, sizeof *copy);
  copy->parent.metastring = nullptr;
  copy->parent.meta = nullptr;
  copy->parent.type_information = nullptr;
  copy->dynamic_type = nullptr;
  // Without its text the copy would share the source's description and
  // release it twice: such a source is not copied.
  const char *failure = nullptr;
  if (self->parent.metastring == nullptr) {
    failure = "Cannot allocate cdr metastring";
  } else if ((copy->parent.metastring = strdup(self->parent.metastring)) == nullptr) {
    failure = "Cannot allocate cdr metastring";
  } else if (self->parent.meta != nullptr && (copy->parent.meta = cdr_clone_meta(self->parent.meta)) == nullptr) {
    // A source without meta is accepted and the copy's stays null; only a clone that returns null
    // for an existing meta is a failure.
    failure = "Failed to allocate cdr metadata";
  }
  if (failure == nullptr && self->parent.type_information != nullptr) {
    const cdr_meta *info = type_information_meta();
    // A missing TypeInformation meta gives null here too, and so counts as the same failure as a
    // clone that did not succeed.
    copy->parent.type_information = info != nullptr ? cdr_clone(info, self->parent.type_information) : nullptr;
    if (copy->parent.type_information == nullptr) failure = "Failed to allocate TypeInformation";
  }
  if (failure == nullptr && self->dynamic_type != nullptr &&
      (copy->dynamic_type = DynamicType_clone(self->dynamic_type)) == nullptr)
    failure = "Failed to allocate dynamic type";
  if (failure != nullptr) {
    DTS_LOG(GLOG_LEVEL_ERROR, "%s", failure);
    release(copy, true);
    return nullptr;
  }
  // A context pointing at the source itself must follow the copy, or it would dangle once the
  // source is deleted. Any other context value is kept as copied.
  if (self->parent.ops.context == self) copy->parent.ops.context = copy;
  return &copy->parent;
}

}  // namespace

dds_DynamicTypeSupport *DynamicTypeSupport_create_from_meta(const cdr_meta *meta, DynamicSupportFailure *failure) {
  *failure = DynamicSupportFailure::kNone;
  dds_DynamicTypeBuilder *builder = DynamicTypeBuilder_create_from_meta(meta);
  if (builder == nullptr) {
    *failure = DynamicSupportFailure::kBuilder;
    return nullptr;
  }
  // Built outside the factory's list: the support keeps its own clone, and
  // a type per created support kept until unload would grow without bound.
  dds_DynamicType *type = DynamicTypeBuilder_build(builder);
  // Deleted before the result is checked, so the builder is released whether or not the build
  // succeeded.
  DynamicTypeBuilder_delete(builder);
  if (type == nullptr) {
    *failure = DynamicSupportFailure::kType;
    return nullptr;
  }
  dds_DynamicTypeSupport *self = dds_DynamicTypeSupport_create_type_support(type);
  // The support made its own clone, so this temporary type goes on success and on failure alike.
  DynamicType_delete(type);
  if (self == nullptr) *failure = DynamicSupportFailure::kSupport;
  return self;
}

extern "C" {

dds_DynamicTypeSupport *dds_DynamicTypeSupport_create_type_support(const dds_DynamicType *type) {
  if (type == nullptr) {
    DTS_LOG(GLOG_LEVEL_ERROR, "Null pointer: type");
    return nullptr;
  }
  // From here on the generic type support may meet dynamic samples.
  ts_set_dynamic_hooks(&kHooks);
  const char *metastring = dds_DynamicType_get_metastring(type);
  if (metastring == nullptr) {
    DTS_LOG(GLOG_LEVEL_ERROR, "Cannot create type support: the type has no description");
    return nullptr;
  }
  dds_TypeSupport *base = dds_TypeSupport_create(metastring);
  if (base == nullptr) return nullptr;
  auto *self = static_cast<dds_DynamicTypeSupport *>(std::malloc(sizeof(dds_DynamicTypeSupport)));
  if (self == nullptr) {
    DTS_LOG(GLOG_LEVEL_FATAL, "Out of memory");
    // The parts still belong to base at this point, so the full delete is right here, unlike the
    // plain free after the copy below.
    dds_TypeSupport_delete(base);
    return nullptr;
  }
  std::memcpy(&self->parent, base, sizeof(dds_TypeSupport));
  std::free(base);  // the empty shell: its parts are the new record's now
  // Must come after the copy, which would overwrite it with the value from base.
  self->parent.dynamic = 1;
  self->dynamic_type = DynamicType_clone(type);
  if (self->dynamic_type == nullptr) {
    DTS_LOG(GLOG_LEVEL_ERROR, "Failed to allocate dynamic type");
    // The generic record is already gone and its parts moved, so releasing self is what frees
    // them.
    release(self, true);
    return nullptr;
  }
  return self;
}

dds_DynamicTypeSupport *dds_DynamicTypeSupport_create_type_support_with_metastring(const char *metastring) {
  if (metastring == nullptr) {
    DTS_LOG(GLOG_LEVEL_ERROR, "Null pointer: support");
    return nullptr;
  }
  cdr_meta *meta = nullptr;
  // A result of zero is treated as a failure just like a negative one.
  if (cdr_parse(&meta, metastring) < 1) {
    DTS_LOG(GLOG_LEVEL_ERROR, "Cannot parse metastring");
    return nullptr;
  }
  DynamicSupportFailure failure = DynamicSupportFailure::kNone;
  dds_DynamicTypeSupport *self = DynamicTypeSupport_create_from_meta(meta, &failure);
  // Freed on every outcome: the new support is built from the type's own metastring and keeps no
  // pointer to this meta.
  cdr_free_meta(meta);
  // A kSupport failure gets no message here, because the wrapping step does its own logging.
  if (failure == DynamicSupportFailure::kBuilder) DTS_LOG(GLOG_LEVEL_ERROR, "Cannot create DynamicTypeBuilder");
  if (failure == DynamicSupportFailure::kType) DTS_LOG(GLOG_LEVEL_ERROR, "Cannot build DynamicType");
  return self;
}

dds_ReturnCode_t dds_DynamicTypeSupport_delete_type_support(dds_DynamicTypeSupport *self) {
  if (self == nullptr) {
    DTS_LOG(GLOG_LEVEL_ERROR, "Null pointer: support");
    return dds_RETCODE_BAD_PARAMETER;
  }
  // This also deletes the type handed out by get_dynamictype, so such pointers end with the
  // support.
  release(self, true);
  return dds_RETCODE_OK;
}

dds_ReturnCode_t dds_DynamicTypeSupport_register_type(dds_DynamicTypeSupport *self,
                                                      struct dds_DomainParticipant *participant,
                                                      const char *type_name) {
  // A null support is passed on as null, leaving the generic function to choose the return code.
  return dds_TypeSupport_register_type(self != nullptr ? &self->parent : nullptr, participant, type_name);
}

const char *dds_DynamicTypeSupport_get_type_name(const dds_DynamicTypeSupport *self) {
  return self != nullptr ? dds_TypeSupport_get_type_name(&self->parent) : nullptr;
}

dds_DynamicType *dds_DynamicTypeSupport_get_dynamictype(const dds_DynamicTypeSupport *self) {
  // The pointer is the support's own type, not a clone: the caller must not delete it.
  return self != nullptr ? self->dynamic_type : nullptr;
}

}  // extern "C"
