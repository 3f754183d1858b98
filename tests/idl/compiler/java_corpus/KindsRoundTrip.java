// Every member form of kinds.deep.All through the binding: set through the
// generated setters, encoded (XCDR1 and XCDR2), decoded into a new sample and
// read back through the getters; a sequence set from another sample's view
// and strings set twice are copies the samples own. Exit status: the number
// of faults (0: all held), including any native sample left alive.
import java.math.BigInteger;
import java.util.List;

import cc.korvo.cdr.CDR;
import cc.korvo.dds.core.CommonDDSSequence;
import kinds.Leaf;
import kinds.deep.All;
import org.omg.dds.core.DDSSequence;

public final class KindsRoundTrip {
	private static int faults = 0;

	private static void expectEq(Object actual, Object expected, String what) {
		if (!expected.equals(actual)) {
			System.err.println("fault: " + what + ": " + actual + " != " + expected);
			faults++;
		}
	}

	private static <T> void expectSeq(DDSSequence<T> actual, List<T> expected, String what) {
		expectEq(actual.size(), expected.size(), what + ".size");
		for (int i = 0; i < expected.size() && i < actual.size(); i++)
			expectEq(actual.get(i), expected.get(i), what + "[" + i + "]");
	}

	private static <T> CommonDDSSequence<T> seq(Class<T> type, List<T> values) {
		return new CommonDDSSequence<T>(type, values);
	}

	static final BigInteger U64 = new BigInteger("12345678901234567890");

	static void fill(All a) {
		a.setB(true);
		a.setC('q');
		a.setWc(0x3042);
		a.setO((short) 200);
		a.setU8((short) 201);
		a.setI8((byte) -5);
		a.setS((short) -300);
		a.setUs(60000);
		a.setL(-70000);
		a.setUl(3000000000L);
		a.setLl(-5000000000L);
		a.setUll(U64);
		a.setF(0.5f);
		a.setD(-0.125);
		a.setStr("first");
		a.setStr("str");
		a.setBounded("bounded");
		a.setWstr("\u3042\u3044");
		a.setAb(new boolean[] {true, false});
		a.setAc(new char[] {'x', 'y'});
		a.setAwc(new int[] {0x41, 0x3042});
		a.setAo(new short[] {0, 255});
		a.setAi8(new byte[] {-128, 127});
		a.setAs(new short[] {-1, 1});
		a.setAus(new int[] {1, 65535});
		a.setAl(new int[] {1, 2, 3, 4});
		a.setAul(new long[] {4294967295L, 0});
		a.setAll(new long[] {Long.MIN_VALUE, Long.MAX_VALUE});
		a.setAull(new BigInteger[] {BigInteger.ONE, U64});
		a.setAf(new float[] {1.25f, -1.25f});
		a.setAd(new double[] {2.5, -2.5});
		a.setAstr(new String[] {"s0", "s1"});
		a.setAwstr(new String[] {"w0", "\u3046"});
		a.setSb(seq(Boolean.class, List.of(true, false, true)));
		a.setSc(seq(Character.class, List.of('a', 'b')));
		a.setSwc(seq(Integer.class, List.of(0x3042)));
		a.setSo(seq(Short.class, List.of((short) 255)));
		a.setSi8(seq(Byte.class, List.of((byte) -1)));
		a.setSs(seq(Short.class, List.of((short) -2)));
		a.setSus(seq(Integer.class, List.of(65535)));
		a.setSl(seq(Integer.class, List.of(1, 2, 3, 4)));
		a.setSul(seq(Long.class, List.of(4294967295L)));
		a.setSll(seq(Long.class, List.of(-1L)));
		a.setSull(seq(BigInteger.class, List.of(U64)));
		a.setSf(seq(Float.class, List.of(1.5f)));
		a.setSd(seq(Double.class, List.of(-1.5)));
		a.setSstr(seq(String.class, List.of("one", "two")));
		a.setSwstr(seq(String.class, List.of("\u3048")));
		Leaf leaf = new Leaf();
		leaf.setValue(77);
		a.setSleaf(seq(Leaf.class, List.of(leaf)));
		a.setSshade(seq(Long.class, List.of(1L, 0L)));
		a.setShade(1);
		a.setFlags(3);
		a.setPort(8080);
		a.setAlias(9090);
		a.setList(seq(Integer.class, List.of(7, 8)));
		a.getLeaf().setValue(5);
		Leaf[] leaves = a.getLeaves();
		for (int i = 0; i < leaves.length; i++)
			leaves[i].setValue(100 + i);
		a.setLeaves(new Leaf[] {leaf});
		leaf.delete();
		a.getDerived().getLeaf().setValue(9);
	}

