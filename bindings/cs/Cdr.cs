// The CDR stream the generated serializers write and read: XCDR1 or XCDR2,
// little-endian, the body of one encapsulated payload. The generated code
// calls one Serialize or Deserialize per member in declaration order (a
// union: its discriminator, then the selected case); the stream encodes by
// the C# type of the value, and learns the extensibility of every struct
// and union it enters from that type's metastring (through its TypeSupport),
// so the bytes are those the library writes for the same sample.
using System;
using System.Collections;
using System.Collections.Generic;
using System.Text;
using KorvoNetworks.Dds.Core;
using KorvoNetworks.Types;

namespace KorvoNetworks.Cdr {
  public interface ISerializable<T> {
    void Serialize(Stream stream, T value);
    T Deserialize(Stream stream);
  }

  // What the binding refuses to encode or finds broken in a payload.
  public class CdrException : Exception {
    public CdrException(string message) : base(message) {
    }
  }

  public sealed class Stream {
    // Payloads larger than this are refused (a peer's lengths are checked
    // against the bytes left before anything is allocated).
    const int MaxPayload = 64 * 1024 * 1024;

    byte[] buffer;
    int position;
    int end;
    readonly int version;
    readonly bool reading;

    // A stream that writes a new body in XCDR1 (version 1) or XCDR2 (2).
    public Stream(int version) {
      if (version != 1 && version != 2) throw new ArgumentException("XCDR version 1 or 2");
      this.version = version;
      buffer = new byte[256];
    }

    // A stream that reads `count` body bytes of `data` from `offset`.
    public Stream(int version, byte[] data, int offset, int count) {
      if (version != 1 && version != 2) throw new ArgumentException("XCDR version 1 or 2");
      if (offset < 0 || count < 0 || offset + count > data.Length) throw new ArgumentException("payload bounds");
      this.version = version;
      reading = true;
      buffer = new byte[count];
      Array.Copy(data, offset, buffer, 0, count);
      end = count;
    }

    public int Version {
      get { return version; }
    }

    // The body written so far.
    public byte[] ToArray() {
      byte[] r = new byte[position];
      Array.Copy(buffer, r, position);
      return r;
    }

    // ---- Alignment and raw bytes ------------------------------------------

    int AlignOf(int size) {
      int max = version == 1 ? 8 : 4;
      return size < max ? size : max;
    }

    void Align(int size) {
      int a = AlignOf(size);
      int pad = (a - position % a) % a;
      if (reading) {
        Need(pad);
        position += pad;
        return;
      }
      Reserve(pad);
      for (int i = 0; i < pad; ++i) buffer[position++] = 0;
    }

    void Reserve(int count) {
      if ((long)position + count > MaxPayload) throw new CdrException("payload larger than " + MaxPayload + " bytes");
      if (position + count <= buffer.Length) return;
      int size = buffer.Length;
      while (size < position + count) size *= 2;
      Array.Resize(ref buffer, size);
    }

    void Need(int count) {
      if (count < 0 || end - position < count) throw new CdrException("payload too short");
    }

    void Put(ulong bits, int size) {
      Align(size);
      Reserve(size);
      for (int i = 0; i < size; ++i) buffer[position++] = (byte)(bits >> (8 * i));
    }

    ulong Get(int size) {
      Align(size);
      Need(size);
      ulong r = 0;
      for (int i = 0; i < size; ++i) r |= (ulong)buffer[position++] << (8 * i);
      return r;
    }

    // A 32-bit length read from the payload, bounded by the bytes left for
    // elements of at least `unit` bytes.
    int Length(int unit) {
      uint n = (uint)Get(4);
      if (unit > 0 && n > (uint)((end - position) / unit)) throw new CdrException("length beyond the payload");
      if (n > MaxPayload) throw new CdrException("length beyond the payload");
      return (int)n;
    }

    // XCDR2 delimiter: a placeholder written now and patched by EndDelimited.
    int BeginDelimited() {
      Put(0, 4);
      return position;
    }

    void EndDelimited(int start) {
      int size = position - start;
      for (int i = 0; i < 4; ++i) buffer[start - 4 + i] = (byte)(size >> (8 * i));
    }

