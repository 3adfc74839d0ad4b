// Writes the seed corpus of every fuzz target into OUTDIR/<target>/, built
// from the same small fixtures the tests use: sample files of each
// container, damaged variants of them, and the tricky corners of each
// format (unsynchronisation, extended headers, 64-bit atom sizes, ...).
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.h"
#include "sample_files.h"

using namespace samples;

namespace {

using seed_list = std::vector<std::pair<std::string, bytes>>;

bool write_seeds(const std::string& dir, const std::string& target,
                 const seed_list& seeds) {
  std::string sub = dir + "/" + target;
  mkdir(dir.c_str(), 0777);
  mkdir(sub.c_str(), 0777);
  for (const auto& [name, data] : seeds) {
    std::string path = sub + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

bytes head(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + std::min(n, b.size())); }

seed_list mp3_seeds() {
  bytes v3_frames = cat({id3_text(3, "TIT2", "Unsync \xff title", 0),
                         id3_apic(3, "image/jpeg", jpeg_picture())});
  bytes v3_unsync_body = unsync(v3_frames);
  bytes v3_unsync = cat({str("ID3"), {3, 0, 0x80}, synchsafe(uint32_t(v3_unsync_body.size())),
                         v3_unsync_body, mpeg_audio()});
  bytes ext3 = cat({be(6, 4), repeat(0, 6)});
  bytes ext4 = cat({synchsafe(6), {1, 0}});
  bytes v4_flags = id3_frame(4, "TIT2", cat({be(4, 4), {3}, str("DLI")}), 0x01);
  bytes v4_unsync = id3_frame(4, "TPE1", {3, 'A', 0xff, 0x00, 'B'}, 0x02);
  bytes apic_utf16 = id3_frame(4, "APIC", cat({{1}, str("image/png"), {0, 3},
                                               {0xff, 0xfe, 'd', 0, 0, 0}, png_picture()}));
  bytes footer = cat({str("ID3"), {4, 0, 0x10}, synchsafe(20),
                      id3_text(4, "TIT2", "Footer"), repeat(0, 3),
                      str("3DI"), {4, 0, 0x10}, synchsafe(20), mpeg_audio()});
  return {
      {"v24_full", sample_mp3()},
      {"v23_latin1_utf16", sample_mp3_v3()},
      {"v23_unsync", v3_unsync},
      {"v23_unsync_utf16", sample_mp3_v3_unsync()},
      {"v23_extended", cat({str("ID3"), {3, 0, 0x40},
                            synchsafe(uint32_t(10 + v3_frames.size())), ext3, v3_frames})},
      {"v24_extended", cat({id3_tag(4, {ext4, id3_text(4, "TALB", "Ext")}, 0, 0x40)})},
      {"v24_frame_flags", id3_tag(4, {v4_flags, v4_unsync, apic_utf16})},
      {"v24_footer", footer},
      {"v23_tyer_tdrc", id3_tag(3, {id3_text(3, "TYER", "1999"),
                                    id3_text(3, "TDRC", "2001-05"),
                                    id3_text(3, "TXXX", "x"),
                                    id3_text(3, "TRCK", "1/9")})},
      {"truncated_tag", head(sample_mp3(), 60)},
      {"oversized_tag", cat({str("ID3"), {4, 0, 0}, synchsafe(5000),
                             id3_text(4, "TIT2", "Long")})},
      {"plain_audio", mpeg_audio()},
      {"short_header", str("ID3\x04")},
  };
}

seed_list flac_seeds() {
  bytes base = sample_flac();
  bytes big_count = cat({str("fLaC"), flac_block(0, streaminfo()),
                         flac_block(4, cat({le(3, 4), str("abc"), le(50, 4),
                                            le(7, 4), str("TITLE=x")}), true)});
  bytes cut_picture = cat({str("fLaC"),
                           flac_block(6, head(flac_picture("image/jpeg", jpeg_picture()), 40), true)});
  bytes long_pic_claim = flac_picture("", png_picture());
  long_pic_claim[long_pic_claim.size() - png_picture().size() - 1] = 0xff;
  return {
      {"full_chain", base},
      {"bare_streaminfo", cat({str("fLaC"), flac_block(0, streaminfo(), true), flac_audio()})},
      {"two_comment_blocks", cat({str("fLaC"), flac_block(0, streaminfo()),
                                  flac_block(4, vorbis_comment({"title=one", "ARTIST=a"})),
                                  flac_block(4, vorbis_comment({"Title=two", "noequals"}), true)})},
      {"comment_count_too_big", big_count},
      {"cut_picture", cut_picture},
      {"picture_length_too_big", cat({str("fLaC"), flac_block(6, long_pic_claim, true)})},
      {"block_past_end", head(base, base.size() / 2)},
      {"signature_only", str("fLaC")},
  };
}

seed_list mp4_seeds() {
  bytes base = sample_m4a();
  const std::string nam = "\xa9nam";
  bytes ilst = atom("ilst", {text_item(nam, "Plain meta"), trkn_item(65535, 65535),
                             covr_item(jpeg_picture())});
  bytes plain_meta = cat({atom("ftyp", str("M4A ")),
                          atom("moov", {atom("udta", {atom("meta", {ilst})})})});
  bytes moov_payload = atom("udta", {atom("meta", cat({be(0, 4), ilst}))});
  bytes large = cat({atom("ftyp", str("isom")), be(1, 4), str("moov"),
                     be(moov_payload.size() + 16, 8), moov_payload});
  bytes size_zero = cat({atom("ftyp", str("isom")), be(0, 4), str("moov"), moov_payload});
  return {
      {"full", base},
      {"meta_without_version", plain_meta},
      {"moov_large_size", large},
      {"moov_size_zero", size_zero},
      {"truncated", head(base, base.size() - 70)},
      {"no_moov", cat({atom("ftyp", str("M4A ")), atom("mdat", repeat(1, 16))})},
  };
}

seed_list detect_seeds() {
  bytes at10 = cat({repeat('x', 10), str("ftyp"), str("z")});
  bytes at67 = cat({repeat('y', 67), str("ftyp"), str("z")});
  return {
      {"mp3", head(sample_mp3(), 72)},   {"sync", mpeg_audio(8)},
      {"flac", head(sample_flac(), 72)}, {"mp4", head(sample_m4a(), 72)},
      {"ftyp_at_10", at10},              {"ftyp_at_67", at67},
      {"short", str("ID3")},
  };
}

seed_list decode_seeds() {
  return {
      {"latin1", cat({{0}, str("Caf\xe9 \xff")})},
      {"utf16_bom_le", {1, 0xff, 0xfe, 'A', 0, 0xe9, 0, 0x3d, 0xd8, 0x00, 0xde}},
      {"utf16_bom_be", {1, 0xfe, 0xff, 0, 'A', 0xd8, 0x3d, 0xde, 0x00}},
      {"utf16_be_lone_surrogate", {2, 0xd8, 0x3d, 0, 'A', 0xdc, 0, 0, 'B'}},
      {"utf8", cat({{3}, str("na\xc3\xafve \xe2\x82\xac")})},
      {"undefined_encoding", {7, 'A', 'B', 0, 'C'}},
  };
}

seed_list utf16_seeds() {
  return {
      {"le_bom", {0, 0xff, 0xfe, 'h', 0, 'i', 0}},
      {"be_default", {1, 0, 'h', 0, 'i', 0x20, 0xac}},
      {"pair", {1, 0xd8, 0x3d, 0xde, 0x00, 0xdb, 0xff, 0xdf, 0xff}},
      {"lone_high_at_end", {1, 0, 'a', 0xd8, 0x00}},
      {"odd_length", {0, 'a', 0, 'b'}},
  };
}

seed_list latin1_seeds() {
  return {
      {"ascii", str("plain text")},
      {"latin1_range", str("caf\xc3\xa9 \xc2\xa0 \xc3\xbf")},
      {"outside", str("\xe2\x82\xac \xf0\x9f\x98\x80 \xc4\x80")},
      {"broken", str("\xe2\x82 \x80 \xc0\x80 \xf8\xff")},
  };
}

seed_list json_seeds() {
  return {
      {"full", str(R"({"title":"T","artist":"A","album":"B","genre":"G",)"
                   R"("date":"2024-05-01","track":"3/12","format":"mp3",)"
                   R"("has_cover":true,"cover_mime":"image/jpeg"})")},
      {"year", str(R"({"date":null,"year":"1999","track":7})")},
      {"escapes", str(R"({"title":"q\"b\\n\n\u00e9\ud83d\ude00\u0000cut"})")},
      {"duplicate", str(R"({"title":1,"title":"second"})")},
      {"nested", str(R"({"album":{"title":"x"},"genre":["a"],"artist":""})")},
      {"array", str(R"(["title"])")},
      {"trailing_comma", str(R"({"title":"x",})")},
      {"empty", str("{}")},
  };
}

std::string round_trip_input(uint8_t present, uint8_t shape,
                             const std::vector<std::string>& texts,
                             const std::string& mime, const bytes& pic) {
  std::string s{char(present), char(shape)};
  for (const std::string& t : texts) s += fuzz::encode_text(t);
  s += fuzz::encode_text(mime);
  s.append(pic.begin(), pic.end());
  return s;
}

seed_list roundtrip_seeds() {
  std::vector<std::string> six = {"Title", "Artist", "Album", "Genre", "2024-05-01", "3/12"};
  std::vector<std::string> odd = {"a=b\\c", "", "\xff\xfe", "x", "99", ""};
  return {
      {"all_with_png", str(round_trip_input(0x7f, 1, six, "image/png", png_picture()))},
      {"some_empty_picture", str(round_trip_input(0x5b, 6, odd, "", {}))},
      {"no_picture", str(round_trip_input(0x3f, 2, six, "image/jpeg", {}))},
      {"nothing", str(round_trip_input(0x00, 4, {}, "", {}))},
  };
}

seed_list large_files() {
  return {{"large_mp3", fuzz::compress(large_mp3())},
          {"large_mp3_v3_unsync", fuzz::compress(large_mp3_v3_unsync())},
          {"large_flac", fuzz::compress(large_flac())},
          {"large_m4a", fuzz::compress(large_m4a())}};
}

// Whole files of every kind, for the entry points over a path.
seed_list path_seeds() {
  seed_list all;
  for (const seed_list& part : {mp3_seeds(), flac_seeds(), mp4_seeds()})
    for (const auto& [name, data] : part) all.push_back({"file_" + name, fuzz::compress(data)});
  for (const auto& seed : large_files()) all.push_back(seed);
  all.push_back({"file_text", str("plain text, no container")});
  all.push_back({"file_empty", {}});
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool ok = write_seeds(dir, "mp3_read", mp3_seeds()) &&
            write_seeds(dir, "flac_read", flac_seeds()) &&
            write_seeds(dir, "mp4_read", mp4_seeds()) &&
            write_seeds(dir, "detect_fmt", detect_seeds()) &&
            write_seeds(dir, "decode_id3_text", decode_seeds()) &&
            write_seeds(dir, "utf16_to_utf8", utf16_seeds()) &&
            write_seeds(dir, "utf8_to_latin1", latin1_seeds()) &&
            write_seeds(dir, "tags_from_json", json_seeds()) &&
            write_seeds(dir, "roundtrip", roundtrip_seeds()) &&
            write_seeds(dir, "path_ops", path_seeds());
  return ok ? 0 : 1;
}
