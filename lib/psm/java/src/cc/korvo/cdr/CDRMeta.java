package cc.korvo.cdr;

import java.lang.ref.Cleaner;

/**
 * A laid-out native type description. The description is freed when the
 * object becomes unreachable: a generated class keeps its own for the life of
 * the class.
 */
public final class CDRMeta {
	private static final Cleaner CLEANER = Cleaner.create();

	private final long pointer;
	private final String typeName;

	private static final class Release implements Runnable {
		private final long pointer;

		Release(long pointer) {
			this.pointer = pointer;
		}

		@Override
		public void run() {
			CDR.cdr_free_meta(pointer);
		}
	}

	CDRMeta(long pointer, String typeName) {
		this.pointer = pointer;
		this.typeName = typeName;
		CLEANER.register(this, new Release(pointer));
	}

	/** The name of the type the description is of. */
	public String getType_name() {
		return typeName;
	}

	/** The native description's address. */
	public long getCPtr() {
		return pointer;
	}
}