	static void check(All a, String where) {
		expectEq(a.getB(), true, where + " b");
		expectEq(a.getC(), 'q', where + " c");
		expectEq(a.getWc(), 0x3042, where + " wc");
		expectEq(a.getO(), (short) 200, where + " o");
		expectEq(a.getU8(), (short) 201, where + " u8");
		expectEq(a.getI8(), (byte) -5, where + " i8");
		expectEq(a.getS(), (short) -300, where + " s");
		expectEq(a.getUs(), 60000, where + " us");
		expectEq(a.getL(), -70000, where + " l");
		expectEq(a.getUl(), 3000000000L, where + " ul");
		expectEq(a.getLl(), -5000000000L, where + " ll");
		expectEq(a.getUll(), U64, where + " ull");
		expectEq(a.getF(), 0.5f, where + " f");
		expectEq(a.getD(), -0.125, where + " d");
		expectEq(a.getStr(), "str", where + " str");
		expectEq(a.getBounded(), "bounded", where + " bounded");
		expectEq(a.getWstr(), "\u3042\u3044", where + " wstr");
		expectEq(List.of(a.getAb()[0], a.getAb()[1]), List.of(true, false), where + " ab");
		expectEq(new String(a.getAc()), "xy", where + " ac");
		expectEq(a.getAwc()[1], 0x3042, where + " awc");
		expectEq(a.getAo()[1], (short) 255, where + " ao");
		expectEq(a.getAi8()[0], (byte) -128, where + " ai8");
		expectEq(a.getAs()[0], (short) -1, where + " as");
		expectEq(a.getAus()[1], 65535, where + " aus");
		expectEq(a.getAl().length, 4, where + " al.length");
		expectEq(a.getAl()[3], 4, where + " al[3]");
		expectEq(a.getAul()[0], 4294967295L, where + " aul");
		expectEq(a.getAll()[0], Long.MIN_VALUE, where + " all");
		expectEq(a.getAull()[1], U64, where + " aull");
		expectEq(a.getAf()[1], -1.25f, where + " af");
		expectEq(a.getAd()[0], 2.5, where + " ad");
		expectEq(a.getAstr()[1], "s1", where + " astr");
		expectEq(a.getAwstr()[1], "\u3046", where + " awstr");
		expectSeq(a.getSb(), List.of(true, false, true), where + " sb");
		expectSeq(a.getSc(), List.of('a', 'b'), where + " sc");
		expectSeq(a.getSwc(), List.of(0x3042), where + " swc");
		expectSeq(a.getSo(), List.of((short) 255), where + " so");
		expectSeq(a.getSi8(), List.of((byte) -1), where + " si8");
		expectSeq(a.getSs(), List.of((short) -2), where + " ss");
		expectSeq(a.getSus(), List.of(65535), where + " sus");
		expectSeq(a.getSl(), List.of(1, 2, 3, 4), where + " sl");
		expectSeq(a.getSul(), List.of(4294967295L), where + " sul");
		expectSeq(a.getSll(), List.of(-1L), where + " sll");
		expectSeq(a.getSull(), List.of(U64), where + " sull");
		expectSeq(a.getSf(), List.of(1.5f), where + " sf");
		expectSeq(a.getSd(), List.of(-1.5), where + " sd");
		expectSeq(a.getSstr(), List.of("one", "two"), where + " sstr");
		expectSeq(a.getSwstr(), List.of("\u3048"), where + " swstr");
		expectEq(a.getSleaf().size(), 1, where + " sleaf.size");
		if (a.getSleaf().size() == 1)
			expectEq(a.getSleaf().get(0).getValue(), 77, where + " sleaf[0]");
		expectSeq(a.getSshade(), List.of(1L, 0L), where + " sshade");
		expectEq(a.getShade(), 1L, where + " shade");
		expectEq(a.getFlags(), 3L, where + " flags");
		expectEq(a.getPort(), 8080, where + " port");
		expectEq(a.getAlias(), 9090, where + " alias");
		expectSeq(a.getList(), List.of(7, 8), where + " list");
		expectEq(a.getLeaf().getValue(), 5, where + " leaf");
		Leaf[] leaves = a.getLeaves();
		expectEq(leaves.length, 3, where + " leaves.length");
		if (leaves.length == 3) {
			expectEq(leaves[0].getValue(), 77, where + " leaves[0]");
			expectEq(leaves[1].getValue(), 101, where + " leaves[1]");
			expectEq(leaves[2].getValue(), 102, where + " leaves[2]");
		}
		expectEq(a.getDerived().getLeaf().getValue(), 9, where + " derived.leaf");
	}

	public static void main(String[] args) {
		All a = new All();
		fill(a);
		check(a, "filled");
		for (int version = 1; version <= 2; version++) {
			All b = new All(CDR.deserialize(All.cdr, CDR.serialize(All.cdr, a.getCPtr(), version)), true);
			check(b, "decoded XCDR" + version);
			// A sequence set from another sample's view is a copy: the
			// source going away leaves it intact.
			All c = new All();
			c.setSstr(b.getSstr());
			c.setSleaf(b.getSleaf());
			b.delete();
			expectSeq(c.getSstr(), List.of("one", "two"), "copied sstr");
			expectEq(c.getSleaf().get(0).getValue(), 77, "copied sleaf");
			c.delete();
		}
		a.delete();
		expectEq(CDR.live_samples(), 0L, "live native samples at the end");
		System.out.println("faults: " + faults);
		System.exit(faults);
	}
}
