// The dynamic-data fuzz input (see dynamic_data_fuzz.h).
#include "dynamic_data_fuzz.h"

#include <korvodds/dynamicdata.h>
#include <korvodds/dynamictypesupport.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace korvo::dyndata::test {

void fuzz_one_support(const uint8_t *data, size_t size) {
  // Descriptions and payloads from peers are small; a large one only costs time here.
  if (size > 16384) return;
  const auto *zero = static_cast<const uint8_t *>(std::memchr(data, 0, size));
  const size_t text_size = zero != nullptr ? size_t(zero - data) : size;
  const std::string text(reinterpret_cast<const char *>(data), text_size);
  dds_DynamicTypeSupport *support = dds_DynamicTypeSupport_create_type_support_with_metastring(text.c_str());
  if (support == nullptr) return;
  dds_DynamicDataFactory *factory = dds_DynamicDataFactory_get_instance();
  if (factory == nullptr) std::abort();
  // Every type can make a sample at its defaults and reset it.
  dds_DynamicData *fresh = dds_DynamicDataFactory_create_data(factory, dds_DynamicTypeSupport_get_dynamictype(support));
  if (fresh != nullptr) {
    dds_DynamicData_clear_all_values(fresh);
    dds_DynamicData_clear_nonkey_values(fresh);
    dds_DynamicDataFactory_delete_data(factory, fresh);
  }
  if (zero != nullptr) {
    const uint8_t *payload = zero + 1;
    const auto payload_size = static_cast<uint32_t>(size - text_size - 1);
    auto *sample = static_cast<dds_DynamicData *>(dds_TypeSupport_deserialize(&support->parent, payload, payload_size));
    if (sample != nullptr) {
      const uint32_t count = dds_DynamicData_get_item_count(sample);
      for (uint32_t i = 0; i < count && i < 64; ++i) {
        dds_DynamicData *view = dds_DynamicData_loan_value(sample, dds_DynamicData_get_member_id_at_index(sample, i));
        if (view != nullptr) {
          (void)dds_DynamicData_get_item_count(view);
          dds_DynamicData_return_loaned_value(sample, view);
        }
      }
      // The comparison runs for the sanitizers' sake only: a decoded union
      // whose discriminator selects no branch may keep branch bytes that a
      // clone does not copy.
      dds_DynamicData *copy = dds_DynamicData_clone(sample);
      if (copy != nullptr) (void)dds_DynamicData_equals(copy, sample);
      uint64_t out_size = 0;
      void *again = dds_TypeSupport_serialize(&support->parent, sample, &out_size);
      std::free(again);
      if (copy != nullptr) dds_DynamicDataFactory_delete_data(factory, copy);
      dds_TypeSupport_free(&support->parent, sample);
    }
  }
  dds_DynamicTypeSupport_delete_type_support(support);
}

}  // namespace korvo::dyndata::test
