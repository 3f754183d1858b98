// The DCPS entities the generated examples use, each owning its native
// entity: disposing it deletes the entity through its parent (a participant
// deletes what it contains first). QoS records are native memory filled by
// the library and finalized when disposed.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using KorvoNetworks.Dds.Core;

namespace KorvoNetworks.Dds.Core {
  // A native QoS record: room for the largest record of the library (a few
  // hundred bytes) with a wide margin, zeroed before the library fills it.
  public abstract class Qos : IDisposable {
    const int Room = 4096;
    IntPtr native;
    readonly Func<IntPtr, int> finalize;

    protected Qos(Func<IntPtr, int> finalize) {
      native = Marshal.AllocHGlobal(Room);
      for (int i = 0; i < Room; i += 8) Marshal.WriteInt64(native, i, 0);
      this.finalize = finalize;
    }

    public IntPtr Handle {
      get { return native; }
    }

    public void Dispose() {
      if (native == IntPtr.Zero) return;
      finalize(native);
      Marshal.FreeHGlobal(native);
      native = IntPtr.Zero;
      GC.SuppressFinalize(this);
    }

    ~Qos() {
      if (native != IntPtr.Zero) Marshal.FreeHGlobal(native);
    }

    // A new record filled by the library call `fill`.
    internal static Q Fill<Q>(Q qos, string call, Func<IntPtr, int> fill) where Q : Qos {
      Check(call, fill(qos.Handle));
      return qos;
    }

    internal static void Check(string call, int rc) {
      if (rc != 0) throw new DdsException(call, rc);
    }
  }

  // An entity created through a parent; deleting it once is all Dispose does.
  public abstract class Entity : IDisposable {
    IntPtr native;
    readonly Func<IntPtr, int> delete;

    protected Entity(IntPtr native, string what, Func<IntPtr, int> delete) {
      if (native == IntPtr.Zero) throw new InvalidOperationException(what + " could not be created");
      this.native = native;
      this.delete = delete;
    }

    public IntPtr Handle {
      get {
        if (native == IntPtr.Zero) throw new ObjectDisposedException(GetType().Name);
        return native;
      }
    }

    public void Dispose() {
      if (native == IntPtr.Zero) return;
      delete(native);
      native = IntPtr.Zero;
    }
  }
}

namespace KorvoNetworks.Dds.Domain {
  public sealed class DomainParticipantQos : Qos {
    internal DomainParticipantQos() : base(Native.dds_DomainParticipantQos_finalize) {
    }
  }

  public sealed class DomainParticipantFactory {
    static readonly DomainParticipantFactory instance = new DomainParticipantFactory();
    readonly IntPtr native;

    DomainParticipantFactory() {
      native = Native.dds_DomainParticipantFactory_get_instance();
      if (native == IntPtr.Zero) throw new InvalidOperationException("the participant factory did not start");
    }

    public static DomainParticipantFactory Instance {
      get { return instance; }
    }

    public DomainParticipantQos DefaultParticipantQos {
      get { return KorvoNetworks.Dds.Core.Qos.Fill(new DomainParticipantQos(), "get_default_participant_qos", q => Native.dds_DomainParticipantFactory_get_default_participant_qos(native, q)); }
    }

    public DomainParticipant CreateParticipant(int domainId, DomainParticipantQos qos) {
      IntPtr p = Native.dds_DomainParticipantFactory_create_participant(native, domainId, qos.Handle, IntPtr.Zero, 0);
      return new DomainParticipant(p, native);
    }
  }

  public sealed class DomainParticipant : Entity {
    internal DomainParticipant(IntPtr native, IntPtr factory)
        : base(native, "participant", p => {
            Native.dds_DomainParticipant_delete_contained_entities(p);
            return Native.dds_DomainParticipantFactory_delete_participant(factory, p);
          }) {
    }

    public KorvoNetworks.Dds.Topics.TopicQos DefaultTopicQos {
      get {
        return Qos.Fill(new KorvoNetworks.Dds.Topics.TopicQos(), "get_default_topic_qos",
                        q => Native.dds_DomainParticipant_get_default_topic_qos(Handle, q));
      }
    }

    public KorvoNetworks.Dds.Publication.PublisherQos DefaultPublisherQos {
      get {
        return Qos.Fill(new KorvoNetworks.Dds.Publication.PublisherQos(), "get_default_publisher_qos", q => Native.dds_DomainParticipant_get_default_publisher_qos(Handle, q));
      }
    }