    // Reading a delimited part: its end, checked against the payload.
    int ReadDelimiter() {
      int size = Length(1);
      return position + size;
    }

    void SkipTo(int delimitedEnd) {
      if (delimitedEnd < position || delimitedEnd > end) throw new CdrException("member beyond its delimiter");
      position = delimitedEnd;
    }

    // ---- Primitives --------------------------------------------------------

    public void Serialize(bool value) { Put(value ? 1UL : 0UL, 1); }
    public void Serialize(byte value) { Put(value, 1); }
    public void Serialize(sbyte value) { Put((byte)value, 1); }
    public void Serialize(short value) { Put((ushort)value, 2); }
    public void Serialize(ushort value) { Put(value, 2); }
    public void Serialize(int value) { Put((uint)value, 4); }
    public void Serialize(uint value) { Put(value, 4); }
    public void Serialize(long value) { Put((ulong)value, 8); }
    public void Serialize(ulong value) { Put(value, 8); }
    public void Serialize(float value) { Put((uint)BitConverter.ToInt32(BitConverter.GetBytes(value), 0), 4); }
    public void Serialize(double value) { Put((ulong)BitConverter.DoubleToInt64Bits(value), 8); }

    public void Deserialize(out bool value) { value = Get(1) != 0; }
    public void Deserialize(out byte value) { value = (byte)Get(1); }
    public void Deserialize(out sbyte value) { value = (sbyte)(byte)Get(1); }
    public void Deserialize(out short value) { value = (short)(ushort)Get(2); }
    public void Deserialize(out ushort value) { value = (ushort)Get(2); }
    public void Deserialize(out int value) { value = (int)(uint)Get(4); }
    public void Deserialize(out uint value) { value = (uint)Get(4); }
    public void Deserialize(out long value) { value = (long)Get(8); }
    public void Deserialize(out ulong value) { value = Get(8); }
    public void Deserialize(out float value) { value = BitConverter.ToSingle(BitConverter.GetBytes((uint)Get(4)), 0); }
    public void Deserialize(out double value) { value = BitConverter.Int64BitsToDouble((long)Get(8)); }

    // ---- Members by their C# type -----------------------------------------

    // Values, enums, arrays and sequences of them.
    public void Serialize<T>(T value) {
      Write(value, typeof(T), Leaf.Plain, null);
    }

    // Characters and strings (narrow: char and string; else wchar and
    // wstring), and arrays and sequences of them.
    public void Serialize<T>(T value, bool narrow) {
      Write(value, typeof(T), narrow ? Leaf.Narrow : Leaf.Wide, null);
    }

    // Structs, unions and typedefs through their serializer, and arrays and
    // sequences of them.
    public void Serialize<T, S>(T value, ISerializable<S> serializer) {
      Write(value, typeof(T), Leaf.Record, new Record<S>(serializer));
    }

    public void Deserialize<T>(out T value, params int[] dimensions) {
      value = (T)Read(typeof(T), Leaf.Plain, null, dimensions);
    }

    public void Deserialize<T>(out T value, bool narrow, params int[] dimensions) {
      value = (T)Read(typeof(T), narrow ? Leaf.Narrow : Leaf.Wide, null, dimensions);
    }

    public void Deserialize<T, S>(out T value, ISerializable<S> serializer, params int[] dimensions) {
      value = (T)Read(typeof(T), Leaf.Record, new Record<S>(serializer), dimensions);
    }

    // The whole body of a top-level sample.
    public void SerializeSample<S>(S value, ISerializable<S> serializer) {
      new Record<S>(serializer).Write(this, value);
    }

    public S DeserializeSample<S>(ISerializable<S> serializer) {
      return (S)new Record<S>(serializer).Read(this);
    }

    enum Leaf { Plain, Narrow, Wide, Record }

    interface IRecord {
      Type Type { get; }
      void Write(Stream stream, object value);
      object Read(Stream stream);
    }

