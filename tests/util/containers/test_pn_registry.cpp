// Element-type and allocator registries, built-in element functions, base heads.
#include <korvodds/collections.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

void *w(int64_t v) {
  return reinterpret_cast<void *>(static_cast<intptr_t>(v));
}
// Takes unsigned values so that a test can choose the high half of the word: u(0xFFFFFFFF) leaves
// it zero, while w(-1) sets all the bits.
void *u(uint64_t v) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

TEST(PnRegistry, StringHash) {
  struct Case {
    const char *text;
    uint32_t high;
    uint32_t low;
  } cases[] = {
      {"", 0, 5555},
      {"abc", 3, 199739001},
      {"abcdefghi", 9, 4046191965u},
  };
  for (const Case &c : cases) {
    // The high half of the hash is the text's length. The low half starts at 5555 and takes each
    // tail byte as h * 33 + byte: for "abc" it goes 183412, 6052694, 199739001.
    uint64_t h = string_hash(c.text);
    EXPECT_EQ(h >> 32, c.high) << c.text;
    EXPECT_EQ(uint32_t(h), c.low) << c.text;
  }
  // Bytes of 0x80 and above count as negative in the byte-wise tail.
  const char high_byte[] = {'\x80', 0};
  EXPECT_EQ(uint32_t(string_hash(high_byte)), uint32_t(5555u * 33u - 128u));
  // Only the first four bytes of a whole 8-byte group count.
  EXPECT_EQ(uint32_t(string_hash("abcdXXXX")), uint32_t(string_hash("abcdYYYY")));
  // The ninth byte falls in the tail after the whole group, so it does change the low half.
  EXPECT_NE(uint32_t(string_hash("abcdXXXX")), uint32_t(string_hash("abcdXXXXz")));
}

TEST(PnRegistry, IntegerElementFunctions) {
  // The 32-bit types ignore the high half of the word, in equality, hash and order.
  EXPECT_TRUE(int32_equals(u(0xFFFFFFFFull), w(-1)));
  EXPECT_TRUE(uint32_equals(u(0x100000005ull), u(5)));
  EXPECT_EQ(int32_hash(w(-1)), int32_hash(u(0xFFFFFFFFull)));
  EXPECT_EQ(uint32_hash(u(0x100000005ull)), uint32_hash(u(5)));
  // The same word is -1 as int32 and 4294967295 as uint32, so the two types order it on opposite
  // sides of 0.
  EXPECT_EQ(int32_compare(u(0xFFFFFFFFull), w(0)), -1);
  EXPECT_EQ(uint32_compare(u(0xFFFFFFFFull), w(0)), 1);
  EXPECT_EQ(int32_compare(w(7), w(7)), 0);

  // The 64-bit types compare the whole word, so the high half that the 32-bit types ignored now
  // matters.
  EXPECT_FALSE(int64_equals(u(0x100000005ull), u(5)));
  EXPECT_EQ(int64_compare(w(-1), w(0)), -1);
  EXPECT_EQ(uint64_compare(w(-1), w(0)), 1);
  EXPECT_EQ(uintptr_compare(w(-1), w(0)), 1);
  EXPECT_EQ(int64_hash(w(-2)), uint64_t(-2));
  EXPECT_EQ(string_compare("a", "b") < 0, true);
  // The second string has its own storage, so equality has to come from the text and not the
  // address.
  EXPECT_TRUE(string_equals("same", std::string("same").c_str()));
}

TEST(PnRegistry, GuidElementFunctions) {
  unsigned char a[16], b[16];
  for (int i = 0; i < 16; ++i) a[i] = b[i] = uint8_t(i + 1);
  // 12-byte prefix: LE u64 of bytes 0-7 plus LE u32 of bytes 8-11.
  EXPECT_EQ(dodeca_hash(a), 0x0807060504030201ull + 0x0C0B0A09ull);
  // The 16-byte hash is the sum of the two halves, each read as a little-endian 64-bit number.
  EXPECT_EQ(hexadeca_hash(a), 0x0807060504030201ull + 0x100F0E0D0C0B0A09ull);
  // Only the last byte differs now, 16 in a against 0 in b, which makes a the greater in the
  // 16-byte order.
  b[15] = 0;  // outside the prefix
  EXPECT_TRUE(dodeca_equals(a, b));
  EXPECT_EQ(dodeca_compare(a, b), 0);
  EXPECT_FALSE(hexadeca_equals(a, b));
  EXPECT_EQ(hexadeca_compare(a, b), 1);
  EXPECT_EQ(hexadeca_compare(b, a), -1);
}