    public KorvoNetworks.Dds.Subscription.SubscriberQos DefaultSubscriberQos {
      get {
        return Qos.Fill(new KorvoNetworks.Dds.Subscription.SubscriberQos(), "get_default_subscriber_qos", q => Native.dds_DomainParticipant_get_default_subscriber_qos(Handle, q));
      }
    }

    public KorvoNetworks.Dds.Topics.Topic<T> CreateTopic<T>(string name, string typeName, KorvoNetworks.Dds.Topics.TopicQos qos) {
      IntPtr t = Native.dds_DomainParticipant_create_topic(Handle, name, typeName, qos.Handle, IntPtr.Zero, 0);
      IntPtr self = Handle;
      return new KorvoNetworks.Dds.Topics.Topic<T>(t, x => Native.dds_DomainParticipant_delete_topic(self, x));
    }

    public KorvoNetworks.Dds.Publication.Publisher CreatePublisher(KorvoNetworks.Dds.Publication.PublisherQos qos) {
      IntPtr p = Native.dds_DomainParticipant_create_publisher(Handle, qos.Handle, IntPtr.Zero, 0);
      IntPtr self = Handle;
      return new KorvoNetworks.Dds.Publication.Publisher(p, x => Native.dds_DomainParticipant_delete_publisher(self, x));
    }

    public KorvoNetworks.Dds.Subscription.Subscriber CreateSubscriber(KorvoNetworks.Dds.Subscription.SubscriberQos qos) {
      IntPtr s = Native.dds_DomainParticipant_create_subscriber(Handle, qos.Handle, IntPtr.Zero, 0);
      IntPtr self = Handle;
      return new KorvoNetworks.Dds.Subscription.Subscriber(s, x => Native.dds_DomainParticipant_delete_subscriber(self, x));
    }
  }
}

namespace KorvoNetworks.Dds.Topics {
  public sealed class TopicQos : Qos {
    internal TopicQos() : base(Native.dds_TopicQos_finalize) {
    }
  }

  public sealed class Topic<T> : Entity {
    internal Topic(IntPtr native, Func<IntPtr, int> delete) : base(native, "topic", delete) {
    }

    public TopicQos Qos {
      get { return KorvoNetworks.Dds.Core.Qos.Fill(new TopicQos(), "Topic_get_qos", q => Native.dds_Topic_get_qos(Handle, q)); }
    }
  }
}

namespace KorvoNetworks.Dds.Publication {
  public sealed class PublisherQos : Qos {
    internal PublisherQos() : base(Native.dds_PublisherQos_finalize) {
    }
  }

  public sealed class DataWriterQos : Qos {
    internal DataWriterQos() : base(Native.dds_DataWriterQos_finalize) {
    }
  }

  public sealed class Publisher : Entity {
    internal Publisher(IntPtr native, Func<IntPtr, int> delete) : base(native, "publisher", delete) {
    }

    public DataWriterQos DefaultDataWriterQos {
      get { return KorvoNetworks.Dds.Core.Qos.Fill(new DataWriterQos(), "get_default_datawriter_qos", q => Native.dds_Publisher_get_default_datawriter_qos(Handle, q)); }
    }

    public DataWriterQos CopyFromTopicQos(DataWriterQos writerQos, KorvoNetworks.Dds.Topics.TopicQos topicQos) {
      Qos.Check("copy_from_topic_qos", Native.dds_Publisher_copy_from_topic_qos(Handle, writerQos.Handle, topicQos.Handle));
      return writerQos;
    }

    public DataWriter<T> CreateDataWriter<T>(KorvoNetworks.Dds.Topics.Topic<T> topic, DataWriterQos qos) {
      IntPtr w = Native.dds_Publisher_create_datawriter(Handle, topic.Handle, qos.Handle, IntPtr.Zero, 0);
      IntPtr self = Handle;
      return new DataWriter<T>(w, x => Native.dds_Publisher_delete_datawriter(self, x));
    }
  }

  public sealed class DataWriter<T> : Entity {
    readonly TypeSupport<T> support;

    internal DataWriter(IntPtr native, Func<IntPtr, int> delete) : base(native, "data writer", delete) {
      support = Supports.Of<T>();
    }

    // Writes a sample: the library decodes the binding's payload into its
    // own sample memory, writes it and the copy is freed.
    public void Write(T sample) {
      IntPtr p = support.ToNative(sample);
      try {
        Qos.Check("DataWriter_write", Native.dds_DataWriter_write(Handle, p, 0));
      } finally {
        support.FreeNative(p);
      }
    }
  }
}