    // A struct, union or typedef: an XCDR2 delimiter around it when its type
    // is appendable or mutable (XCDR1 writes none).
    sealed class Record<S> : IRecord {
      readonly ISerializable<S> serializer;
      public Record(ISerializable<S> serializer) {
        this.serializer = serializer;
      }
      public Type Type {
        get { return typeof(S); }
      }
      public void Write(Stream stream, object value) {
        int ext = TypeRegistry.Extensibility(typeof(S));
        if (ext == TypeRegistry.Mutable) throw new CdrException("mutable types are not encoded by this binding: " + typeof(S));
        S v = value == null ? (S)Activator.CreateInstance(typeof(S)) : (S)value;
        if (stream.version == 2 && ext == TypeRegistry.Appendable) {
          int start = stream.BeginDelimited();
          serializer.Serialize(stream, v);
          stream.EndDelimited(start);
        } else {
          serializer.Serialize(stream, v);
        }
      }
      public object Read(Stream stream) {
        int ext = TypeRegistry.Extensibility(typeof(S));
        if (ext == TypeRegistry.Mutable) throw new CdrException("mutable types are not decoded by this binding: " + typeof(S));
        if (stream.version == 2 && ext == TypeRegistry.Appendable) {
          int stop = stream.ReadDelimiter();
          int saved = stream.end;
          if (stop > stream.end) throw new CdrException("member beyond its delimiter");
          stream.end = stop;
          S r = serializer.Deserialize(stream);
          stream.end = saved;
          stream.SkipTo(stop);
          return r;
        }
        return serializer.Deserialize(stream);
      }
    }

    static bool IsSequence(Type t) {
      return t.IsGenericType && t.GetGenericTypeDefinition() == typeof(Sequence<>);
    }

    // Whether elements of this C# type need an XCDR2 delimiter around their
    // array or sequence: everything but the primitive numbers, booleans and
    // characters (the library delimits sequences of enums too).
    static bool Delimited(Type element, Leaf leaf) {
      if (leaf == Leaf.Record) return true;
      if (element == typeof(string)) return true;
      if (element.IsArray || IsSequence(element) || element.IsEnum) return true;
      return false;
    }

    static Type Innermost(Type t) {
      while (t.IsArray || IsSequence(t)) t = t.IsArray ? t.GetElementType() : t.GetGenericArguments()[0];
      return t;
    }

    void Write(object value, Type t, Leaf leaf, IRecord record) {
      if (t.IsArray) {
        Array a = (Array)value;
        if (a == null) throw new CdrException("array member not set (" + t + ")");
        Type e = t.GetElementType();
        int start = version == 2 && Delimited(e, leaf) ? BeginDelimited() : -1;
        foreach (object item in a) Write(item, e, leaf, record);
        if (start >= 0) EndDelimited(start);
        return;
      }
      if (IsSequence(t)) {
        Type e = t.GetGenericArguments()[0];
        IList list = (IList)value;
        int start = version == 2 && Delimited(e, leaf) ? BeginDelimited() : -1;
        Put(list == null ? 0u : (uint)list.Count, 4);
        if (list != null)
          foreach (object item in list) Write(item, e, leaf, record);
        if (start >= 0) EndDelimited(start);
        return;
      }
      if (leaf == Leaf.Record) {
        record.Write(this, value);
        return;
      }
      if (t == typeof(string)) {
        WriteString((string)value ?? "", leaf == Leaf.Narrow);
        return;
      }
      if (t == typeof(char)) {
        char c = (char)value;
        if (leaf == Leaf.Narrow) Put((byte)c, 1);
        else Put(c, 2);
        return;
      }
      if (t.IsEnum) {
        Put((uint)Convert.ToInt64(value), 4);
        return;
      }
      switch (Type.GetTypeCode(t)) {
        case TypeCode.Boolean: Serialize((bool)value); return;
        case TypeCode.Byte: Serialize((byte)value); return;
        case TypeCode.SByte: Serialize((sbyte)value); return;
        case TypeCode.Int16: Serialize((short)value); return;
        case TypeCode.UInt16: Serialize((ushort)value); return;
        case TypeCode.Int32: Serialize((int)value); return;
        case TypeCode.UInt32: Serialize((uint)value); return;
        case TypeCode.Int64: Serialize((long)value); return;
        case TypeCode.UInt64: Serialize((ulong)value); return;
        case TypeCode.Single: Serialize((float)value); return;
        case TypeCode.Double: Serialize((double)value); return;
      }
      throw new CdrException("no CDR form for " + t);
    }