TEST(PnRegistry, RegistrationBounds) {
  // Registration answers 0 for success and 1 for refusal. Row 16 is accepted below and 17 is not,
  // so 16 is the last row.
  EXPECT_EQ(pn_register_type(17, int32_hash, int32_equals, int32_compare), 1);
  EXPECT_EQ(pn_data_ops(17), nullptr);
  EXPECT_EQ(pn_data_ops(10), nullptr);  // never registered
  EXPECT_EQ(pn_arraylist_create(10, 0, 4), nullptr);

  // The row must be empty at this point. Registrations outlive a test, so the row is emptied again
  // further down.
  EXPECT_EQ(pn_data_ops(16), nullptr);
  ASSERT_EQ(pn_register_type(16, uint64_hash, uint64_equals, uint64_compare), 0);
  ASSERT_NE(pn_data_ops(16), nullptr);
  EXPECT_EQ(pn_data_ops(16)->compare, uint64_compare);
  pn_arraylist *list = pn_arraylist_create(16, 0, 4);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->type, 16u);
  EXPECT_EQ(list->compare, uint64_compare);
  // A container keeps the functions it copied when its row is overwritten.
  ASSERT_EQ(pn_register_type(16, int64_hash, int64_equals, int64_compare), 0);
  EXPECT_EQ(list->compare, uint64_compare);
  pn_arraylist_destroy(list);
  ASSERT_EQ(pn_register_type(16, nullptr, nullptr, nullptr), 0);  // empty again
  EXPECT_EQ(pn_data_ops(16), nullptr);

  EXPECT_EQ(pn_register_pool(2, malloc, free, calloc, realloc), 1);
  EXPECT_EQ(pn_pool_ops(2), nullptr);
  // Row 1 is the one CountingPool registers. Its TearDown gives the row back with null functions,
  // which this check relies on when both run in one program.
  EXPECT_EQ(pn_pool_ops(1), nullptr);
  ASSERT_NE(pn_pool_ops(0), nullptr);
  EXPECT_EQ(pn_pool_ops(0)->malloc, &malloc);
  for (uint32_t t = 0; t <= 5; ++t) EXPECT_NE(pn_data_ops(t), nullptr) << t;
}

TEST(PnRegistry, BaseHeads) {
  // A size smaller than the head itself is refused; the next line is refused because allocator row
  // 1 is empty.
  EXPECT_EQ(pn_collection_create(0, 0, sizeof(pn_collection) - 1), nullptr);
  EXPECT_EQ(pn_collection_create(0, 1, sizeof(pn_collection)), nullptr);
  auto *c = static_cast<pn_collection *>(pn_list_create(4, 0, sizeof(pn_list)));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, 4u);
  EXPECT_EQ(c->hash, string_hash);
  EXPECT_EQ(c->size, 0u);
  EXPECT_EQ(c->user_data, nullptr);
  EXPECT_TRUE(c->is_empty(c));
  // size is set by hand with no elements behind it, which shows that is_empty looks at size alone.
  c->size = 3;
  EXPECT_FALSE(c->is_empty(c));
  pn_list_destroy(c);
  pn_list_destroy(nullptr);

  auto *m = static_cast<pn_map *>(pn_map_create(1, 0, sizeof(pn_map)));
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->is_empty(m));
  // The bare map head has is_empty but no get.
  EXPECT_EQ(m->get, nullptr);
  m->size = 1;
  EXPECT_FALSE(m->is_empty(m));
  pn_map_destroy(m);
}

}  // namespace
