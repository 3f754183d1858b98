// The type support of a generated type: its metastring pieces handed to the
// library, the type supports it refers to linked before it is laid out, and
// the serializer of its C# class. Samples cross to the library as XCDR
// payloads: the library decodes them into its own sample memory for a write
// and encodes a taken sample for the binding to read.
using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using KorvoNetworks.Cdr;

namespace KorvoNetworks.Dds.Core {
  // The extensibility of every generated struct and union the binding has
  // seen, by its C# class: what the CDR stream needs to delimit it.
  public static class TypeRegistry {
    public const int Final = 1, Appendable = 2, Mutable = 3;
    static readonly Dictionary<Type, int> extensibility = new Dictionary<Type, int>();

    internal static void Add(Type type, string firstPiece) {
      // Structs and unions without an extensibility annotation are
      // appendable, as in the library; a typedef is never delimited.
      bool record = firstPiece.StartsWith("!a{") || firstPiece.StartsWith("!au");
      int ext = record ? Appendable : Final;
      foreach (string attribute in Attributes(firstPiece)) {
        if (attribute == "final" || attribute == "extensibility=final") ext = Final;
        if (attribute == "appendable" || attribute == "extensibility=appendable") ext = Appendable;
        if (attribute == "mutable" || attribute == "extensibility=mutable") ext = Mutable;
      }
      lock (extensibility) extensibility[type] = ext;
    }

    static IEnumerable<string> Attributes(string piece) {
      int open = piece.IndexOf('('), close = piece.LastIndexOf(')');
      if (open < 0 || close < open) return new string[0];
      return piece.Substring(open + 1, close - open - 1).Split(',');
    }

    // The class's extensibility; a type whose TypeSupport was never made is
    // made now (its static constructor registers it).
    public static int Extensibility(Type type) {
      lock (extensibility) {
        int ext;
        if (extensibility.TryGetValue(type, out ext)) return ext;
      }
      Type support = type.Assembly.GetType(type.FullName + "TypeSupport");
      if (support != null) System.Runtime.CompilerServices.RuntimeHelpers.RunClassConstructor(support.TypeHandle);
      lock (extensibility) {
        int ext;
        return extensibility.TryGetValue(type, out ext) ? ext : Final;
      }
    }
  }

  // The descriptions of C# enums, made once per enum and kept for the
  // process (the type supports that refer to them keep pointers to them).
  static class EnumSupports {
    static readonly Dictionary<Type, IntPtr> made = new Dictionary<Type, IntPtr>();

    public static IntPtr Of(Type e) {
      lock (made) {
        IntPtr p;
        if (made.TryGetValue(e, out p)) return p;
        string[] names = Enum.GetNames(e);
        var pieces = new List<string>();
        pieces.Add("!ae(type=" + e.FullName.Replace("+", ".").Replace(".", "::") + ",member=" + names.Length + ",bit_bound=0)");
        foreach (string name in names)
          pieces.Add("z(name=" + name + ",value=" + Convert.ToInt64(Enum.Parse(e, name)) + ")");
        p = Native.dds_TypeSupport_early_create2(pieces.ToArray(), (uint)pieces.Count);
        if (p == IntPtr.Zero || Native.dds_TypeSupport_early_initialize(p) != 0)
          throw new InvalidOperationException("enum description refused: " + string.Join("", pieces));
        made[e] = p;
        return p;
      }
    }
  }

  public abstract class TypeSupport<T> {
    // The XCDR version of each representation id: XCDR1 0, XCDR2 2.
    public const short Xcdr1 = 0, Xcdr2 = 2;

    IntPtr native;
    readonly List<object> referred = new List<object>();

    protected TypeSupport(string[] metastring) {
      native = Native.dds_TypeSupport_early_create2(metastring, (uint)metastring.Length);
      if (native == IntPtr.Zero) throw new InvalidOperationException("type description refused: " + string.Join("", metastring));
      TypeRegistry.Add(typeof(T), metastring.Length > 0 ? metastring[0] : "");
    }

    public IntPtr Handle {
      get { return native; }
    }

    // Links the references of this type's description to `other`'s.
    public void ReferType<U>(TypeSupport<U> other) {
      if (other == null || other.native == IntPtr.Zero) throw new InvalidOperationException("referred type support not made");
      // A type that contains itself is linked to itself by the library.
      if (other.native == native) return;
      if (Native.dds_TypeSupport_early_refer_to_type(native, other.native) != 0)
        throw new InvalidOperationException("type reference refused");
      referred.Add(other);
    }