    void WriteString(string s, bool narrow) {
      if (narrow) {
        byte[] bytes = Encoding.UTF8.GetBytes(s);
        Put((uint)bytes.Length + 1, 4);
        Reserve(bytes.Length + 1);
        Array.Copy(bytes, 0, buffer, position, bytes.Length);
        position += bytes.Length;
        buffer[position++] = 0;
        return;
      }
      // Wide strings: the count of 16-bit units, then the units, without a
      // terminator (both versions, as the library writes them).
      Put((uint)s.Length, 4);
      foreach (char c in s) Put(c, 2);
    }

    string ReadString(bool narrow) {
      if (narrow) {
        int n = Length(1);
        if (n == 0) return "";
        Need(n);
        string s = Encoding.UTF8.GetString(buffer, position, n - 1);
        position += n;
        return s;
      }
      int units = Length(2);
      var w = new StringBuilder(units);
      for (int i = 0; i < units; ++i) w.Append((char)Get(2));
      return w.ToString();
    }

    object Read(Type t, Leaf leaf, IRecord record, int[] dimensions) {
      if (t.IsArray) {
        Type e = t.GetElementType();
        int rank = t.GetArrayRank();
        if (dimensions == null || dimensions.Length < rank) throw new CdrException("array extents missing for " + t);
        int[] extents = new int[rank];
        Array.Copy(dimensions, extents, rank);
        int[] rest = new int[dimensions.Length - rank];
        Array.Copy(dimensions, rank, rest, 0, rest.Length);
        int stop = version == 2 && Delimited(e, leaf) ? ReadDelimiter() : -1;
        Array a = Array.CreateInstance(e, extents);
        int[] index = new int[rank];
        long total = 1;
        foreach (int x in extents) total *= x;
        for (long n = 0; n < total; ++n) {
          a.SetValue(Read(e, leaf, record, rest), index);
          for (int d = rank - 1; d >= 0; --d) {
            if (++index[d] < extents[d]) break;
            index[d] = 0;
          }
        }
        if (stop >= 0) SkipTo(stop);
        return a;
      }
      if (IsSequence(t)) {
        Type e = t.GetGenericArguments()[0];
        int stop = version == 2 && Delimited(e, leaf) ? ReadDelimiter() : -1;
        int n = Length(1);
        IList list = (IList)Activator.CreateInstance(t);
        for (int i = 0; i < n; ++i) list.Add(Read(e, leaf, record, dimensions));
        if (stop >= 0) SkipTo(stop);
        return list;
      }
      if (leaf == Leaf.Record) return record.Read(this);
      if (t == typeof(string)) return ReadString(leaf == Leaf.Narrow);
      if (t == typeof(char)) return leaf == Leaf.Narrow ? (char)Get(1) : (char)Get(2);
      if (t.IsEnum) return Enum.ToObject(t, (int)(uint)Get(4));
      switch (Type.GetTypeCode(t)) {
        case TypeCode.Boolean: return Get(1) != 0;
        case TypeCode.Byte: return (byte)Get(1);
        case TypeCode.SByte: return (sbyte)(byte)Get(1);
        case TypeCode.Int16: return (short)(ushort)Get(2);
        case TypeCode.UInt16: return (ushort)Get(2);
        case TypeCode.Int32: return (int)(uint)Get(4);
        case TypeCode.UInt32: return (uint)Get(4);
        case TypeCode.Int64: return (long)Get(8);
        case TypeCode.UInt64: return Get(8);
        case TypeCode.Single: return BitConverter.ToSingle(BitConverter.GetBytes((uint)Get(4)), 0);
        case TypeCode.Double: return BitConverter.Int64BitsToDouble((long)Get(8));
      }
      throw new CdrException("no CDR form for " + t);
    }
  }
}
