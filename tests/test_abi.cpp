// The binary interface that programs built against libmirelune_id3.so.0
// rely on: every exported function's type, the tag record's layout and the
// format codes, as the first release fixed them and 0.2.0 added to them.
// A change here breaks programs already built, so it needs a new SONAME,
// not an edit of this table. And the header's version macros are the
// project's version.
#include <gtest/gtest.h>

#include <mirelune_id3.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>

#include "testutil.h"

namespace {

struct frozen {
  const char* name;
  bool same;
};

// `__VA_ARGS__`: the function pointer type, whose commas a plain macro
// argument could not hold.
#define FROZEN(fn, ...) frozen{#fn, std::is_same_v<decltype(&fn), __VA_ARGS__>}

// id3_set_error's printf format check is an attribute, not part of its
// type; comparing the type drops it, which GCC would warn about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"

// The 26 functions of the first release.
const frozen first_release[] = {
    FROZEN(id3_tags_init, void (*)(id3_tags*)),
    FROZEN(id3_tags_free, void (*)(id3_tags*)),
    FROZEN(id3_tags_set_str, int (*)(char**, const char*)),
    FROZEN(id3_free_string, void (*)(char*)),
    FROZEN(id3_set_error, void (*)(const char*, ...)),
    FROZEN(id3_has_error, int (*)()),
    FROZEN(id3_clear_error, void (*)()),
    FROZEN(id3_last_error, const char* (*)()),
    FROZEN(id3_slurp, uint8_t* (*)(const char*, uint64_t*)),
    FROZEN(id3_detect_fmt, int (*)(const uint8_t*, uint64_t)),
    FROZEN(id3_atomic_write, int (*)(const char*, const uint8_t*, uint64_t)),
    FROZEN(id3_tags_to_json, char* (*)(const id3_tags*)),
    FROZEN(id3_tags_from_json, int (*)(id3_tags*, const char*)),
    FROZEN(id3_read, char* (*)(const char*)),
    FROZEN(id3_extract_cover, int (*)(const char*, const char*)),
    FROZEN(id3_write, int (*)(const char*, const char*)),
    FROZEN(id3_set_cover, int (*)(const char*, const char*)),
    FROZEN(id3_batch, int (*)(const char*, const char*)),
    FROZEN(id3_mp3_read, int (*)(const uint8_t*, size_t, id3_tags*)),
    FROZEN(id3_mp3_write, int (*)(const char*, const id3_tags*, int)),
    FROZEN(id3_flac_read, int (*)(const uint8_t*, uint64_t, id3_tags*)),
    FROZEN(id3_flac_write, int (*)(const char*, const id3_tags*, int)),
    FROZEN(id3_mp4_read, int (*)(const uint8_t*, size_t, id3_tags*)),
    FROZEN(id3_decode_id3_text, char* (*)(uint8_t, const uint8_t*, size_t)),
    FROZEN(id3_utf16_to_utf8, char* (*)(const uint8_t*, size_t, int)),
    FROZEN(id3_utf8_to_latin1, int (*)(const char*, char**, size_t*)),
};

// The lossless family, added in 0.2.0.
const frozen lossless_family[] = {
    FROZEN(id3_read_all, char* (*)(const char*)),
    FROZEN(id3_update, int (*)(const char*, const char*)),
    FROZEN(id3_extract_picture, int (*)(const char*, int, const char*)),
    FROZEN(id3_recover, int (*)(const char*)),
};

// Added after 0.2.0.
const frozen later_additions[] = {
    FROZEN(id3_update_report, char* (*)(const char*, const char*)),
    FROZEN(id3_read_all_mem, char* (*)(const void*, size_t)),
    FROZEN(id3_read_mem, char* (*)(const void*, size_t)),
    FROZEN(id3_read_all_fd, char* (*)(int)),
    FROZEN(id3_read_all_source, char* (*)(const id3_source*)),
    FROZEN(id3_update_mem, int (*)(const void*, size_t, const char*, void**, size_t*)),
    FROZEN(id3_update_plan, int (*)(const id3_source*, const char*, id3_plan*)),
    FROZEN(id3_keys, char* (*)(const char*)),
    FROZEN(id3_read_all_with, char* (*)(const char*, const char*)),
    FROZEN(id3_update_many, char* (*)(const char*, const char*, const char*)),
};

#pragma GCC diagnostic pop
#undef FROZEN

TEST(Abi, EveryExportKeepsItsType) {
  static_assert(std::size(first_release) == 26);
  for (const frozen& f : first_release) EXPECT_TRUE(f.same) << f.name << " changed its type";
  for (const frozen& f : lossless_family) EXPECT_TRUE(f.same) << f.name << " changed its type";
  for (const frozen& f : later_additions) EXPECT_TRUE(f.same) << f.name << " changed its type";
}

TEST(Abi, TagRecordKeepsItsLayout) {
  // Offsets as on every LP64 target (x86-64, arm64).
  if (sizeof(void*) != 8) GTEST_SKIP() << "offsets are written down for LP64 targets";
  struct field {
    const char* name;
    size_t offset, want;
    bool type_same;
  };
#define FIELD(f, want, type) \
  field{#f, offsetof(id3_tags, f), want, std::is_same_v<decltype(id3_tags::f), type>}
  const field fields[] = {
      FIELD(title, 0, char*),       FIELD(artist, 8, char*),     FIELD(album, 16, char*),
      FIELD(genre, 24, char*),      FIELD(date, 32, char*),      FIELD(track, 40, char*),
      FIELD(cover, 48, uint8_t*),   FIELD(cover_len, 56, uint64_t),
      FIELD(cover_mime, 64, char[64]), FIELD(format, 128, int32_t), FIELD(has_cover, 132, int32_t),
  };
#undef FIELD
  for (const field& f : fields) {
    EXPECT_EQ(f.offset, f.want) << "id3_tags." << f.name << " moved";
    EXPECT_TRUE(f.type_same) << "id3_tags." << f.name << " changed its type";
  }
  EXPECT_EQ(sizeof(id3_tags), 136u);
  EXPECT_EQ(alignof(id3_tags), 8u);
}

TEST(Abi, SourceAndPlanKeepTheirLayout) {
  if (sizeof(void*) != 8) GTEST_SKIP() << "offsets are written down for LP64 targets";
  EXPECT_EQ(offsetof(id3_source, ctx), 0u);
  EXPECT_EQ(offsetof(id3_source, size), 8u);
  EXPECT_EQ(offsetof(id3_source, read_at), 16u);
  EXPECT_EQ(sizeof(id3_source), 24u);
  EXPECT_TRUE((std::is_same_v<decltype(id3_source::size), int64_t (*)(void*)>));
  EXPECT_TRUE((std::is_same_v<decltype(id3_source::read_at),
                              int64_t (*)(void*, uint64_t, void*, size_t)>));
  struct field {
    const char* name;
    size_t offset, want;
  };
  const field fields[] = {
      {"head", offsetof(id3_plan, head), 0},           {"head_len", offsetof(id3_plan, head_len), 8},
      {"keep_from", offsetof(id3_plan, keep_from), 16}, {"keep_to", offsetof(id3_plan, keep_to), 24},
      {"trailer", offsetof(id3_plan, trailer), 32},     {"trailer_len", offsetof(id3_plan, trailer_len), 40},
      {"changed", offsetof(id3_plan, changed), 48},     {"in_place", offsetof(id3_plan, in_place), 52},
  };
  for (const field& f : fields) EXPECT_EQ(f.offset, f.want) << "id3_plan." << f.name << " moved";
  EXPECT_EQ(sizeof(id3_plan), 56u);
}

TEST(Abi, FormatCodesKeepTheirValues) {
  EXPECT_EQ(ID3_FMT_UNKNOWN, 0);
  EXPECT_EQ(ID3_FMT_MP3, 1);
  EXPECT_EQ(ID3_FMT_FLAC, 2);
  EXPECT_EQ(ID3_FMT_MP4, 3);
}

TEST(Abi, VersionMacrosAreTheProjectVersion) {
  // The version the build declares in its project() line.
  const testutil::bytes cml =
      testutil::read_file(std::string(MIRELUNE_SOURCE_DIR) + "/CMakeLists.txt");
  const std::string text(cml.begin(), cml.end()), key = "project(mirelune_id3 VERSION ";
  const size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + key.size();
  const std::string version = text.substr(from, text.find_first_of(" )", from) - from);
  EXPECT_EQ(std::string(MIRELUNE_ID3_VERSION), version);
  EXPECT_EQ(std::to_string(MIRELUNE_ID3_VERSION_MAJOR) + "." +
                std::to_string(MIRELUNE_ID3_VERSION_MINOR) + "." +
                std::to_string(MIRELUNE_ID3_VERSION_PATCH),
            version);
  // The SONAME follows the major version, which stays while the ABI only grows.
  EXPECT_EQ(MIRELUNE_ID3_VERSION_MAJOR, 0);
}

}  // namespace
