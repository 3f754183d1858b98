package cc.korvo.cdr;

import java.math.BigInteger;

/**
 * The binding's native calls over the library's type descriptions and field
 * accessors (libkorvodds_psm_java over libkorvodds). Samples are addressed by
 * their native address and members by the index CDR.cdr_get_index gives.
 *
 * Unsigned kinds take the next wider signed Java type (u8 short, u16 int, u32
 * long, u64 BigInteger); wchar is an int, enums and bitmasks a long. Getters
 * answer 0 (done), 1 (an absent optional member) or -1 (refused) and store
 * the value in value[0]. Setters copy what they are given: strings are
 * duplicated, a sequence is copied element by element, a struct copied into
 * an array member deeply, and what the member held before is released, so
 * a sample never shares memory with the Java objects it was set from.
 */
public final class CDR {
	static {
		System.loadLibrary("korvodds_psm_java");
	}

	private CDR() {
	}

	/** The laid-out description of a metastring; IllegalArgumentException when it is refused. */
	public static CDRMeta cdr_parse_simple(String text) {
		long pointer = parse(text);
		if (pointer == 0)
			throw new IllegalArgumentException("type description refused: " + text);
		return new CDRMeta(pointer, type_name(pointer));
	}

	private static native long parse(String text);

	private static native String type_name(long meta);

	static native void cdr_free_meta(long meta);

	/** Index of the record a dotted member path names, or -1. */
	public static native int cdr_get_index(CDRMeta meta, String path);

	/** Byte offset of a member's storage from the start of the sample, or -1. */
	public static native int cdr_get_offset(CDRMeta meta, String path);

	/** A new zero-filled sample owned by the caller (free it with cdr_free), or 0. */
	public static native long cdr_alloc(CDRMeta meta);

	/** Releases a sample and everything it owns; 0 is ignored. */
	public static native void cdr_free(CDRMeta meta, long sample);

	/** Samples made by cdr_alloc and deserialize and not yet freed by cdr_free. */
	public static native long live_samples();

	/** The XCDR payload (encapsulation header included, little-endian) of a sample, version 1 or 2. */
	public static native byte[] serialize(CDRMeta meta, long sample, int version);

	/** A new sample (owned by the caller) decoded from an XCDR payload; IllegalArgumentException when refused. */
	public static native long deserialize(CDRMeta meta, byte[] payload);

	public static native int cdr_get_s8(CDRMeta meta, long sample, int index, byte[] value);

	public static native int cdr_set_s8(CDRMeta meta, long sample, int index, byte value);

	public static native byte cdr_get_array_s8_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_s8_value(CDRMeta meta, long sample, int index, int position, byte value);

	public static native int cdr_get_s16(CDRMeta meta, long sample, int index, short[] value);

	public static native int cdr_set_s16(CDRMeta meta, long sample, int index, short value);

	public static native short cdr_get_array_s16_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_s16_value(CDRMeta meta, long sample, int index, int position, short value);

	public static native int cdr_get_s32(CDRMeta meta, long sample, int index, int[] value);

	public static native int cdr_set_s32(CDRMeta meta, long sample, int index, int value);

	public static native int cdr_get_array_s32_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_s32_value(CDRMeta meta, long sample, int index, int position, int value);

	public static native int cdr_get_s64(CDRMeta meta, long sample, int index, long[] value);

	public static native int cdr_set_s64(CDRMeta meta, long sample, int index, long value);

	public static native long cdr_get_array_s64_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_s64_value(CDRMeta meta, long sample, int index, int position, long value);

	public static native int cdr_get_u8(CDRMeta meta, long sample, int index, short[] value);

	public static native int cdr_set_u8(CDRMeta meta, long sample, int index, short value);

	public static native short cdr_get_array_u8_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_u8_value(CDRMeta meta, long sample, int index, int position, short value);

	public static native int cdr_get_u16(CDRMeta meta, long sample, int index, int[] value);

	public static native int cdr_set_u16(CDRMeta meta, long sample, int index, int value);

	public static native int cdr_get_array_u16_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_u16_value(CDRMeta meta, long sample, int index, int position, int value);

