package org.omg.dds.core;

/**
 * A sequence of a DDS sample member, as the generated classes hand it out and
 * take it back.
 */
public interface DDSSequence<T> {
	/** The number of elements. */
	int size();

	/** Element i (0 &lt;= i &lt; size()). */
	T get(int i);

	/** Appends one element. */
	void add(T value);

	/**
	 * The binding's own form of the sequence, which the generated setters hand
	 * to the native accessors.
	 */
	Object narrow();
}
