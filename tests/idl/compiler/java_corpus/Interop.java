// The Java side of the cross-language test. "write DIR" fills a sample of
// demo.Sample through the generated setters and writes its XCDR1 and XCDR2
// payloads to DIR/java1.bin and DIR/java2.bin; "read DIR" decodes
// DIR/c1.bin and DIR/c2.bin (written by the C side) and checks every member
// through the generated getters. Both end by checking that no native sample
// is left; the exit status is the number of faults (0: all held).
import java.math.BigInteger;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

import cc.korvo.cdr.CDR;
import cc.korvo.dds.core.CommonDDSSequence;
import demo.Inner;
import demo.Sample;
import org.omg.dds.core.DDSSequence;

public final class Interop {
	private static int faults = 0;

	private static void expect(boolean held, String what) {
		if (!held) {
			System.err.println("fault: " + what);
			faults++;
		}
	}

	private static void expectEq(Object actual, Object expected, String what) {
		expect(expected.equals(actual), what + ": " + actual + " != " + expected);
	}

	static final String NAME = "h\u00e9llo";
	static final String WNAME = "wide \u2603";
	static final BigInteger BIG = new BigInteger("18446744073709551615");

	private static Inner inner(int s, String label) {
		Inner i = new Inner();
		i.setS((short) s);
		i.setLabel(label);
		return i;
	}

	static void fill(Sample s) {
		s.setId(42);
		s.getInner().setS((short) -7);
		s.getInner().setLabel("inner");
		s.setName(NAME);
		s.setWname(WNAME);
		s.setNumbers(new CommonDDSSequence<Integer>(Integer.class, List.of(1, -2, 300000)));
		s.setWords(new CommonDDSSequence<String>(String.class, List.of("a", "bb", "ccc")));
		Inner x = inner(1, "x");
		Inner y = inner(2, "y");
		s.setInners(new CommonDDSSequence<Inner>(Inner.class, List.of(x, y)));
		x.delete();
		y.delete();
		s.setValues(new double[] {1.5, -2.25, 1e10});
		// Elements 0 and 1 are copied in from samples of their own; 2 and 3
		// are written through the views the getter hands out.
		Inner[] grid = new Inner[] {inner(10, "g0"), inner(11, "g1")};
		s.setGrid(grid);
		for (Inner g : grid)
			g.delete();
		Inner[] views = s.getGrid();
		views[2].setS((short) 12);
		views[2].setLabel("g2");
		views[3].setS((short) 13);
		views[3].setLabel("g3");
		s.setBig(BIG);
		s.setColor(2);
		s.setLen(123456);
		s.setO((short) 250);
		s.setC('Z');
		s.setFlag(true);
		s.setUs(65535);
		s.setUl(4294967295L);
		s.setLl(-9007199254740993L);
		s.setF(3.25f);
		s.setI8((byte) -100);
		s.setWc(0x263A);
	}

	static void check(Sample s, String where) {
		expectEq(s.getId(), 42, where + " id");
		expectEq(s.getInner().getS(), (short) -7, where + " inner.s");
		expectEq(s.getInner().getLabel(), "inner", where + " inner.label");
		expectEq(s.getName(), NAME, where + " name");
		expectEq(s.getWname(), WNAME, where + " wname");
		DDSSequence<Integer> numbers = s.getNumbers();
		expectEq(numbers.size(), 3, where + " numbers.size");
		if (numbers.size() == 3) {
			expectEq(numbers.get(0), 1, where + " numbers[0]");
			expectEq(numbers.get(1), -2, where + " numbers[1]");
			expectEq(numbers.get(2), 300000, where + " numbers[2]");
		}
		DDSSequence<String> words = s.getWords();
		expectEq(words.size(), 3, where + " words.size");
		if (words.size() == 3) {
			expectEq(words.get(0), "a", where + " words[0]");
			expectEq(words.get(2), "ccc", where + " words[2]");
		}
		DDSSequence<Inner> inners = s.getInners();
		expectEq(inners.size(), 2, where + " inners.size");
		if (inners.size() == 2) {
			expectEq(inners.get(0).getS(), (short) 1, where + " inners[0].s");
			expectEq(inners.get(1).getLabel(), "y", where + " inners[1].label");
		}
		double[] values = s.getValues();
		expectEq(values.length, 3, where + " values.length");
		if (values.length == 3) {
			expectEq(values[0], 1.5, where + " values[0]");
			expectEq(values[1], -2.25, where + " values[1]");
			expectEq(values[2], 1e10, where + " values[2]");
		}
		Inner[] grid = s.getGrid();
		expectEq(grid.length, 4, where + " grid.length");
		for (int i = 0; i < grid.length && i < 4; i++) {
			expectEq(grid[i].getS(), (short) (10 + i), where + " grid[" + i + "].s");
			expectEq(grid[i].getLabel(), "g" + i, where + " grid[" + i + "].label");
		}
		expectEq(s.getBig(), BIG, where + " big");
		expectEq(s.getColor(), 2L, where + " color");
		expectEq(s.getLen(), 123456, where + " len");
		expectEq(s.getO(), (short) 250, where + " o");
		expectEq(s.getC(), 'Z', where + " c");
		expectEq(s.getFlag(), true, where + " flag");
		expectEq(s.getUs(), 65535, where + " us");
		expectEq(s.getUl(), 4294967295L, where + " ul");
		expectEq(s.getLl(), -9007199254740993L, where + " ll");
		expectEq(s.getF(), 3.25f, where + " f");
		expectEq(s.getI8(), (byte) -100, where + " i8");
		expectEq(s.getWc(), 0x263A, where + " wc");
	}

	public static void main(String[] args) throws Exception {
		Path dir = Path.of(args[1]);
		if (args[0].equals("write")) {
			Sample s = new Sample();
			fill(s);
			check(s, "java sample");
			Files.write(dir.resolve("java1.bin"), CDR.serialize(Sample.cdr, s.getCPtr(), 1));
			Files.write(dir.resolve("java2.bin"), CDR.serialize(Sample.cdr, s.getCPtr(), 2));
			s.delete();
			s.delete(); // a second delete() frees nothing more
			expectEq(s.getCPtr(), 0L, "pointer after delete");
		} else {
			for (String file : new String[] {"c1.bin", "c2.bin"}) {
				byte[] payload = Files.readAllBytes(dir.resolve(file));
				Sample s = new Sample(CDR.deserialize(Sample.cdr, payload), true);
				check(s, file);
				// The same values encode to the same bytes on both sides.
				int version = file.equals("c1.bin") ? 1 : 2;
				expect(java.util.Arrays.equals(CDR.serialize(Sample.cdr, s.getCPtr(), version), payload),
						file + " re-encoded differs");
				s.delete();
			}
		}
		expectEq(CDR.live_samples(), 0L, "live native samples at the end");
		System.out.println("faults: " + faults);
		System.exit(faults);
	}
}