    // Lays the description out. Generated code names no type support for
    // the enums its fields use (C# enums have none), so their descriptions
    // are made here from the enums themselves and linked first.
    public void Initialize() {
      var seen = new HashSet<Type>();
      foreach (var field in typeof(T).GetFields(BindingFlags.Public | BindingFlags.Instance)) {
        Type inner = field.FieldType;
        while (inner.IsArray || (inner.IsGenericType && inner.GetGenericTypeDefinition() == typeof(KorvoNetworks.Types.Sequence<>)))
          inner = inner.IsArray ? inner.GetElementType() : inner.GetGenericArguments()[0];
        if (!inner.IsEnum || !seen.Add(inner)) continue;
        if (Native.dds_TypeSupport_early_refer_to_type(native, EnumSupports.Of(inner)) != 0)
          throw new InvalidOperationException("type reference refused");
      }
      if (Native.dds_TypeSupport_early_initialize(native) != 0) throw new InvalidOperationException("type layout failed for " + typeof(T));
    }

    public string TypeName {
      get { return Marshal.PtrToStringAnsi(Native.dds_TypeSupport_get_type_name(native)); }
    }

    public void RegisterType(KorvoNetworks.Dds.Domain.DomainParticipant participant, string name) {
      int rc = Native.dds_TypeSupport_register_type(native, participant.Handle, name);
      if (rc != 0) throw new DdsException("register_type", rc);
    }

    public abstract ISerializable<T> GetSerializable();

    // The encapsulated payload of a sample: header, body, padding to 4.
    public byte[] Serialize(T sample, short representation) {
      int version = representation == Xcdr2 ? 2 : 1;
      var stream = new Stream(version);
      stream.SerializeSample(sample, GetSerializable());
      byte[] body = stream.ToArray();
      uint encoding;
      if (Native.xcdr_get_encoding_type(Native.dds_TypeSupport_get_cdr_meta(native), (uint)version, out encoding) != 0)
        throw new CdrException("no encoding for " + typeof(T));
      byte[] header = new byte[4];
      if (Native.xcdr_get_enc_header((uint)version, encoding, 1, header) != 0) throw new CdrException("no header for " + typeof(T));
      int pad = (4 - body.Length % 4) % 4;
      header[3] = (byte)(header[3] | pad);
      byte[] payload = new byte[4 + body.Length + pad];
      Array.Copy(header, payload, 4);
      Array.Copy(body, 0, payload, 4, body.Length);
      return payload;
    }

    // A sample read from an encapsulated little-endian payload.
    public T Deserialize(byte[] payload) {
      if (payload.Length < 4) throw new CdrException("payload too short");
      int kind = (payload[0] << 8) | payload[1];
      if ((kind & 1) == 0) throw new CdrException("big-endian payloads are not read by this binding");
      int version = kind >= 6 ? 2 : 1;
      int pad = payload[3] & 3;
      if (payload.Length - 4 < pad) throw new CdrException("payload too short");
      var stream = new Stream(version, payload, 4, payload.Length - 4 - pad);
      return stream.DeserializeSample(GetSerializable());
    }

    // The library's own sample of a C# value (free with FreeNative).
    internal IntPtr ToNative(T sample) {
      byte[] payload = Serialize(sample, Xcdr2);
      IntPtr p = Native.dds_TypeSupport_deserialize(native, payload, (uint)payload.Length);
      if (p == IntPtr.Zero) throw new CdrException("the library refused the sample of " + typeof(T));
      return p;
    }

    internal void FreeNative(IntPtr sample) {
      Native.dds_TypeSupport_free(native, sample);
    }

    internal T FromNative(IntPtr sample) {
      ulong size;
      IntPtr buffer = Native.dds_TypeSupport_serialize_w_repr_id(native, sample, out size, Xcdr2);
      if (buffer == IntPtr.Zero) throw new CdrException("the library could not encode a sample of " + typeof(T));
      try {
        byte[] payload = new byte[size];
        Marshal.Copy(buffer, payload, 0, (int)size);
        return Deserialize(payload);
      } finally {
        Native.dds_free(buffer);
      }
    }
  }

  public class DdsException : Exception {
    public DdsException(string call, int code) : base(call + " failed with return code " + code) {
      Code = code;
    }
    public int Code { get; private set; }
  }
}
