/* A C11 program whose type support korvoidl_generate wrote: the type
 * registers with a participant and a topic of it is created. */
#include <stdio.h>
#include <korvodds/dcps.h>
#include <shapes/ShapeTypeSupport.h>

int main(void) {
  dds_DomainParticipantFactory *factory = dds_DomainParticipantFactory_get_instance();
  dds_DomainParticipant *participant =
      dds_DomainParticipantFactory_create_participant(factory, 0, &dds_PARTICIPANT_QOS_DEFAULT, NULL, 0);
  if (participant == NULL) return 1;
  const char *type_name = shapes_ShapeTypeSupport_get_type_name();
  if (shapes_ShapeTypeSupport_register_type(participant, type_name) != dds_RETCODE_OK) return 2;
  dds_Topic *topic =
      dds_DomainParticipant_create_topic(participant, "Square", type_name, &dds_TOPIC_QOS_DEFAULT, NULL, 0);
  if (topic == NULL) return 3;
  shapes_Shape *sample = shapes_ShapeTypeSupport_alloc();
  if (sample == NULL) return 4;
  shapes_ShapeTypeSupport_free(sample);
  printf("typed ok: %s\n", type_name);
  dds_DomainParticipantFactory_shutdown();
  return 0;
}