namespace KorvoNetworks.Dds.Subscription {
  [Flags]
  public enum SampleStateKind : uint { Read = 1, NotRead = 2, Any = 0xFFFF }
  [Flags]
  public enum ViewStateKind : uint { New = 1, NotNew = 2, Any = 0xFFFF }
  [Flags]
  public enum InstanceStateKind : uint { Alive = 1, NotAliveDisposed = 2, NotAliveNoWriters = 4, Any = 0xFFFF }

  public sealed class SubscriberQos : Qos {
    internal SubscriberQos() : base(Native.dds_SubscriberQos_finalize) {
    }
  }

  public sealed class DataReaderQos : Qos {
    internal DataReaderQos() : base(Native.dds_DataReaderQos_finalize) {
    }
  }

  // The part of a native sample info the examples read.
  public struct SampleInfo {
    public bool validData;
  }

  public sealed class Sample<T> {
    public T Data { get; internal set; }
    public SampleInfo Info { get; internal set; }
  }

  public sealed class Subscriber : Entity {
    internal Subscriber(IntPtr native, Func<IntPtr, int> delete) : base(native, "subscriber", delete) {
    }

    public DataReaderQos DefaultDataReaderQos {
      get { return KorvoNetworks.Dds.Core.Qos.Fill(new DataReaderQos(), "get_default_datareader_qos", q => Native.dds_Subscriber_get_default_datareader_qos(Handle, q)); }
    }

    public DataReaderQos CopyFromTopicQos(DataReaderQos readerQos, KorvoNetworks.Dds.Topics.TopicQos topicQos) {
      Qos.Check("copy_from_topic_qos", Native.dds_Subscriber_copy_from_topic_qos(Handle, readerQos.Handle, topicQos.Handle));
      return readerQos;
    }

    public DataReader<T> CreateDataReader<T>(KorvoNetworks.Dds.Topics.Topic<T> topic, DataReaderQos qos) {
      IntPtr r = Native.dds_Subscriber_create_datareader(Handle, topic.Handle, qos.Handle, IntPtr.Zero, 0);
      IntPtr self = Handle;
      return new DataReader<T>(r, x => Native.dds_Subscriber_delete_datareader(self, x));
    }
  }

  public sealed class DataReader<T> : Entity {
    // Offset of valid_data in the library's dds_SampleInfo (three 32-bit
    // states, a time, two 64-bit handles, five 32-bit counters).
    const int ValidDataOffset = 60;
    readonly TypeSupport<T> support;

    internal DataReader(IntPtr native, Func<IntPtr, int> delete) : base(native, "data reader", delete) {
      support = Supports.Of<T>();
    }

    // Takes up to `max` samples; each taken sample is copied out of the
    // library's loan, which is returned before this answers.
    public IList<Sample<T>> Take(int max, SampleStateKind samples, ViewStateKind views, InstanceStateKind instances) {
      var result = new List<Sample<T>>();
      IntPtr data = Native.dds_DataSeq_create(8), infos = Native.dds_SampleInfoSeq_create(8);
      try {
        int rc = Native.dds_DataReader_take(Handle, data, infos, max, (uint)samples, (uint)views, (uint)instances);
        if (rc == 11) return result;  // NO_DATA
        Qos.Check("DataReader_take", rc);
        try {
          uint n = Native.dds_SampleInfoSeq_length(infos);
          for (uint i = 0; i < n; ++i) {
            IntPtr info = Native.dds_SampleInfoSeq_get(infos, i);
            bool valid = Marshal.ReadByte(info, ValidDataOffset) != 0;
            IntPtr sample = Native.dds_DataSeq_get(data, i);
            var s = new Sample<T>();
            s.Info = new SampleInfo { validData = valid };
            s.Data = valid && sample != IntPtr.Zero ? support.FromNative(sample) : default(T);
            result.Add(s);
          }
        } finally {
          Native.dds_DataReader_return_loan(Handle, data, infos);
        }
      } finally {
        Native.dds_DataSeq_delete(data);
        Native.dds_SampleInfoSeq_delete(infos);
      }
      return result;
    }
  }
}

namespace KorvoNetworks.Dds.Core {
  // The generated TypeSupport of a data class, found by its name.
  static class Supports {
    public static TypeSupport<T> Of<T>() {
      Type support = typeof(T).Assembly.GetType(typeof(T).FullName + "TypeSupport");
      var property = support == null ? null : support.GetProperty("Instance");
      var instance = property == null ? null : property.GetValue(null, null) as TypeSupport<T>;
      if (instance == null) throw new InvalidOperationException("no type support for " + typeof(T));
      return instance;
    }
  }
}
