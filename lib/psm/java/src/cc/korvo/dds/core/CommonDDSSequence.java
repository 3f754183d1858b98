package cc.korvo.dds.core;

import java.util.ArrayList;
import java.util.List;

import cc.korvo.cdr.CDRSequence;
import org.omg.dds.core.DDSSequence;

/**
 * The sequence the generated classes hand out: a view of a sequence member of
 * a native sample, or, made by the application, a list of values that a
 * generated setter copies into a sample. Elements of a struct type T are
 * instances of the generated class T over the element's native sample (not
 * owned by the Java object).
 */
public class CommonDDSSequence<T> implements DDSSequence<T> {
	private final Class<T> type;
	private final CDRSequence view;
	private final List<T> values;

	/** A view of a sequence read from a sample. */
	public CommonDDSSequence(Class<T> type, CDRSequence view) {
		this.type = type;
		this.view = view;
		this.values = null;
	}

	/** An empty sequence of the application's. */
	public CommonDDSSequence(Class<T> type) {
		this.type = type;
		this.view = null;
		this.values = new ArrayList<T>();
	}

	/** A sequence of the application's holding the given values. */
	public CommonDDSSequence(Class<T> type, List<T> values) {
		this(type);
		this.values.addAll(values);
	}

	private boolean isStruct() {
		return !type.getPackageName().startsWith("java.");
	}

	@Override
	public int size() {
		return view != null ? view.size() : values.size();
	}

	@Override
	public T get(int i) {
		if (view == null)
			return values.get(i);
		Object element = view.get(i);
		if (!isStruct())
			return type.cast(element);
		try {
			return type.getConstructor(long.class).newInstance((Long) element);
		} catch (ReflectiveOperationException e) {
			throw new IllegalStateException("not a generated class: " + type.getName(), e);
		}
	}

	@Override
	public void add(T value) {
		if (view != null)
			throw new UnsupportedOperationException("a sequence read from a sample is set through its setter");
		values.add(value);
	}

	@Override
	public Object narrow() {
		if (view != null)
			return view;
		Object[] out = new Object[values.size()];
		for (int i = 0; i < out.length; i++) {
			T v = values.get(i);
			if (!isStruct()) {
				out[i] = v;
				continue;
			}
			try {
				out[i] = type.getMethod("getCPtr").invoke(v);
			} catch (ReflectiveOperationException e) {
				throw new IllegalStateException("not a generated class: " + type.getName(), e);
			}
		}
		return new CDRSequence(out);
	}
}
