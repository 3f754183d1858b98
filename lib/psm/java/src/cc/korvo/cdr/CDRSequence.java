package cc.korvo.cdr;

/**
 * A sequence in the binding's own form: either a view of a sequence inside a
 * native sample (filled by CDR.cdr_get_sequence; valid while that sample
 * lives and the member is not set again) or values held in Java (a sequence
 * built by the application), which CDR.cdr_set_sequence copies into a
 * sample.
 */
public final class CDRSequence {
	/* Filled by the native side: the sequence's address (0: none, empty),
	 * the address of its element's description and the element's kind code. */
	long pointer;
	long element;
	char kind;

	private final Object[] values;

	/** An empty view, filled by CDR.cdr_get_sequence. */
	public CDRSequence(long pointer) {
		this.pointer = pointer;
		this.values = null;
	}

	/**
	 * Values held in Java: boxed primitives, String, BigInteger, or the Long
	 * address of a native sample of the element's struct.
	 */
	public CDRSequence(Object[] values) {
		this.pointer = 0;
		this.values = values.clone();
	}

	/** The number of elements. */
	public int size() {
		if (values != null)
			return values.length;
		return pointer == 0 ? 0 : CDR.cdr_sequence_length(this);
	}

	/**
	 * Element i, boxed as its kind reads in Java; a struct element is the Long
	 * address of its native sample, owned by the sequence.
	 */
	public Object get(int i) {
		if (i < 0 || i >= size())
			throw new IndexOutOfBoundsException(i);
		if (values != null)
			return values[i];
		return CDR.cdr_sequence_get(this, i);
	}

	Object[] values() {
		return values;
	}
}
