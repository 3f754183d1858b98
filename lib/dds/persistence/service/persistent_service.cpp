// dds_PersistentService_create: the back end the descriptor's kind names.
#include <korvodds/persistence.h>

#include "odbc_backend.h"
#include "sqlite_backend.h"

// Picks the back end from desc->kind and passes the three arguments on unchanged, returning that
// back end's result. Only desc is checked here: the NONE kind is a bad parameter, while a kind
// outside the switch is unsupported.
dds_ReturnCode_t dds_PersistentService_create(dds_DomainParticipant *participant, const dds_PersistentServiceDesc *desc,
                                              dds_PersistentService **out) {
  if (desc == nullptr) return dds_RETCODE_BAD_PARAMETER;
  switch (desc->kind) {
    case dds_PERSISTENT_KIND_NONE:
      return dds_RETCODE_BAD_PARAMETER;
    case dds_PERSISTENT_KIND_SQLITE:
      return korvo::persist::sqlite::Service_create(participant, desc, out);
    case dds_PERSISTENT_KIND_ODBC:
      return korvo::persist::odbc::Service_create(participant, desc, out);
    default:
      return dds_RETCODE_UNSUPPORTED;
  }
}
