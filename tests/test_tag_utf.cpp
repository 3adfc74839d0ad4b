// Text conversions: ID3v2 encodings to UTF-8, and UTF-8 to Latin-1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "mirelune_id3.h"
#include "testutil.h"

namespace {

using testutil::bytes;

// Takes ownership of the string and frees it. The length comes from strlen, so bytes after a zero
// would not be seen here. A null pointer is recorded as a failure, and the test goes on with empty
// bytes.
bytes take_text(char* s) {
  EXPECT_NE(s, nullptr);
  if (!s) return {};
  bytes out(s, s + std::strlen(s));
  std::free(s);
  return out;
}

struct decode_case {
  const char* name;
  // Wider than the byte the decoder takes; the test casts it at the call, and values up to 255
  // survive that.
  int encoding;
  bytes in;
  bytes want;
};

// GoogleTest finds this overload by argument type and prints the row's name in messages instead of
// a dump of the struct.
void PrintTo(const decode_case& c, std::ostream* os) { *os << c.name; }

// The names become parts of test names, so they must be unique and use only letters, digits and
// underscores. The pair D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is F0 9F 98
// 80 in UTF-8. A high half followed by a unit that is no low half takes that unit with it, so D83D
// 0041 0042 gives just 42.
const decode_case decode_cases[] = {
    // Latin-1
    {"latin1_stops_at_zero", 0, {0x41, 0xe9, 0x00, 0x42}, {0x41, 0xc3, 0xa9}},
    {"latin1_high_bytes", 0, {0x80, 0xff}, {0xc2, 0x80, 0xc3, 0xbf}},
    {"latin1_empty", 0, {}, {}},
    // UTF-16 with and without a byte-order mark
    {"bom_le", 1, {0xff, 0xfe, 0x41, 0x00}, {0x41}},
    {"bom_be", 1, {0xfe, 0xff, 0x00, 0x41}, {0x41}},
    {"no_bom_is_big_endian", 1, {0x00, 0x41}, {0x41}},
    {"enc2_honours_le_bom", 2, {0xff, 0xfe, 0x41, 0x00}, {0x41}},
    {"enc2_plain_be", 2, {0x00, 0xe9, 0x20, 0xac}, {0xc3, 0xa9, 0xe2, 0x82, 0xac}},
    {"bom_alone", 1, {0xff, 0xfe}, {}},
    {"bom_and_odd_byte", 1, {0xff, 0xfe, 0x41}, {}},
    {"odd_trailing_byte", 2, {0x00, 0x41, 0x00}, {0x41}},
    {"utf16_one_byte", 1, {0x41}, {}},
    {"surrogate_pair", 2, {0xd8, 0x3d, 0xde, 0x00}, {0xf0, 0x9f, 0x98, 0x80}},
    {"surrogate_pair_le", 1, {0xff, 0xfe, 0x3d, 0xd8, 0x00, 0xde}, {0xf0, 0x9f, 0x98, 0x80}},
    {"high_then_non_low_drops_both", 2, {0xd8, 0x3d, 0x00, 0x41}, {}},
    {"high_then_non_low_keeps_rest", 2, {0xd8, 0x3d, 0x00, 0x41, 0x00, 0x42}, {0x42}},
    {"lone_low_dropped", 2, {0xdc, 0x00, 0x00, 0x41}, {0x41}},
    {"high_at_end", 2, {0xd8, 0x3d}, {}},
    {"high_then_odd_byte", 2, {0x00, 0x41, 0xd8, 0x3d, 0xde}, {0x41}},
    {"two_byte_form", 2, {0x00, 0xe9}, {0xc3, 0xa9}},
    {"three_byte_form", 2, {0x20, 0xac}, {0xe2, 0x82, 0xac}},
    {"last_bmp_unit", 2, {0xff, 0xfd}, {0xef, 0xbf, 0xbd}},
    {"stops_at_zero_unit", 2, {0x00, 0x41, 0x00, 0x00, 0x00, 0x42}, {0x41}},
    // UTF-8, and the undefined values read the same way
    {"utf8_stops_at_zero", 3, {0x41, 0x42, 0x00, 0x43}, {0x41, 0x42}},
    {"undefined_encoding_as_utf8", 7, {0x41, 0x42, 0x00, 0x43}, {0x41, 0x42}},
    {"encoding_255_as_utf8", 255, {0x41}, {0x41}},
    {"utf8_empty", 3, {}, {}},
    {"invalid_utf8_copied", 3, {0xff, 0xfe}, {0xff, 0xfe}},
    {"utf8_no_zero", 3, {0xc3, 0xa9}, {0xc3, 0xa9}},
};

class decode : public ::testing::TestWithParam<decode_case> {};

TEST_P(decode, gives_expected_utf8) {
  const decode_case& c = GetParam();
  // A guard byte past `len` shows that nothing beyond it is read.
  bytes buf = c.in;
  // The guard is not zero, since a zero would end the text unnoticed. In "odd_trailing_byte" the
  // leftover 00 would join it as 00 5A and add a "Z". It also keeps data() from being null for the
  // empty rows.
  buf.push_back(0x5a);
  char* s = id3_decode_id3_text(uint8_t(c.encoding), buf.data(), c.in.size());
  EXPECT_EQ(testutil::hex(take_text(s)), testutil::hex(c.want));
}

INSTANTIATE_TEST_SUITE_P(cases, decode, ::testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(decode_text, null_bytes_give_empty_text_for_every_encoding) {
  // Covers the four defined encodings and two undefined ones. The length of 5 claims bytes that a
  // null pointer does not have, so the pointer must be checked before the length is used.
  for (int enc : {0, 1, 2, 3, 4, 200}) {
    char* s = id3_decode_id3_text(uint8_t(enc), nullptr, 5);
    ASSERT_NE(s, nullptr) << enc;
    EXPECT_STREQ(s, "") << enc;
    std::free(s);
  }
}

TEST(utf16_to_utf8, byte_order_argument_applies_without_mark) {
  const uint8_t le[] = {0x41, 0x00, 0xe9, 0x00};
  // The last argument is 0 for little-endian and 1 for big-endian. Read in the wrong order, 41 00
  // would be U+4100 and take three bytes.
  EXPECT_EQ(testutil::hex(take_text(id3_utf16_to_utf8(le, 4, 0))), "41 c3 a9");
  const uint8_t be[] = {0x00, 0x41};
  EXPECT_EQ(testutil::hex(take_text(id3_utf16_to_utf8(be, 2, 1))), "41");
  // A mark overrides the argument.
  const uint8_t marked[] = {0xfe, 0xff, 0x00, 0x41};
  EXPECT_EQ(testutil::hex(take_text(id3_utf16_to_utf8(marked, 4, 0))), "41");
}

TEST(utf16_to_utf8, null_or_short_input_gives_empty_text) {
  EXPECT_EQ(take_text(id3_utf16_to_utf8(nullptr, 10, 1)), bytes{});
  const uint8_t one[] = {0x41};
  // One byte is half a unit, so there is nothing to convert. The next call gives a valid pointer
  // with length 0.
  EXPECT_EQ(take_text(id3_utf16_to_utf8(one, 1, 1)), bytes{});
  EXPECT_EQ(take_text(id3_utf16_to_utf8(one, 0, 1)), bytes{});
}

TEST(utf16_to_utf8, long_text_of_four_byte_forms_fits) {
  // Every pair becomes four bytes, the densest output there is.
  bytes in;
  bytes want;
  // The 4000 bytes of input give 4000 bytes of output plus the ending zero, so a buffer sized for
  // fewer bytes per pair would overflow.
  for (int i = 0; i < 1000; i++) {
    testutil::append(in, {0xd8, 0x3d, 0xde, 0x00});
    testutil::append(want, {0xf0, 0x9f, 0x98, 0x80});
  }
  EXPECT_EQ(take_text(id3_utf16_to_utf8(in.data(), in.size(), 1)), want);
}

struct latin1_case {
  const char* name;
  bytes in;
  bytes want;
};

void PrintTo(const latin1_case& c, std::ostream* os) { *os << c.name; }

// C3 A9 is (3 << 6) | 0x29 = E9 and fits one byte, while C4 80 is 0x100, just past the top. A
// complete character outside the range gives one "?", but a truncated one gives a "?" for each of
// its bytes.
const latin1_case latin1_cases[] = {
    {"ascii", {0x48, 0x69}, {0x48, 0x69}},
    {"e_acute", {0xc3, 0xa9}, {0xe9}},
    {"top_of_latin1", {0xc3, 0xbf}, {0xff}},
    {"u0100_outside", {0xc4, 0x80}, {'?'}},
    {"three_byte_char", {0xe2, 0x82, 0xac}, {'?'}},
    {"four_byte_char", {0xf0, 0x9f, 0x98, 0x80}, {'?'}},
    {"truncated_three_byte_at_end", {0xe2, 0x82}, {'?', '?'}},
    {"truncated_two_byte_at_end", {0x41, 0xc3}, {0x41, '?'}},
    {"truncated_four_byte_at_end", {0xf0, 0x9f, 0x98}, {'?', '?', '?'}},
    {"lone_continuation", {0x80}, {'?'}},
    {"byte_f8", {0xf8, 0x41}, {'?', 0x41}},
    {"overlong_zero_kept", {0xc0, 0x80}, {0x00}},
    {"mixed", {0x41, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0x42}, {0x41, 0xe9, '?', 0x42}},
    {"empty", {}, {}},
};

class to_latin1 : public ::testing::TestWithParam<latin1_case> {};

TEST_P(to_latin1, gives_expected_bytes_and_length) {
  const latin1_case& c = GetParam();
  // The converter gets no length and relies on the zero that c_str() supplies. In the truncated
  // rows that zero stands where the next continuation byte should be.
  std::string text(c.in.begin(), c.in.end());
  char* out = nullptr;
  // Starts at a value that no row expects, so a length that was never written shows up.
  size_t out_len = 99;
  ASSERT_EQ(id3_utf8_to_latin1(text.c_str(), &out, &out_len), 0);
  ASSERT_NE(out, nullptr);
  // Uses the reported length instead of strlen, because "overlong_zero_kept" has a zero as its one
  // byte of content.
  EXPECT_EQ(testutil::hex(bytes(out, out + out_len)), testutil::hex(c.want));
  EXPECT_EQ(out[out_len], '\0');
  std::free(out);
}

INSTANTIATE_TEST_SUITE_P(cases, to_latin1, ::testing::ValuesIn(latin1_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(utf8_to_latin1, null_text_gives_empty_buffer) {
  char* out = nullptr;
  size_t out_len = 99;
  ASSERT_EQ(id3_utf8_to_latin1(nullptr, &out, &out_len), 0);
  // Null text still yields an allocated buffer that the caller must free, the same as for empty
  // text.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out_len, 0u);
  EXPECT_EQ(out[0], '\0');
  std::free(out);
}

}  // namespace