	public static native int cdr_get_u32(CDRMeta meta, long sample, int index, long[] value);

	public static native int cdr_set_u32(CDRMeta meta, long sample, int index, long value);

	public static native long cdr_get_array_u32_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_u32_value(CDRMeta meta, long sample, int index, int position, long value);

	public static native int cdr_get_u64(CDRMeta meta, long sample, int index, BigInteger[] value);

	public static native int cdr_set_u64(CDRMeta meta, long sample, int index, BigInteger value);

	public static native BigInteger cdr_get_array_u64_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_u64_value(CDRMeta meta, long sample, int index, int position, BigInteger value);

	public static native int cdr_get_f32(CDRMeta meta, long sample, int index, float[] value);

	public static native int cdr_set_f32(CDRMeta meta, long sample, int index, float value);

	public static native float cdr_get_array_f32_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_f32_value(CDRMeta meta, long sample, int index, int position, float value);

	public static native int cdr_get_f64(CDRMeta meta, long sample, int index, double[] value);

	public static native int cdr_set_f64(CDRMeta meta, long sample, int index, double value);

	public static native double cdr_get_array_f64_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_f64_value(CDRMeta meta, long sample, int index, int position, double value);

	public static native int cdr_get_bool(CDRMeta meta, long sample, int index, boolean[] value);

	public static native int cdr_set_bool(CDRMeta meta, long sample, int index, boolean value);

	public static native boolean cdr_get_array_bool_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_bool_value(CDRMeta meta, long sample, int index, int position, boolean value);

	public static native int cdr_get_char(CDRMeta meta, long sample, int index, char[] value);

	public static native int cdr_set_char(CDRMeta meta, long sample, int index, char value);

	public static native char cdr_get_array_char_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_char_value(CDRMeta meta, long sample, int index, int position, char value);

	public static native int cdr_get_wchar(CDRMeta meta, long sample, int index, int[] value);

	public static native int cdr_set_wchar(CDRMeta meta, long sample, int index, int value);

	public static native int cdr_get_array_wchar_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_wchar_value(CDRMeta meta, long sample, int index, int position, int value);

	public static native int cdr_get_string(CDRMeta meta, long sample, int index, String[] value);

	public static native int cdr_set_string(CDRMeta meta, long sample, int index, String value);

	public static native String cdr_get_array_string_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_string_value(CDRMeta meta, long sample, int index, int position, String value);

	public static native int cdr_get_wstring(CDRMeta meta, long sample, int index, String[] value);

	public static native int cdr_set_wstring(CDRMeta meta, long sample, int index, String value);

	public static native String cdr_get_array_wstring_value(CDRMeta meta, long sample, int index, int position);

	public static native int cdr_set_array_wstring_value(CDRMeta meta, long sample, int index, int position, String value);

	public static native int cdr_get_enum(CDRMeta meta, long sample, int index, long[] value);

	public static native int cdr_set_enum(CDRMeta meta, long sample, int index, long value);

	public static native int cdr_get_bitmask(CDRMeta meta, long sample, int index, long[] value);

	public static native int cdr_set_bitmask(CDRMeta meta, long sample, int index, long value);

	/** Element count of an array member (all dimensions), 0 when it is none. */
	public static native long cdr_get_array_size(CDRMeta meta, long sample, int index);

	/** Address of a struct element of an array member, inside the sample (not owned), or 0. */
	public static native long cdr_get_array_struct_value(CDRMeta meta, long sample, int index, int position);

	/** Copies the struct sample at `value` deeply into element `position`, releasing what the element held. */
	public static native int cdr_set_array_struct_value(CDRMeta meta, long sample, int index, int position, long value);

	/** Makes `value` a view of the sequence member. */
	public static native int cdr_get_sequence(CDRMeta meta, long sample, int index, CDRSequence value);

	/** Replaces the sequence member with a copy of `value`, releasing the sequence it held. */
	public static native int cdr_set_sequence(CDRMeta meta, long sample, int index, CDRSequence value);

	static native int cdr_sequence_length(CDRSequence sequence);

	static native Object cdr_sequence_get(CDRSequence sequence, int index);
}
