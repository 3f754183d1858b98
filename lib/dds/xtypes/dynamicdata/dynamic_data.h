// The record behind a DynamicData and the calls the library itself uses
// (the dynamic type support adopts decoded samples and releases them).
//
// Ownership: an owned data holds its sample and everything it references;
// a view holds nothing. Neither owns its type.
#pragma once

#include <korvodds/dynamicdata.h>

// Exactly the pair the type support builds for a decoded dynamic sample.
struct dds_DynamicData {
  dds_DynamicType *type;
  void *sample;
};

// The factory when it exists, never creating it.
dds_DynamicDataFactory *DynamicDataFactory_get_current();
// The factory adopts / forgets a record; true when it did.
bool DynamicDataFactory_add_data(dds_DynamicDataFactory *factory, dds_DynamicData *data);
bool DynamicDataFactory_remove_data(dds_DynamicDataFactory *factory, dds_DynamicData *data);
// The number of records the factory lists.
size_t DynamicDataFactory_data_count(dds_DynamicDataFactory *factory);
