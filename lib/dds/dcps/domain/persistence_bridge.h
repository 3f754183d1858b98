// Where the DCPS entities meet the persistence service: the host hooks the
// service needs of this layer, the participant's service, the writer's and
// reader's storages and the virtual writer. The entities use the service
// and its storages only through their operation tables.
#pragma once

#include <korvodds/persistence.h>

#include "config.h"
#include "rhc.h"

struct dds_DataWriter;
struct dds_DataReader;
struct DataWriterCreateDesc;

namespace korvo::dcps {

// Install the hooks (participant identity, writer QoS codec); library
// start-up calls it once.
void persistence_install_host();

// The participant's service from the description (kind 0: none). OK, or
// ERROR after "Participant Failed create PersistentService".
dds_ReturnCode_t DomainParticipant_open_persistence(dds_DomainParticipant *participant,
                                                    const PersistentServiceDesc &desc);
// Release the participant's service (nothing without one).
void DomainParticipant_close_persistence(dds_DomainParticipant *participant);

// The storage of a new PERSISTENT writer, unless the descriptor forbids one;
// a writer whose storage cannot be made lives on without one (logged).
void DataWriter_open_storage(dds_DataWriter *writer, const DataWriterCreateDesc *desc);
// Write out and free the writer's storage.
void DataWriter_close_storage(dds_DataWriter *writer);

// The storage of a new reader as the cache sees it: 1 with *out filled, 0
// for none (no service, readers not enabled, not KEEP_ALL, built-in, or
// USER_DATA naming no identity: a warning), -1 when a named reader's storage
// cannot be made (the reader is then not created).
int DataReader_open_storage(dds_DataReader *reader, const dds_DataReaderQos *qos, rhc_storage *out);

}  // namespace korvo::dcps
