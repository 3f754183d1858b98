// The library's C interface, as far as the binding calls it.
using System;
using System.Runtime.InteropServices;

namespace KorvoNetworks.Dds.Core {
  static class Native {
    const string Lib = "korvodds";

    [DllImport(Lib)] public static extern IntPtr dds_TypeSupport_early_create2(string[] pieces, uint count);
    [DllImport(Lib)] public static extern int dds_TypeSupport_early_refer_to_type(IntPtr self, IntPtr type);
    [DllImport(Lib)] public static extern int dds_TypeSupport_early_initialize(IntPtr self);
    [DllImport(Lib)] public static extern int dds_TypeSupport_register_type(IntPtr self, IntPtr participant, string name);
    [DllImport(Lib)] public static extern IntPtr dds_TypeSupport_get_type_name(IntPtr self);
    [DllImport(Lib)] public static extern IntPtr dds_TypeSupport_serialize_w_repr_id(IntPtr self, IntPtr sample, out ulong size, short repr);
    [DllImport(Lib)] public static extern IntPtr dds_TypeSupport_deserialize(IntPtr self, byte[] buffer, uint size);
    [DllImport(Lib)] public static extern void dds_TypeSupport_free(IntPtr self, IntPtr sample);
    [DllImport(Lib)] public static extern IntPtr dds_TypeSupport_get_cdr_meta(IntPtr self);
    [DllImport(Lib)] public static extern int xcdr_get_encoding_type(IntPtr meta, uint version, out uint encoding);
    [DllImport(Lib)] public static extern int xcdr_get_enc_header(uint version, uint encoding, uint endian, byte[] header);
    // Memory the library hands out is given back to the library's own
    // allocator (a libc found by name may not be the one it used).
    [DllImport(Lib)] public static extern void dds_free(IntPtr p);

    [DllImport(Lib)] public static extern IntPtr dds_DomainParticipantFactory_get_instance();
    [DllImport(Lib)] public static extern int dds_DomainParticipantFactory_get_default_participant_qos(IntPtr self, IntPtr qos);
    [DllImport(Lib)] public static extern IntPtr dds_DomainParticipantFactory_create_participant(IntPtr self, int domain, IntPtr qos, IntPtr listener, uint mask);
    [DllImport(Lib)] public static extern int dds_DomainParticipantFactory_delete_participant(IntPtr self, IntPtr participant);
    [DllImport(Lib)] public static extern int dds_DomainParticipant_delete_contained_entities(IntPtr self);
    [DllImport(Lib)] public static extern int dds_DomainParticipant_get_default_topic_qos(IntPtr self, IntPtr qos);
    [DllImport(Lib)] public static extern int dds_DomainParticipant_get_default_publisher_qos(IntPtr self, IntPtr qos);
    [DllImport(Lib)] public static extern int dds_DomainParticipant_get_default_subscriber_qos(IntPtr self, IntPtr qos);
    [DllImport(Lib)] public static extern IntPtr dds_DomainParticipant_create_topic(IntPtr self, string name, string type, IntPtr qos, IntPtr listener, uint mask);
    [DllImport(Lib)] public static extern int dds_DomainParticipant_delete_topic(IntPtr self, IntPtr topic);
    [DllImport(Lib)] public static extern int dds_Topic_get_qos(IntPtr self, IntPtr qos);
    [DllImport(Lib)] public static extern IntPtr dds_DomainParticipant_create_publisher(IntPtr self, IntPtr qos, IntPtr listener, uint mask);
    [DllImport(Lib)] public static extern int dds_DomainParticipant_delete_publisher(IntPtr self, IntPtr publisher);
    [DllImport(Lib)] public static extern IntPtr dds_DomainParticipant_create_subscriber(IntPtr self, IntPtr qos, IntPtr listener, uint mask);
    [DllImport(Lib)] public static extern int dds_DomainParticipant_delete_subscriber(IntPtr self, IntPtr subscriber);
    [DllImport(Lib)] public static extern int dds_Publisher_get_default_datawriter_qos(IntPtr self, IntPtr qos);
    [DllImport(Lib)] public static extern int dds_Publisher_copy_from_topic_qos(IntPtr self, IntPtr writerQos, IntPtr topicQos);
    [DllImport(Lib)] public static extern IntPtr dds_Publisher_create_datawriter(IntPtr self, IntPtr topic, IntPtr qos, IntPtr listener, uint mask);
    [DllImport(Lib)] public static extern int dds_Publisher_delete_datawriter(IntPtr self, IntPtr writer);
    [DllImport(Lib)] public static extern int dds_Subscriber_get_default_datareader_qos(IntPtr self, IntPtr qos);
    [DllImport(Lib)] public static extern int dds_Subscriber_copy_from_topic_qos(IntPtr self, IntPtr readerQos, IntPtr topicQos);
    [DllImport(Lib)] public static extern IntPtr dds_Subscriber_create_datareader(IntPtr self, IntPtr topic, IntPtr qos, IntPtr listener, uint mask);
    [DllImport(Lib)] public static extern int dds_Subscriber_delete_datareader(IntPtr self, IntPtr reader);
    [DllImport(Lib)] public static extern int dds_DataWriter_write(IntPtr self, IntPtr sample, long handle);
    [DllImport(Lib)] public static extern int dds_DataReader_take(IntPtr self, IntPtr data, IntPtr infos, int max, uint sampleStates, uint viewStates, uint instanceStates);
    [DllImport(Lib)] public static extern int dds_DataReader_return_loan(IntPtr self, IntPtr data, IntPtr infos);
    [DllImport(Lib)] public static extern IntPtr dds_DataSeq_create(uint capacity);
    [DllImport(Lib)] public static extern void dds_DataSeq_delete(IntPtr seq);
    [DllImport(Lib)] public static extern IntPtr dds_DataSeq_get(IntPtr seq, uint index);
    [DllImport(Lib)] public static extern IntPtr dds_SampleInfoSeq_create(uint capacity);
    [DllImport(Lib)] public static extern void dds_SampleInfoSeq_delete(IntPtr seq);
    [DllImport(Lib)] public static extern uint dds_SampleInfoSeq_length(IntPtr seq);
    [DllImport(Lib)] public static extern IntPtr dds_SampleInfoSeq_get(IntPtr seq, uint index);
    [DllImport(Lib)] public static extern int dds_DomainParticipantQos_finalize(IntPtr qos);
    [DllImport(Lib)] public static extern int dds_TopicQos_finalize(IntPtr qos);
    [DllImport(Lib)] public static extern int dds_PublisherQos_finalize(IntPtr qos);
    [DllImport(Lib)] public static extern int dds_SubscriberQos_finalize(IntPtr qos);
    [DllImport(Lib)] public static extern int dds_DataWriterQos_finalize(IntPtr qos);
    [DllImport(Lib)] public static extern int dds_DataReaderQos_finalize(IntPtr qos);
  }
}
