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

// Both mkdir results are ignored on purpose of the flow: a directory that already exists is fine,
// and one that could not be made shows up as a failed fopen below. mkdir makes one level, so the
// parent of `dir` must exist. "wb" truncates, so a second run replaces files of the same name and
// leaves others in place; two seeds with one name in a list would leave the later one.
bool write_seeds(const std::string& dir, const std::string& target,
                 const seed_list& seeds) {
  std::string sub = dir + "/" + target;
  mkdir(dir.c_str(), 0777);
  mkdir(sub.c_str(), 0777);
  for (const auto& [name, data] : seeds) {
    std::string path = sub + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // The size check keeps fwrite from being handed the null pointer an empty vector may return
    // from data(). fclose is checked too, because buffered bytes may reach the disk only there, so
    // a full disk can first show up at this point.
    if (!f || (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
  }
  return true;
}

// Clamped to the size of `b`, so a cut longer than the data returns the whole of it instead of
// running past the end.
bytes head(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + std::min(n, b.size())); }

// Sizes in these tags are worked out by hand where the shape is unusual, so a changed text or
// frame needs its synchsafe size changed with it.
seed_list mp3_seeds() {
  bytes v3_frames = cat({id3_text(3, "TIT2", "Unsync \xff title", 0),
                         id3_apic(3, "image/jpeg", jpeg_picture())});
  // Unsynchronisation runs before the tag size is taken, because an ID3v2.3 tag states its size
  // after the extra zero bytes went in. The 0x80 in the header below tells a reader to undo it
  // over the whole body.
  bytes v3_unsync_body = unsync(v3_frames);
  bytes v3_unsync = cat({str("ID3"), {3, 0, 0x80}, synchsafe(uint32_t(v3_unsync_body.size())),
                         v3_unsync_body, mpeg_audio()});
  // The two extended headers count differently. In v2.3 the size leaves out its own four bytes: 6
  // stands for the six zeros, ten bytes in all, which is the 10 added to the tag size in
  // v23_extended. In v2.4 the synchsafe 6 includes itself: four size bytes, one byte giving the
  // count of flag bytes, and one flag byte.
  bytes ext3 = cat({be(6, 4), repeat(0, 6)});
  bytes ext4 = cat({synchsafe(6), {1, 0}});
  // Format flag 0x01 announces a data length indicator, four bytes ahead of the content. It holds
  // 4: the encoding byte and "DLI". Below 128 a plain big-endian number and a synchsafe one have
  // the same bytes, so be() serves here.
  bytes v4_flags = id3_frame(4, "TIT2", cat({be(4, 4), {3}, str("DLI")}), 0x01);
  // Flag 0x02 is unsynchronisation of this one frame: the stored pair FF 00 stands for a single
  // FF. That FF then sits in a text marked as UTF-8 (3), where it is not valid.
  bytes v4_unsync = id3_frame(4, "TPE1", {3, 'A', 0xff, 0x00, 'B'}, 0x02);
  // The encoding byte 1 governs the description alone. The MIME type stays single-byte with one
  // zero after it, then comes picture type 3, then a description with a byte order mark and a
  // two-byte terminator. A reader that looks for one zero to end the description would stop too
  // early.
  bytes apic_utf16 = id3_frame(4, "APIC", cat({{1}, str("image/png"), {0, 3},
                                               {0xff, 0xfe, 'd', 0, 0, 0}, png_picture()}));
  // The size 20 covers the frame (10 header bytes, 1 encoding byte, 6 letters) and 3 zeros, but
  // neither the ten-byte header nor the ten-byte footer. Audio therefore starts 40 bytes in, and a
  // reader that forgets the footer lands on "3DI".
  bytes footer = cat({str("ID3"), {4, 0, 0x10}, synchsafe(20),
                      id3_text(4, "TIT2", "Footer"), repeat(0, 3),
                      str("3DI"), {4, 0, 0x10}, synchsafe(20), mpeg_audio()});
  // Two entries misstate their length: oversized_tag claims 5000 bytes but holds a single 15-byte
  // frame, and short_header ends after four bytes, before the ten that an ID3v2 header needs.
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
  // The comment block is sound up to its count: a three-byte vendor "abc", then 50 comments
  // claimed where one of seven bytes follows. A reader has to stop at the block's end and not at
  // the count.
  bytes big_count = cat({str("fLaC"), flac_block(0, streaminfo()),
                         flac_block(4, cat({le(3, 4), str("abc"), le(50, 4),
                                            le(7, 4), str("TITLE=x")}), true)});
  // The cut happens before flac_block wraps the body, so the damage is inside the picture and not
  // in the block chain. With a ten-letter MIME type the fields ahead of the image take at least 42
  // bytes, so 40 ends before any image data.
  bytes cut_picture = cat({str("fLaC"),
                           flac_block(6, head(flac_picture("image/jpeg", jpeg_picture()), 40), true)});
  // Counted from the end, the byte just before the image is the low byte of the big-endian image
  // length. Setting it to FF makes the claim run past the block as long as the image has fewer
  // than 255 bytes. Addressing it from the end keeps the index right whatever the MIME type's
  // length.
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

// Atom sizes have special values that these files cover: 1 moves the size into a 64-bit field
// after the name, and 0 means the atom reaches the end of the file.
seed_list mp4_seeds() {
  bytes base = sample_m4a();
  const std::string nam = "\xa9nam";
  bytes ilst = atom("ilst", {text_item(nam, "Plain meta"), trkn_item(65535, 65535),
                             covr_item(jpeg_picture())});
  // Here `ilst` sits directly in `meta`, as in a plain container atom. The other layouts put four
  // version and flag bytes first, the be(0, 4) in `moov_payload`, so a reader has to tell the two
  // apart.
  bytes plain_meta = cat({atom("ftyp", str("M4A ")),
                          atom("moov", {atom("udta", {atom("meta", {ilst})})})});
  bytes moov_payload = atom("udta", {atom("meta", cat({be(0, 4), ilst}))});
  // The 16 added to the payload is this atom's own header: the 32-bit size of 1, the four-letter
  // name and the 64-bit size. An atom's size counts its header.
  bytes large = cat({atom("ftyp", str("isom")), be(1, 4), str("moov"),
                     be(moov_payload.size() + 16, 8), moov_payload});
  // `moov` must come last here, since a size of 0 would swallow whatever followed it.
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

// Detection gets a short prefix, so the samples are cut to 72 bytes. The marker files probe its
// far edge: 67 bytes, "ftyp" and one more letter make exactly 72, while the other puts "ftyp" at
// offset 10 in a 15-byte input.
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

// The first byte is the ID3v2 text encoding: 0 Latin-1, 1 UTF-16 with a byte order mark, 2 UTF-16
// big-endian without one, 3 UTF-8. 7 is not defined. Both marked UTF-16 texts hold the pair D83D
// DE00, that is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, once in either byte order. The third has
// a high and a low surrogate, each without its partner.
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

// The low bit of the first byte is the default byte order that fuzz_utf16_to_utf8.cpp reads, 1 for
// big-endian, and the rest is text. "pair" ends in DBFF DFFF, which is U+10FFFF, the last code
// point. "odd_length" leaves three text bytes, so one whole unit and half of another.
seed_list utf16_seeds() {
  return {
      {"le_bom", {0, 0xff, 0xfe, 'h', 0, 'i', 0}},
      {"be_default", {1, 0, 'h', 0, 'i', 0x20, 0xac}},
      {"pair", {1, 0xd8, 0x3d, 0xde, 0x00, 0xdb, 0xff, 0xdf, 0xff}},
      {"lone_high_at_end", {1, 0, 'a', 0xd8, 0x00}},
      {"odd_length", {0, 'a', 0, 'b'}},
  };
}

// The seeds sit on both sides of the range limit: C3 BF is U+00FF, the last character Latin-1 has,
// and C4 80 is U+0100, the first it lacks. "broken" strings together a three-byte character cut
// short, a lone continuation byte, an overlong zero and two bytes that cannot occur in UTF-8.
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

// Texts and MIME type carry their own end marker from encode_text, so they can follow one another
// with no length fields. a=b\c, for example, becomes a=b\\c\| in eight bytes. The picture goes
// last and raw, because nothing marks its end but the end of the input.
std::string round_trip_input(uint8_t present, uint8_t shape,
                             const std::vector<std::string>& texts,
                             const std::string& mime, const bytes& pic) {
  // Braces build a string of exactly these two characters, a zero included. Parentheses would pick
  // the constructor that takes a count and a character.
  std::string s{char(present), char(shape)};
  for (const std::string& t : texts) s += fuzz::encode_text(t);
  s += fuzz::encode_text(mime);
  s.append(pic.begin(), pic.end());
  return s;
}

// 0x7f sets seven low bits and 0x3f six, so no_picture differs from all_with_png by the bit 0x40.
// "nothing" is four bytes long: 0x00, 4 and the end marker of the empty MIME type. Reading on past
// that gives empty texts, since input::text returns an empty string once the input is used up.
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

// compress() turns each full KiB of the filler byte into part of a three-byte marker, so these
// files stay small on disk. That works as long as the samples are padded with the same byte as
// fuzz::filler, and the bytes written are a file only after fuzz::expand.
seed_list large_files() {
  return {{"large_mp3", fuzz::compress(large_mp3())},
          {"large_mp3_v3_unsync", fuzz::compress(large_mp3_v3_unsync())},
          {"large_flac", fuzz::compress(large_flac())},
          {"large_m4a", fuzz::compress(large_m4a())}};
}

// WAV and AIFF files: chunks with their sizes, an ID3 chunk, LIST/INFO,
// odd sizes and their pad bytes, and the damage an update must refuse.
bytes riff_chunk(const std::string& id, const bytes& body, bool big = false) {
  // The size field counts the body and leaves out both the eight header bytes and the pad byte. A
  // three-byte body states 3 and takes 8 + 3 + 1 = 12 bytes. `big` picks the byte order and has to
  // match the outer file's.
  bytes out = cat({str(id), big ? be(body.size(), 4) : le(body.size(), 4), body});
  if (body.size() & 1) out.push_back(0);
  return out;
}

bytes riff_file(const std::string& magic, const std::string& form, const std::vector<bytes>& chunks) {
  // "FORM" files are big-endian and the others little-endian, for this outer size alone: the
  // chunks arrive already built, so callers pass `big` to riff_chunk themselves. The size counts
  // the form type and the chunks, which is the file's length less 8.
  const bool big = magic == "FORM";
  bytes body = cat({str(form), cat(chunks)});
  return cat({str(magic), big ? be(body.size(), 4) : le(body.size(), 4), body});
}

seed_list riff_seeds() {
  // The body is 16 bytes, so the whole chunk is 24, a number the `no_pad` offset below relies on.
  // The rates agree with one another: 2 channels of 2 bytes make 4 bytes a frame, and 44100 of
  // those make 176400 a second.
  const bytes fmt = riff_chunk("fmt ", cat({le(1, 2), le(2, 2), le(44100, 4), le(176400, 4), le(4, 2), le(16, 2)}));
  const bytes info = riff_chunk("LIST", cat({str("INFO"), riff_chunk("INAM", str("Title\0")),
                                             riff_chunk("IART", str("Art\0")), riff_chunk("IPRT", str("3/9\0")),
                                             riff_chunk("ISFT", str("enc\0"))}));
  const bytes tag = id3_tag(4, {id3_text(4, "TIT2", "Id3 Title"), id3_text(4, "COMM", "xeng\0c"),
                                id3_apic(4, "image/png", png_picture())});
  // An odd length on purpose: 101 bytes force a pad byte after the audio, so whatever follows it
  // starts one byte later than the size alone suggests.
  const bytes audio = riff_chunk("data", repeat(0x11, 101));
  // AIFF stores its sample rate as an 80-bit float. The exponent 0x400e less the bias 16383 is 15,
  // so the top 16 bits of the mantissa, 0xac44, are the whole rate: 44100. The 25 frames match the
  // 100 bytes in `ssnd`, at four bytes a frame.
  const bytes comm = riff_chunk("COMM", cat({be(2, 2), be(25, 4), be(16, 2), be(0x400e, 2), be(0xac440000, 4), be(0, 4)}), true);
  const bytes ssnd = riff_chunk("SSND", cat({be(0, 8), repeat(0x22, 100)}), true);
  // The `ds64` chunk is built with 0 for the file size, because the length is known only once the
  // file is put together.
  bytes rf64 = riff_file("RF64", "WAVE", {riff_chunk("ds64", cat({le(0, 8), le(101, 8), le(25, 8), le(0, 4)})), fmt,
                                          audio, info});
  // Fills in that size as eight little-endian bytes. Offset 20 is 12 bytes of outer header and 8
  // of the `ds64` header, so `ds64` must stay the first chunk. The value is the file's length less
  // 8, as in the 32-bit field.
  for (int i = 0; i < 8; i++) rf64[20 + size_t(i)] = uint8_t((rf64.size() - 8) >> (8 * i));
  // Offset 4 is the low byte of the little-endian file size. Flipping bit 4 moves the claim by 16
  // bytes up or down, so it disagrees with the real length either way.
  bytes lying = riff_file("RIFF", "WAVE", {fmt, info, audio});
  lying[4] ^= 0x10;
  // Takes out the pad byte behind a three-byte chunk: 12 for the file header, 24 for `fmt`, 8 for
  // the chunk's own header and 3 for its body give offset 47. The next chunk then begins at an odd
  // offset, where a reader that steps over a pad byte misses its first letter.
  bytes no_pad = riff_file("RIFF", "WAVE", {fmt, riff_chunk("junk", repeat(1, 3)), audio});
  no_pad.erase(no_pad.begin() + 12 + 24 + 8 + 3);
  // "id3 " and "ID3 " both occur, on either side of the audio. wav_truncated stops at byte 80,
  // inside the LIST chunk that begins at 36, so the outer size and the LIST size both point past
  // the end.
  seed_list all = {
      {"wav_info", riff_file("RIFF", "WAVE", {fmt, info, audio})},
      {"wav_info_id3_after", riff_file("RIFF", "WAVE", {fmt, info, audio, riff_chunk("id3 ", tag)})},
      {"wav_id3_before_junk", riff_file("RIFF", "WAVE", {fmt, riff_chunk("ID3 ", tag), info,
                                                         riff_chunk("JUNK", repeat(0, 30)), audio})},
      {"wav_large", riff_file("RIFF", "WAVE", {fmt, info, riff_chunk("data", repeat(large_filler, 300 << 10)),
                                               riff_chunk("id3 ", tag)})},
      {"aiff_id3", riff_file("FORM", "AIFF", {comm, riff_chunk("NAME", str("Nm"), true), ssnd,
                                              riff_chunk("ID3 ", tag, true)})},
      {"aifc", riff_file("FORM", "AIFC", {riff_chunk("COMM", cat({be(1, 2), be(50, 4), be(16, 2), be(0x400e, 2),
                                                                   be(0xac440000, 4), be(0, 4), str("sowt"), {0, 0}}),
                                                     true),
                                          riff_chunk("ANNO", str("odd"), true), ssnd})},
      {"rf64", rf64},
      {"wav_size_lies", lying},
      {"wav_no_pad", no_pad},
      {"wav_truncated", head(riff_file("RIFF", "WAVE", {fmt, info, audio}), 80)},
  };
  // Compression comes last, since the patches above use offsets in the real file. A marker's count
  // is one byte, so the 300 KiB of audio in wav_large become two markers, for 255 and 45 KiB.
  for (auto& seed : all) seed.second = fuzz::compress(seed.second);
  return all;
}

// Files with tags at their end: the APEv2-tagged containers, MP3 files
// with APEv2, Lyrics3v2 and ID3v1 tags, and the damage an update refuses.
// The first byte picks the file's name (0 .wv, 1 .ape, 2 .mpc, 3 .tta,
// 4 .ofr, 5 .mp3).
bytes ape_item(const std::string& key, const bytes& value, uint32_t flags = 0) {
  // The item's size covers the value alone. The key ends in a zero byte, the value has no
  // terminator, and a zero inside a value separates several texts, as in the Artist item below.
  // Flags 2 mark a binary value and 4 a link; 0 is text.
  return cat({le(value.size(), 4), le(flags, 4), str(key), {0}, value});
}

// Padding sits inside the tag, behind the items, and so is part of the stated size while the item
// count leaves it out.
bytes ape_tag(const std::vector<bytes>& items, uint32_t version = 2000, size_t padding = 0) {
  const bytes body = cat({cat(items), repeat(0, padding)});
  // Header and footer share one layout and one size value: items, padding and the 32 bytes of the
  // footer, but not the header. Seen from its end, a tag with a header is thus 32 bytes longer
  // than it says.
  auto block = [&](uint32_t flags) {
    return cat({str("APETAGEX"), le(version, 4), le(body.size() + 32, 4), le(items.size(), 4), le(flags, 4),
                repeat(0, 8)});
  };
  // Version 1 tags have a footer and no header, with zero flags.
  if (version == 1000) return cat({body, block(0)});
  // Bit 31 says that the tag has a header, and bit 29 that this block is the header. So 0xa0000000
  // goes in front and 0x80000000 behind. The footer has to be last, because readers find the tag
  // from its end.
  return cat({block(0xa0000000u), body, block(0x80000000u)});
}

// The buffers hold five and six digits plus the terminator. The first number is the length of the
// lyrics, the second that of everything from LYRICSBEGIN up to the number itself. For "la" that is
// 11 + 8 + 2 + 3 + 5 + 2 = 31, written 000031. snprintf cuts a longer number off, so lyrics must
// stay below 100000 bytes.
bytes lyrics3_tag(const std::string& lyrics) {
  char size[6];
  std::snprintf(size, sizeof size, "%05zu", lyrics.size());
  const bytes body = cat({str("LYRICSBEGIN"), str("IND00002"), str("10"), str("LYR"), str(size), str(lyrics)});
  char total[7];
  std::snprintf(total, sizeof total, "%06zu", body.size());
  return cat({body, str(total), str("LYRICS200")});
}

seed_list apev2_seeds() {
  // Covers the kinds of value an item can have: text, two texts split by a zero, a link, binary
  // data and a picture with its file name in front. The 16 bytes of padding make the items end
  // before the footer begins.
  const bytes tag = ape_tag({ape_item("Title", str("T")), ape_item("Artist", cat({str("A"), {0}, str("B")})),
                             ape_item("Track", str("3/12")), ape_item("Performer", str("Ann (guitar)")),
                             ape_item("Cover Art (Front)", cat({str("c.png"), {0}, png_picture()}), 2),
                             ape_item("Link", str("http://x"), 4), ape_item("Blob", repeat(1, 5), 2)},
                            2000, 16);
  // 3 + 2 + 123 bytes make the 128 of an ID3v1 tag, which readers look for at that exact distance
  // from the end of the file.
  const bytes v1 = cat({str("TAG"), str("V1"), repeat(0, 123)});
  const bytes wv = cat({str("wvpk"), le(24 + 4 + 20, 4), le(0x410, 2), {0, 0}, le(44100, 4), le(0, 4),
                        le(44100, 4), le(1u | 1u << 11 | 1u << 12 | 9u << 23, 4), le(0, 4),
                        {0x0d, 1, 2, 0}, {0x8a, 10, 0, 0}, repeat(0x5a, 20)});
  // The descriptor states the lengths of the parts behind it: itself 52 bytes, header 24, seek
  // table 8, audio 40. The two seek entries are offsets into this file: 52 + 24 + 8 = 84 is where
  // the audio starts, and 104 is 20 bytes on. Changing a part in front of the audio means changing
  // these too.
  const bytes mac = cat({str("MAC "), le(3990, 2), le(0, 2), le(52, 4), le(24, 4), le(8, 4), le(0, 4), le(40, 4),
                         le(0, 4), le(0, 4), repeat(0, 16), le(2000, 2), le(32, 2), le(73728 * 4, 4), le(100, 4),
                         le(2, 4), le(16, 2), le(2, 2), le(44100, 4), le(84, 4), le(104, 4), repeat(0x77, 40)});
  const bytes mac_old = cat({str("MAC "), le(3970, 2), le(4000, 2), le(32, 2), le(2, 2), le(44100, 4), le(0, 4),
                             le(0, 4), le(3, 4), le(50, 4), repeat(0x77, 30)});
  const bytes ofr = cat({str("OFR "), le(15, 4), le(88200, 4), le(0, 2), {3, 1}, le(44100, 4), le(0x4520, 2), {0x28},
                         str("COMP"), le(20, 4), repeat(0x22, 20)});
  const bytes sv8 = cat({str("MPCK"), str("SH"), {16}, le(0, 4), {8}, {0x82, 0xaf, 0x44}, {0}, {0x1b}, {0x1b},
                         str("AP"), {8}, repeat(0x33, 5), str("SE"), {3}});
  const bytes sv7 = cat({str("MP+"), {0x17}, le(40, 4), le(10u << 20 | 27u << 24, 4), le(0, 8), le(0, 4),
                         {0, 0, 0, 115}, repeat(0x44, 30)});
  const bytes sv5 = cat({le(128u << 23 | 5u << 11 | 27u << 6 | 1, 4), le(40, 4), repeat(0x55, 30)});
  // The value 20 ahead of the second checksum field is the seek table's single entry, the length
  // of the one frame that follows.
  const bytes tta = cat({str("TTA1"), le(1, 2), le(2, 2), le(16, 2), le(44100, 4), le(1000, 4), le(0, 4),
                         le(20, 4), le(0, 4), repeat(0x3c, 20)});
  // The tag size 20 is one frame of 13 bytes (10 of header, 3 of content) and 7 zeros of padding.
  const bytes id3 = cat({str("ID3"), {4, 0, 0}, synchsafe(20), str("TIT2"), synchsafe(3), {0, 0}, {3, 'I', 'd'},
                         repeat(0, 7)});
  // From the footer's end, 16 bytes back skips the reserved bytes and the flags and reaches the
  // low byte of the item count. The header still says 1, so the two disagree.
  bytes lying = ape_tag({ape_item("Title", str("T"))});
  lying[lying.size() - 16] = 9;  // the footer counts nine items
  // The kind byte stays outside the compressed part, as the first byte of the input.
  // lossless_seeds drops it again, so it has to remain exactly one byte.
  auto seed = [](uint8_t kind, const bytes& f) { return cat({{kind}, fuzz::compress(f)}); };
  // The order of the tags at the end varies: APEv2 before Lyrics3v2 before ID3v1, and Lyrics3v2
  // before APEv2. An update has to peel them off from the back. Several files also start with an
  // ID3v2 tag, so the format's own signature is not at offset 0.
  return {
      {"wavpack", seed(0, cat({wv, tag, v1}))},
      {"wavpack_untagged", seed(0, wv)},
      {"wavpack_large_tag", seed(0, cat({wv, ape_tag({ape_item("Cover Art (Back)", cat({{0}, jpeg_picture(),
                                                                                         repeat(large_filler, 80 << 10)}),
                                                               2)})}))},
      {"ape_new", seed(1, cat({mac, tag}))},
      {"ape_old_v1", seed(1, cat({mac_old, ape_tag({ape_item("Title", str("Old"))}, 1000)}))},
      {"ape_behind_id3", seed(1, cat({id3, mac, tag}))},
      {"musepack_sv8", seed(2, cat({sv8, tag}))},
      {"musepack_sv7", seed(2, cat({sv7, tag, v1}))},
      {"musepack_sv5", seed(2, cat({sv5, tag}))},
      {"tta", seed(3, cat({tta, tag}))},
      {"tta_id3", seed(3, cat({id3, tta, tag, v1}))},
      {"optimfrog", seed(4, cat({ofr, lyrics3_tag("la"), tag, v1}))},
      {"mp3_ape_lyrics3_v1", seed(5, cat({id3, mpeg_audio(), tag, lyrics3_tag("[00:01]la"), v1}))},
      {"mp3_lyrics3_ape", seed(5, cat({mpeg_audio(), lyrics3_tag("x"), tag}))},
      {"wavpack_count_lies", seed(0, cat({wv, lying}))},
      {"wavpack_cut", seed(0, bytes(wv.begin(), wv.begin() + 40))},
  };
}

// ASF (WMA) files: the Header Object with the objects that hold
// attributes, padding in and out of the Header Extension, pictures, and
// the damage an update must refuse.
bytes asf_guid(const char* text) {  // "75B22630-668E-11CF-A6D9-00AA0062CE6C", stored
  // `at` lists where the two digits of each stored byte stand in the text. ASF keeps the first
  // three groups little-endian and the rest as written, so "75B22630-668E-11CF-A6D9-..." is stored
  // as 30 26 B2 75 8E 66 CF 11 A6 D9 and so on. Nothing is checked: the text needs its full 36
  // characters with the dashes in place.
  auto hex = [&](size_t at) {
    auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    return uint8_t(v(text[at]) << 4 | v(text[at + 1]));
  };
  const size_t at[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
  bytes out;
  for (size_t i : at) out.push_back(hex(i));
  return out;
}
// An object's size counts its own 24 header bytes, 16 of GUID and 8 of size, so an empty object
// states 24.
bytes asf_object(const char* guid, const bytes& body) { return cat({asf_guid(guid), le(24 + body.size(), 8), body}); }
// The terminator is part of the result and so of the lengths taken from it: "T" gives four bytes
// and an empty string two.
bytes utf16(const std::string& s) {  // ASCII, with its NUL
  bytes out;
  for (char c : s) out.insert(out.end(), {uint8_t(c), 0});
  return cat({out, {0, 0}});
}
// `stream` and `lang` are written by asf_described alone; asf_ecd has no place for them. They come
// last with defaults so that the shorter lists can leave them out.
struct asf_attr {
  std::string name;
  uint16_t type;
  bytes value;
  uint16_t stream = 0, lang = 0;
};
// Value lengths are 16 bits wide here, which limits a value to 65535 bytes. asf_described has 32
// bits for them, and the large picture goes there.
bytes asf_ecd(const std::vector<asf_attr>& attrs) {
  bytes body = le(attrs.size(), 2);
  for (const auto& a : attrs)
    body = cat({body, le(utf16(a.name).size(), 2), utf16(a.name), le(a.type, 2), le(a.value.size(), 2), a.value});
  return asf_object("D2D0A440-E307-11D2-97F0-00A0C95EA850", body);
}
// All fixed fields of a record come before its name, unlike asf_ecd, which puts name and length
// first. The order is language, stream, name length, type, value length, name, value.
bytes asf_described(const char* guid, const std::vector<asf_attr>& attrs) {
  bytes body = le(attrs.size(), 2);
  for (const auto& a : attrs)
    body = cat({body, le(a.lang, 2), le(a.stream, 2), le(utf16(a.name).size(), 2), le(a.type, 2),
                le(a.value.size(), 4), utf16(a.name), a.value});
  return asf_object(guid, body);
}
// The Header Object's own part is 30 bytes: the 24 of an object header, a 32-bit count of objects
// and two reserved bytes. The first object therefore starts at offset 30, which the damaged
// variants below count on. The Data Object follows and lies outside the header's size.
bytes asf_file(const std::vector<bytes>& objects, size_t data = 64) {
  const bytes body = cat(objects);
  return cat({asf_guid("75B22630-668E-11CF-A6D9-00AA0062CE6C"), le(30 + body.size(), 8), le(objects.size(), 4),
              {1, 2}, body,
              asf_object("75B22636-668E-11CF-A6D9-00AA0062CE6C", cat({repeat(0x11, 16), le(1, 8), {1, 1},
                                                                      repeat(0x33, data)}))});
}

seed_list asf_seeds() {
  // Durations count units of 100 ns, so 30000000 is three seconds. The two 3000s are the least and
  // greatest packet size and have to be equal.
  const bytes fp = asf_object("8CABDCA1-A947-11CF-8EE4-00C00C205365",
                              cat({repeat(0x11, 16), le(0, 8), le(0, 8), le(1, 8), le(30000000, 8), le(30000000, 8),
                                   le(0, 8), le(2, 4), le(3000, 4), le(3000, 4), le(128000, 4)}));
  const bytes wave = cat({le(0x161, 2), le(2, 2), le(44100, 4), le(16000, 4), le(4096, 2), le(16, 2), le(0, 2)});
  const bytes sp = asf_object("B7DC0791-A9B7-11CF-8EE6-00C00C205365",
                              cat({asf_guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B"), repeat(0, 16), le(0, 8),
                                   le(wave.size(), 4), le(0, 4), le(1, 2), le(0, 4), wave}));
  // The five lengths come first and the five texts after them, so two buffers grow side by side. A
  // text that is absent or empty gets length 0 and no terminator. {"Title", "Author"} gives the
  // lengths 12, 14, 0, 0, 0.
  auto cd = [](const std::vector<std::string>& t) {
    bytes lens, body;
    for (size_t i = 0; i < 5; i++) {
      const bytes b = i < t.size() && !t[i].empty() ? utf16(t[i]) : bytes();
      lens = cat({lens, le(b.size(), 2)});
      body = cat({body, b});
    }
    return asf_object("75B22633-668E-11CF-A6D9-00AA0062CE6C", cat({lens, body}));
  };
  // `n` is the body alone; the object takes 24 bytes more, and an update that wants the space can
  // count on both.
  auto padding = [](size_t n) { return asf_object("1806D474-CADF-4509-A4BA-9AABCB96AAE8", repeat(0, n)); };
  // The extension holds whole objects inside its own data, with a 32-bit size for them. With
  // nothing inside it is still 46 bytes long, which differs from having no extension at all, as in
  // asf_no_extension.
  auto extension = [](const std::vector<bytes>& inner) {
    const bytes data = cat(inner);
    return asf_object("5FBF03B5-A92E-11CF-8EE3-00C00C205365",
                      cat({asf_guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365"), le(6, 2), le(data.size(), 4), data}));
  };
  // A picture value is its type byte, the image's length, two terminated UTF-16 texts and then the
  // image. The length field covers the image only, so a reader has to walk both texts to find
  // where it begins.
  const bytes pic = cat({{3}, le(png_picture().size(), 4), utf16("image/png"), utf16("front"), png_picture()});
  const bytes big_pic = cat({{4}, le(large_picture().size(), 4), utf16("image/jpeg"), utf16(""), large_picture()});
  // The type decides the value's shape: 0 is text, 1 bytes, 2 a flag, 3 a 32-bit number and 6 a
  // GUID. A flag takes four bytes in this object but two in the metadata objects, hence le(1, 4)
  // here and le(1, 2) for IsVBR.
  const bytes ecd = asf_ecd({{"title", 0, utf16("copy")}, {"WM/AlbumTitle", 0, utf16("Album")},
                             {"WM/TrackNumber", 3, le(3, 4)}, {"WM/PartOfSet", 0, utf16("1/2")},
                             {"WM/IsCompilation", 2, le(1, 4)}, {"MYFIELD", 0, utf16("x")},
                             {"WM/Picture", 1, pic}, {"WM/MediaClassPrimaryID", 6, repeat(0x42, 16)}});
  const bytes meta = asf_described("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA", {{"IsVBR", 2, le(1, 2), 1}});
  // One entry carries a language index and one a picture too large for the 16-bit lengths of
  // asf_ecd, so these values cannot simply be moved to that object.
  const bytes lib = asf_described("44231C94-9498-49D1-A141-1D134E457054",
                                  {{"WM/Composer", 0, utf16("Two")}, {"WM/Lyrics", 0, utf16("la"), 0, 1},
                                   {"WM/Picture", 1, big_pic}});
  // Offset 24 is the low byte of the Header Object's count, behind its GUID and size. Four objects
  // are present and seven are claimed.
  bytes count_lies = asf_file({fp, cd({"T"}), ecd, sp});
  count_lies[24] = 7;
  // 30 bytes of header, then `fp`, then the 24 bytes of the next object's header lead to the low
  // byte of its count, so this object has to stay second.
  bytes record_lies = asf_file({fp, asf_ecd({{"A", 0, utf16("a")}}), sp});
  record_lies[30 + fp.size() + 24] = 5;  // descriptors the object does not hold
  seed_list all = {
      {"asf_plain", asf_file({fp, extension({}), cd({"Title", "Author", "", "comment"}), ecd, sp})},
      {"asf_padded", asf_file({fp, extension({meta, lib}), cd({"Title", "Author"}), ecd, sp, padding(500)})},
      {"asf_inner_padding", asf_file({fp, extension({meta, padding(300)}), ecd, sp})},
      {"asf_no_extension", asf_file({fp, cd({"T"}), sp})},
      {"asf_count_lies", count_lies},
      {"asf_record_lies", record_lies},
      {"asf_cut", head(asf_file({fp, extension({lib}), ecd, sp}), 400)},
  };
  for (auto& seed : all) seed.second = fuzz::compress(seed.second);
  return all;
}

// Matroska and WebM: ffmpeg's layout (a CRC-32 in every master, Tags
// before the clusters), mkvmerge's (Tags and Cues behind them), no
// SeekHead, attachments, a live stream, and the damage the EBML walk must
// survive: children past their parent, sizes near 2^64, unknown sizes,
// nesting without end, SeekHead entries that point anywhere.
bytes ebml_id(uint32_t id) {
  // EBML IDs carry their length in their leading bits, so they are written with no padding: EC
  // takes one byte, 4286 two and 1A45DFA3 four. A leading zero byte would make a different ID.
  bytes out;
  for (int i = id > 0xFFFFFF ? 3 : id > 0xFFFF ? 2 : id > 0xFF ? 1 : 0; i >= 0; i--) out.push_back(uint8_t(id >> (8 * i)));
  return out;
}
// Each byte of width adds seven bits, and the highest set bit marks the width. The value with all
// seven-bit groups full is reserved for an unknown size, hence the - 2: 126 fits one byte as FE,
// while 127 moves to two, 40 7F. With a width given by the caller, `n` must fit it, or its bits
// run into the marker.
bytes ebml_size(uint64_t n, int width = 0) {
  if (!width)
    for (width = 1; width < 8 && n > (uint64_t{1} << (7 * width)) - 2;) width++;
  bytes out;
  const uint64_t v = n | uint64_t{1} << (7 * width);
  for (int i = width - 1; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
  return out;
}
bytes ebml_el(uint32_t id, const bytes& body, int width = 0) { return cat({ebml_id(id), ebml_size(body.size(), width), body}); }
// An element with no content is written with bytes{}, because a bare {} would suit both overloads.
bytes ebml_el(uint32_t id, const std::vector<bytes>& kids, int width = 0) { return ebml_el(id, cat(kids), width); }
// The loop body runs at least once, so 0 is stored as one zero byte and not as an empty element.
// Larger values take as few bytes as they need: 1000000 takes three.
bytes ebml_uint(uint32_t id, uint64_t v) {
  bytes b;
  do {
    b.insert(b.begin(), uint8_t(v));
    v >>= 8;
  } while (v);
  return ebml_el(id, b);
}
bytes ebml_str(uint32_t id, const std::string& s) { return ebml_el(id, str(s)); }
// The CRC-32 covers the siblings that follow it and not the CRC element itself, so it is computed
// first and put in front. It uses the reflected polynomial, starts from all ones, is inverted at
// the end and stored little-endian. Changing a byte of the body without redoing it leaves a
// checksum that no longer matches.
bytes ebml_crc(uint32_t id, const std::vector<bytes>& kids) {
  const bytes body = cat(kids);
  uint32_t c = 0xFFFFFFFF;
  for (uint8_t x : body) {
    c ^= x;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ebml_el(id, cat({ebml_el(0xBF, le(~c, 4)), body}));
}
// Nested tags go inside the same element behind name and value, which is how a tag such as
// SORT_WITH refers to the one around it.
bytes mkv_simple(const std::string& name, const std::string& value, const std::vector<bytes>& nested = {}) {
  std::vector<bytes> kids = {ebml_str(0x45A3, name), ebml_str(0x4487, value)};
  kids.insert(kids.end(), nested.begin(), nested.end());
  return ebml_el(0x67C8, kids);
}
// `total` is the whole element with its ID and size bytes. For 40 the size takes one byte and the
// body 38; for 200 it takes two and the body 197. The width is passed on explicitly, because near
// the limits the shortest form would make the element a byte too short. `total` must be at least
// 2, or the subtraction wraps.
bytes mkv_void(size_t total) {
  const int w = total - 2 <= 126 ? 1 : total - 3 <= 16382 ? 2 : 3;
  return cat({{0xEC}, ebml_size(total - 1 - size_t(w), w), repeat(0, total - 1 - size_t(w))});
}
// A Segment holding a SeekHead (eight-byte positions) for `listed` of the
// elements, a Void of `room` bytes, then the elements.
bytes mkv_file(const std::vector<bytes>& elements, size_t room, bool seekhead, const std::string& doctype = "matroska") {
  // Reads an element's ID back from its first bytes: the position of the highest set bit gives the
  // length, from one byte to four. Elements must not be empty.
  auto id_of = [](const bytes& e) {
    const int n = (e[0] & 0x80) ? 1 : (e[0] & 0x40) ? 2 : (e[0] & 0x20) ? 3 : 4;
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | e[size_t(i)];
    return v;
  };
  // Clusters and Voids get no entry but still move `at` forward, since the elements after them lie
  // that much further on.
  auto head = [&](uint64_t first) {
    std::vector<bytes> seeks;
    uint64_t at = first;
    for (const bytes& e : elements) {
      const uint32_t id = id_of(e);
      if (id != 0x1F43B675 && id != 0xEC)
        seeks.push_back(ebml_el(0x4DBB, {ebml_el(0x53AB, ebml_id(id)), ebml_el(0x53AC, be(at, 8))}));
      at += e.size();
    }
    return ebml_el(0x114D9B74, seeks);
  };
  bytes body;
  // The SeekHead's length is needed before its positions are known. Positions are always eight
  // bytes here, so a first pass with 0 has the same length as the real one. With five listed
  // elements that is 4 + 1 + 5 * 21 = 110 bytes, and with a room of 40 the first element is at
  // 150.
  if (seekhead) body = head(head(0).size() + room);
  if (room) body = cat({body, mkv_void(room)});
  body = cat({body, cat(elements)});
  const bytes header = ebml_el(0x1A45DFA3, {ebml_uint(0x4286, 1), ebml_uint(0x42F7, 1), ebml_uint(0x42F2, 4),
                                            ebml_uint(0x42F3, 8), ebml_str(0x4282, doctype), ebml_uint(0x4287, 4),
                                            ebml_uint(0x4285, 2)});
  // The Segment's size takes a fixed eight bytes however small the content is. mkv_live depends on
  // that to cut it off.
  return cat({header, ebml_el(0x18538067, body, 8)});
}

seed_list mkv_seeds() {
  // The duration is a 64-bit float, 3000.0, in units of the timestamp scale. 1000000 ns make that
  // a millisecond, so the file lasts three seconds.
  const bytes info = ebml_crc(0x1549A966, {ebml_uint(0x2AD7B1, 1000000), ebml_el(0x4489, be(0x40A7700000000000ull, 8)),
                                           ebml_str(0x7BA9, "Segment title"), ebml_str(0x4D80, "seed")});
  // 77 is the track's UID, and the second Tag below names the same number as its target. The
  // sampling rate is again a 64-bit float, 48000.0.
  const bytes tracks = ebml_el(0x1654AE6B, {ebml_el(0xAE, {ebml_uint(0xD7, 1), ebml_uint(0x73C5, 77), ebml_uint(0x83, 2),
                                                         ebml_str(0x86, "A_OPUS"),
                                                         ebml_el(0xE1, {ebml_el(0xB5, be(0x40E7700000000000ull, 8)),
                                                                        ebml_uint(0x9F, 2)})})});
  // The three Tags differ in what they apply to: an empty target means the whole file, the second
  // points at the track with UID 77, and the third at level 50, the album. Its TITLE is therefore
  // the album's and not the track's.
  const bytes tags = ebml_crc(0x1254C367, {
      ebml_el(0x7373, {ebml_el(0x63C0, bytes{}), mkv_simple("ARTIST", "A"), mkv_simple("ALBUM", "Al"),
                       mkv_simple("PART_NUMBER", "3/12")}),
      ebml_el(0x7373, {ebml_el(0x63C0, {ebml_uint(0x63C5, 77)}), mkv_simple("DURATION", "00:00:01")}),
      ebml_el(0x7373, {ebml_el(0x63C0, {ebml_uint(0x68CA, 50)}),
                       mkv_simple("TITLE", "Album", {mkv_simple("SORT_WITH", "Album, The")})})});
  // Two attachments, an image and a font. A cover update has to pick by type and leave the other,
  // with its own UID, as it is.
  const bytes atts = ebml_el(0x1941A469, {
      ebml_el(0x61A7, {ebml_str(0x466E, "cover.png"), ebml_str(0x4660, "image/png"), ebml_el(0x465C, png_picture()),
                       ebml_uint(0x46AE, 5)}),
      ebml_el(0x61A7, {ebml_str(0x466E, "font.ttf"), ebml_str(0x4660, "font/ttf"), ebml_el(0x465C, repeat(7, 20)),
                       ebml_uint(0x46AE, 6)})});
  const bytes cluster = ebml_el(0x1F43B675, {ebml_uint(0xE7, 0), ebml_el(0xA3, cat({{0x81, 0, 0, 0x80}, repeat(0x33, 60)}))});
  const bytes big_cluster = ebml_el(0x1F43B675, {ebml_uint(0xE7, 0), ebml_el(0xA3, cat({{0x81, 0, 0, 0x80},
                                                                                   repeat(large_filler, 300 << 10)}))});
  const bytes cues = ebml_el(0x1C53BB6B, {ebml_el(0xBB, {ebml_uint(0xB3, 0)})});
  // Wraps the innermost tag forty times, which makes 41 levels, so that a recursive reader meets
  // its depth limit or its stack.
  bytes deep = mkv_simple("X", "deepest");
  for (int i = 0; i < 40; i++) deep = mkv_simple("X", "v", {deep});
  // A Cluster of unknown size followed by an ordinary one. FF is the one-byte unknown size, and
  // such an element ends where something begins that cannot be its child, here the next Cluster.
  const bytes unknown_cluster = cat({ebml_id(0x1F43B675), {0xFF}, cluster});
  // mkv_live takes a file with an empty Segment, drops its eight size bytes and puts FF there, so
  // the Segment has no known end. mkv_size_near_2_64 uses an eight-byte size whose value is 2^56 -
  // 3, large enough to overflow a careless sum of offset and size. mkv_child_past_parent claims
  // 900 bytes where its parent has none left, and mkv_tags_among_clusters has Tags between two
  // Clusters.
  seed_list all = {
      {"mkv_ffmpeg", mkv_file({info, tracks, atts, tags, cluster, cues}, 40, true)},
      {"mkv_mkvmerge_tail", mkv_file({info, tracks, mkv_void(100), cluster, cluster, cues, tags}, 200, true)},
      {"mkv_no_seekhead", mkv_file({info, tracks, cluster, tags, cluster}, 0, false)},
      {"mkv_tags_among_clusters", mkv_file({info, tracks, cluster, tags, cluster}, 16, true)},
      {"mkv_big_cluster", mkv_file({info, tracks, tags, big_cluster, cues}, 40, true)},
      {"webm", mkv_file({info, tracks, tags, cluster}, 40, true, "webm")},
      {"mkv_live", cat({head(mkv_file({}, 0, false, "webm"), mkv_file({}, 0, false, "webm").size() - 8),
                        {0xFF}, info, tags, unknown_cluster})},
      {"mkv_deep", mkv_file({info, ebml_el(0x1254C367, {ebml_el(0x7373, {ebml_el(0x63C0, bytes{}), deep})}), cluster},
                            40, true)},
      {"mkv_size_near_2_64", mkv_file({info, ebml_el(0x1254C367, {ebml_el(0x7373, {ebml_id(0x67C8),
                                       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}})}), cluster}, 40, true)},
      {"mkv_child_past_parent", mkv_file({info, ebml_el(0x1254C367, cat({ebml_el(0x7373, {ebml_el(0x63C0, bytes{}),
                                          mkv_simple("A", "b")}), ebml_id(0x7373), ebml_size(900, 2)})), cluster}, 40, true)},
      {"mkv_unknown_inside", mkv_file({info, ebml_el(0x1254C367, cat({ebml_id(0x7373), {0xFF},
                                       mkv_simple("A", "b")})), cluster}, 40, true)},
  };
  // A SeekHead entry for the Tags that points into the Cluster.
  const bytes seek_to = ebml_el(0x4DBB, {ebml_el(0x53AB, ebml_id(0x1254C367)), ebml_el(0x53AC, be(300, 8))});
  // The SeekHead is passed in as an ordinary element with `seekhead` off, so no correct one is
  // generated beside it.
  const bytes wrong = mkv_file({ebml_el(0x114D9B74, {seek_to}), info, tags, big_cluster}, 0, false);
  all.push_back({"mkv_seek_wrong", wrong});
  // The last 30 bytes are the ten of the Cues and 20 of the Cluster's frame data. The Segment's
  // size was written before and still counts them.
  bytes cut = mkv_file({info, tracks, tags, cluster, cues}, 40, true);
  cut.erase(cut.end() - 30, cut.end());
  all.push_back({"mkv_cut", cut});
  for (auto& seed : all) seed.second = fuzz::compress(seed.second);
  return all;
}

// Whole files of every kind, for the entry points over a path.
seed_list path_seeds() {
  // Names turn into file names, and lossless_seeds adds more entries to this list, so the prefix
  // keeps these apart from the ones that come later.
  seed_list all;
  for (const seed_list& part : {mp3_seeds(), flac_seeds(), mp4_seeds()})
    for (const auto& [name, data] : part) all.push_back({"file_" + name, fuzz::compress(data)});
  // These are compressed already. A second pass would escape the markers, and one expansion would
  // then give back markers instead of a file.
  for (const auto& seed : large_files()) all.push_back(seed);
  all.push_back({"file_text", str("plain text, no container")});
  all.push_back({"file_empty", {}});
  return all;
}


// ---- the lossless family -------------------------------------------------

bytes id3v22_frame(const std::string& id, const bytes& content) {
  // ID3v2.2 frames have a six-byte header: three letters and a three-byte plain size, with no
  // flags.
  return cat({str(id), be(content.size(), 3), content});
}

// Takes three bytes at a time as one 24-bit number and writes four letters of six bits. Absent
// bytes count as zero and their letters become "=": the single byte 4D gives "TQ==". An empty
// input gives an empty string.
std::string base64(const bytes& b) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (i + 1 < b.size()) v |= uint32_t(b[i + 1]) << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    out += abc[v >> 18 & 63];
    out += abc[v >> 12 & 63];
    out += i + 1 < b.size() ? abc[v >> 6 & 63] : '=';
    out += i + 2 < b.size() ? abc[v & 63] : '=';
  }
  return out;
}

// An ID3v1.1 tag: fields padded with zeros, track in byte 126.
bytes id3v1(const std::string& title, const std::string& artist, uint8_t track, uint8_t genre) {
  // Cuts or pads to exactly `n`, which keeps the tag at 128 bytes whatever the texts. The comment
  // gets 28 bytes instead of 30, and the zero behind it at offset 125 is what tells a reader that
  // byte 126 is a track number.
  auto field = [](const std::string& s, size_t n) {
    bytes f = str(s.substr(0, n));
    f.resize(n, 0);
    return f;
  };
  return cat({str("TAG"), field(title, 30), field(artist, 30), field("V1 Album", 30),
              str("1998"), field("v1 comment", 28), {0, track, genre}});
}

bytes apev2_footer() {
  // An empty APEv2 tag: its footer alone, 32 bytes.
  return cat({str("APETAGEX"), le(2000, 4), le(32, 4), le(0, 4), le(0, 4), repeat(0, 8)});
}

// Every frame kind the document distinguishes, in ID3v2.4.
bytes rich_v24_frames() {
  // Zero bytes are spliced in as separate {0} pieces. TPE1 uses one to hold two artists, the kind
  // of value that a single-text field cannot carry whole. The two pictures differ in type, MIME
  // type and text encoding, so an update of one can be told from the other.
  const int v = 4;
  return cat({id3_text(v, "TIT2", "Rich"),
              id3_frame(v, "TPE1", cat({{3}, str("One"), {0}, str("Two")})),
              id3_text(v, "TPE2", "Band"), id3_text(v, "TPOS", "1/2"),
              id3_text(v, "TCON", "(13)"), id3_text(v, "TCOM", "Writer"),
              id3_text(v, "TBPM", "120"), id3_text(v, "TCMP", "1"),
              id3_frame(v, "TXXX", cat({{3}, str("MY FIELD"), {0}, str("x")})),
              id3_frame(v, "TXXX", cat({{3}, str("REPLAYGAIN_TRACK_GAIN"), {0}, str("-6 dB")})),
              id3_frame(v, "COMM", cat({{3}, str("eng"), str("desc"), {0}, str("a comment")})),
              id3_frame(v, "USLT", cat({{3}, str("eng"), {0}, str("some lyrics")})),
              id3_frame(v, "WXXX", cat({{3}, str("site"), {0}, str("http://x")})),
              id3_frame(v, "PRIV", cat({str("example.org"), {0}, repeat(7, 40)})),
              id3_frame(v, "UFID", cat({str("http://musicbrainz.org"), {0}, str("abc-123")})),
              id3_frame(v, "POPM", cat({str("me@x"), {0}, {196, 0, 0, 0, 9}})),
              id3_apic(v, "image/jpeg", jpeg_picture()),
              id3_frame(v, "APIC", cat({{0}, str("image/png"), {0, 4}, str("back"), {0},
                                        png_picture()}))});
}

// One Ogg page of stream 0x0a0b0c0d holding whole `packets`, its CRC made.
bytes ogg_page(uint8_t flags, uint64_t granule, uint32_t seq, const std::vector<bytes>& packets) {
  // Every packet ends in a lacing value below 255: 600 bytes give 255, 255, 90, and exactly 255
  // give 255, 0. Without that closing value the packet would run on into the next page. The number
  // of lacing values is stored in one byte, so the packets of a page may need at most 255.
  bytes lacing, body;
  for (const bytes& p : packets) {
    size_t n = p.size();
    for (; n >= 255; n -= 255) lacing.push_back(255);
    lacing.push_back(uint8_t(n));
    body = cat({body, p});
  }
  bytes page = cat({str("OggS"), {0, flags}, le(granule, 8), le(0x0a0b0c0d, 4), le(seq, 4),
                    le(0, 4), {uint8_t(lacing.size())}, lacing, body});
  // The checksum is computed with its own field set to zero and written in afterwards, at offset
  // 22 behind the signature, flags, granule, serial and sequence number. It goes from the highest
  // bit down, starts at 0 and is not inverted, unlike the one in ebml_crc.
  uint32_t crc = 0;
  for (uint8_t b : page) {
    crc ^= uint32_t(b) << 24;
    for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  for (int i = 0; i < 4; i++) page[22 + i] = uint8_t(crc >> (8 * i));
  return page;
}

// Vorbis (identification, comment with a picture, a stand-in setup packet)
// or Opus (head, tags), then three audio pages.
bytes ogg_stream(bool opus, const bytes& comments) {
  // Flag 2 marks the stream's first page and 4 its last. The first packet has a page to itself, as
  // both mappings demand. Vorbis ends its header packets with a framing bit, the 1 after the
  // comments; Opus has none, so bytes behind its comments are padding.
  bytes head = opus ? cat({str("OpusHead"), {1, 2}, le(312, 2), le(48000, 4), le(0, 2), {0}})
                    : cat({{1}, str("vorbis"), le(0, 4), {2}, le(44100, 4), le(0, 4),
                           le(128000, 4), le(0, 4), {0xb8, 1}});
  bytes tags = opus ? cat({str("OpusTags"), comments}) : cat({{3}, str("vorbis"), comments, {1}});
  bytes out = ogg_page(2, 0, 0, {head});
  std::vector<bytes> second = {tags};
  // The setup packet shares a page with the comments, so an update of the comments has to carry it
  // along unchanged.
  if (!opus) second.push_back(cat({{5}, str("vorbis"), repeat(0x42, 40)}));
  out = cat({out, ogg_page(0, 0, 1, second)});
  for (uint32_t i = 0; i < 3; i++)
    out = cat({out, ogg_page(i == 2 ? 4 : 0, 960 * (i + 1), 2 + i, {repeat(uint8_t(0x30 + i), 90)})});
  return out;
}

// DSF files: the DSD chunk's size and pointer, the fmt and data chunks, an
// ID3v2 tag at the end, and the damage an update must refuse.
bytes dsf_file(const bytes& tag, uint64_t samples = 4096 * 8, const bytes& after_data = {}) {
  // One block is 4096 bytes a channel, and at one bit a sample that is 32768 samples. The data is
  // rounded up to whole blocks for two channels: 32768 samples give 8192 bytes, 32769 give 16384.
  const uint64_t per_block = 4096 * 8;
  const bytes data = repeat(0x69, size_t((samples + per_block - 1) / per_block * 4096 * 2));
  const bytes body = cat({str("fmt "), le(52, 8), le(1, 4), le(0, 4), le(2, 4), le(2, 4), le(2822400, 4),
                          le(1, 4), le(samples, 8), le(4096, 4), le(0, 4), str("data"), le(12 + data.size(), 8),
                          data, after_data});
  // The DSD chunk is 28 bytes and holds the file's length and the offset of the tag, 0 when there
  // is none. `after_data` lies between the data chunk and the tag and counts in both numbers. The
  // data chunk's own size includes its 12 header bytes.
  return cat({str("DSD "), le(28, 8), le(28 + body.size() + tag.size(), 8),
              le(tag.empty() ? 0 : 28 + body.size(), 8), body, tag});
}

seed_list dsf_seeds() {
  const bytes tag = id3_tag(4, {id3_text(4, "TIT2", "Dsf title"), id3_text(4, "COMM", "xeng\0c"),
                                id3_apic(4, "image/png", png_picture())});
  // Offset 12 is the low byte of the file's stated length, so the XOR moves it by four from the
  // real one.
  bytes lying = dsf_file(tag);
  lying[12] ^= 4;
  // The tag's offset is stored at byte 20. For this file it is 8284, which fits two bytes, so
  // setting these two makes it 90. That is inside the data chunk, which begins at 28 + 52 = 80,
  // and an update that trusted it would cut there.
  bytes pointer_in_audio = dsf_file(tag);
  pointer_in_audio[21] = 0;
  pointer_in_audio[20] = 90;
  seed_list all = {
      {"dsf_tagged", dsf_file(tag)},
      {"dsf_untagged", dsf_file({})},
      {"dsf_v23", dsf_file(id3_tag(3, {id3_text(3, "TIT2", "Three", 0)}))},
      {"dsf_large", dsf_file(id3_tag(4, {id3_apic(4, "image/jpeg", large_picture())}), 4096 * 8 * 40)},
      {"dsf_size_lies", lying},
      {"dsf_pointer_in_audio", pointer_in_audio},
      {"dsf_stray_bytes", dsf_file(tag, 4096 * 8, repeat(1, 9))},
      {"dsf_truncated", head(dsf_file(tag), 200)},
  };
  for (auto& seed : all) seed.second = fuzz::compress(seed.second);
  return all;
}

// DSDIFF files: FRM8 and its 64-bit sizes, PROP, DSD or DST sound data,
// DIIN's texts, an ID3 chunk before or after the audio, odd sizes.
bytes dff_chunk(const std::string& id, const bytes& body) {
  // Sizes are 64-bit and big-endian. As in riff_chunk they leave out the header, 12 bytes here,
  // and the pad byte after an odd body.
  bytes out = cat({str(id), be(body.size(), 8), body});
  if (body.size() & 1) out.push_back(0);
  return out;
}

bytes dff_file(const std::vector<bytes>& chunks) {
  const bytes body = cat({str("DSD "), cat(chunks)});
  return cat({str("FRM8"), be(body.size(), 8), body});
}

seed_list dsdiff_seeds() {
  const bytes fver = dff_chunk("FVER", be(0x01050000, 4));
  // `type` names the compression, "DSD " or "DST ", and has to agree with the sound chunk used
  // beside it. Its readable name is a counted string, 1 + 4 bytes, and the zero after it makes the
  // length even.
  auto prop = [](const std::string& type) {
    return dff_chunk("PROP", cat({str("SND "), dff_chunk("FS  ", be(2822400, 4)),
                                  dff_chunk("CHNL", cat({be(2, 2), str("SLFTSRGT")})),
                                  dff_chunk("CMPR", cat({str(type), {4}, str("none"), {0}}))}));
  };
  const bytes dsd = dff_chunk("DSD ", repeat(0x55, 1001));
  const bytes dst = dff_chunk("DST ", cat({dff_chunk("FRTE", cat({be(3, 4), be(75, 2)})),
                                           dff_chunk("DSTF", repeat(1, 5)), dff_chunk("DSTF", repeat(2, 5))}));
  // The texts in DIIN have a 32-bit count in front and no terminator. "Title" makes a body of nine
  // bytes, so its chunk gets a pad byte inside DIIN.
  const bytes diin = dff_chunk("DIIN", cat({dff_chunk("EMID", str("id")),
                                            dff_chunk("DIAR", cat({be(6, 4), str("Artist")})),
                                            dff_chunk("DITI", cat({be(5, 4), str("Title")}))}));
  const bytes tag = dff_chunk("ID3 ", id3_tag(4, {id3_text(4, "TIT2", "Id3 title"),
                                                  id3_apic(4, "image/png", png_picture())}));
  // Offset 11 is the last and so the lowest byte of the big-endian 64-bit size, and the XOR shifts
  // the claim by two bytes.
  bytes lying = dff_file({fver, prop("DSD "), dsd, diin, tag});
  lying[11] ^= 2;
  seed_list all = {
      {"dff_diin_id3", dff_file({fver, prop("DSD "), dsd, diin, tag})},
      {"dff_id3_before_audio", dff_file({fver, prop("DSD "), tag, dsd})},
      {"dff_dst", dff_file({fver, prop("DST "), dst, diin})},
      {"dff_plain", dff_file({fver, prop("DSD "), dsd})},
      {"dff_large", dff_file({fver, prop("DSD "), dff_chunk("DSD ", repeat(large_filler, 300 << 10)), tag})},
      {"dff_size_lies", lying},
      {"dff_truncated", head(dff_file({fver, prop("DSD "), dsd, diin, tag}), 300)},
  };
  for (auto& seed : all) seed.second = fuzz::compress(seed.second);
  return all;
}

// Raw AAC: ADTS frames (with and without a CRC) behind an ID3v2 tag and
// before ID3v1 and APEv2 tags, an ADIF header, broken streams.
bytes adts_frames(int frames, bool crc = false) {
  // Lengths go round 127, 128, 129 (two more with a CRC), so a reader cannot get by with one fixed
  // step. The 13-bit length counts the header and is spread over three bytes: two bits, eight
  // bits, three bits. 127 gives 0 in the fourth byte, 0F in the fifth and FF in the sixth.
  bytes out;
  for (int i = 0; i < frames; i++) {
    const uint32_t length = 120 + uint32_t(i % 3) + (crc ? 9 : 7);
    out = cat({out, bytes{0xff, uint8_t(crc ? 0xf0 : 0xf1), 0x50, uint8_t(0x80 | (length >> 11)),
                          uint8_t(length >> 3), uint8_t((length & 7) << 5 | 0x1f), 0xfc},
               crc ? bytes{1, 2} : bytes{}, repeat(0x21, length - (crc ? 9 : 7))});
  }
  return out;
}

seed_list aac_seeds() {
  const bytes tag = id3_tag(3, {id3_text(3, "TIT2", "Aac title", 0)});
  // The first frame is 127 bytes, so offset 130 is the fourth header byte of the second. Its
  // length bits were zero already, so the frame keeps its length while its channel bits change
  // from those of its neighbours.
  bytes broken = adts_frames(10);
  broken[130] = 0;
  seed_list all = {
      {"adts_plain", adts_frames(12)},
      {"adts_tagged_v1_ape", cat({tag, adts_frames(12, true), apev2_footer(), id3v1("V1", "V1 artist", 1, 2)})},
      {"adts_large", cat({tag, adts_frames(600)})},
      {"adts_broken", cat({tag, broken})},
      {"adts_one_frame", adts_frames(1)},
      {"adif", cat({tag, str("ADIF"), {0x00, 0x00, 0xfa, 0x00, 0x00, 0x00, 0x00, 0x11, 0x04}, repeat(0x30, 200)})},
  };
  for (auto& seed : all) seed.second = fuzz::compress(seed.second);
  return all;
}

// FLAC and Speex in Ogg: the mapping's first packet, one metadata block a
// packet (PICTURE among them), a PADDING block last; Speex's header and
// comment packet with an extra header.
seed_list ogg_more_seeds(const bytes& flac_pic_body) {
  // The four bytes 0ac442f0 pack the sample rate in 20 bits (0ac44 is 44100), the channels less
  // one in 3 and the bits per sample less one in 5: two channels of 16 bits. 0x15888 is 88200
  // samples, two seconds.
  const bytes info = cat({be(4096, 2), be(4096, 2), be(0, 3), be(0, 3), be(0x0ac442f0, 4), be(0x00015888, 4),
                          repeat(7, 16)});
  // The 3 is the number of header packets that follow: comments, picture and padding. It has to
  // change with them, and only the last block carries the last-block flag.
  const bytes flac_head = cat({{0x7f}, str("FLAC"), {1, 0}, be(3, 2), str("fLaC"), flac_block(0, info)});
  bytes flac = ogg_page(2, 0, 0, {flac_head});
  flac = cat({flac, ogg_page(0, 0, 1, {flac_block(4, vorbis_comment({"TITLE=Flac in Ogg", "ARTIST=A"})),
                                       flac_block(6, flac_pic_body)}),
              ogg_page(0, 0, 2, {flac_block(1, repeat(0, 200), true)})});
  // The headers took the pages 0 to 2, so audio starts at sequence number 3.
  for (uint32_t i = 0; i < 3; i++)
    flac = cat({flac, ogg_page(i == 2 ? 4 : 0, 4096 * (i + 1), 3 + i, {cat({{0xff, 0xf8}, repeat(0x30, 60)})})});
  // The header adds up to the 80 bytes it states. The last nonzero field says that one extra
  // header packet follows the comments; without it that packet would be taken for audio. The 30
  // zeros behind the comments are bytes an update has to cope with.
  bytes speex_head = cat({str("Speex   1.2.1"), repeat(0, 15), le(1, 4), le(80, 4), le(16000, 4), le(1, 4),
                          le(4, 4), le(1, 4), le(24000, 4), le(320, 4), le(0, 4), le(1, 4), le(1, 4), le(0, 8)});
  bytes speex = ogg_page(2, 0, 0, {speex_head});
  speex = cat({speex, ogg_page(0, 0, 1, {cat({vorbis_comment({"title=Voice", "author=Me"}), repeat(0, 30)}),
                                         str("an extra header")})});
  for (uint32_t i = 0; i < 3; i++)
    speex = cat({speex, ogg_page(i == 2 ? 4 : 0, 320 * (i + 1), 2 + i, {repeat(uint8_t(0x40 + i), 70)})});
  return {{"ogg_flac", fuzz::compress(flac)}, {"ogg_speex", fuzz::compress(speex)}};
}

// `flac_pic_body`, built below, is used as a FLAC block, inside Base64 comments and in the Ogg
// FLAC seed, so one picture turns up in each of its possible wrappings.
seed_list lossless_seeds() {
  seed_list all = path_seeds();
  const bytes v24 = id3_tag(4, {rich_v24_frames()}, 256);
  // The old date is spread over three frames: TYER the year, TDAT day and month as DDMM, TIME
  // hours and minutes. A reader has to join 1999, 0105 and 1230 into one value.
  const bytes v23 = id3_tag(3, {id3_text(3, "TIT2", "Old", 0), id3_text(3, "TYER", "1999", 0),
                                id3_text(3, "TDAT", "0105", 0), id3_text(3, "TIME", "1230", 0),
                                id3_text(3, "TPE1", "A/B", 0),
                                id3_frame(3, "TXXX", cat({{0}, str("X"), {0}, str("y")})),
                                // compressed and encrypted frames stay opaque
                                id3_frame(3, "TALB", cat({be(5, 4), str("zzzz")}), 0x80),
                                id3_frame(3, "TCOM", cat({{1}, str("enc")}), 0x40),
                                id3_apic(3, "image/png", png_picture())});
  // The v2.2 picture frame has a fixed three-letter format, "JPG", in place of a terminated MIME
  // type, so the type byte follows at a fixed offset.
  bytes v22_body = cat({id3v22_frame("TT2", cat({{0}, str("Two two")})),
                        id3v22_frame("TP1", cat({{0}, str("Artist")})),
                        id3v22_frame("TCO", cat({{0}, str("(17)")})),
                        id3v22_frame("COM", cat({{0}, str("eng"), {0}, str("c")})),
                        id3v22_frame("PIC", cat({{0}, str("JPG"), {3}, str("d"), {0},
                                                 jpeg_picture()})),
                        repeat(0, 16)});
  bytes v22_tag = cat({str("ID3"), {2, 0, 0}, synchsafe(uint32_t(v22_body.size())), v22_body});
  // v2.4 frame sizes written as plain integers (a 200-byte frame).
  bytes plain_body = cat({str("TIT2"), be(201, 4), {0, 0, 3}, repeat('p', 200),
                          str("TPE1"), be(4, 4), {0, 0, 3}, str("abc")});
  // 201 is C9 in the last size byte, with the top bit set, which a synchsafe number cannot have.
  // That is why the frame is this long: below 128 both readings agree and the file would prove
  // nothing. The tag's own size is still synchsafe.
  bytes plain = cat({str("ID3"), {4, 0, 0}, synchsafe(uint32_t(plain_body.size())), plain_body});
  // Two ways of being invalid: bytes that cannot occur in UTF-8 together with a lead byte at the
  // very end, and a surrogate, ED A0 80 being D800.
  const bytes bad_utf8 = id3_tag(4, {id3_text(4, "TIT2", "bad \xff\xfe utf8 \xc3"),
                                     id3_text(4, "TALB", "\xed\xa0\x80 surrogate")});
  const bytes flac_pic_body = flac_picture("image/jpeg", jpeg_picture());
  // The comments hold a key in two spellings, one without "=", one with an empty name and one with
  // invalid text, which an update has to preserve or refuse but not lose. The JPEG occurs twice,
  // as a Base64 comment and as a block of its own. The 396 zero bytes are as long as a cue sheet
  // without tracks.
  const bytes rich_flac =
      cat({str("fLaC"), flac_block(0, streaminfo()),
           flac_block(3, cat({be(0, 8), be(0, 8), be(4096, 2)})),
           flac_block(2, cat({str("mlne"), repeat(1, 12)})),
           flac_block(5, repeat(0, 396)),
           flac_block(4, vorbis_comment({"TITLE=Rich", "artist=One", "ARTIST=Two",
                                         "REPLAYGAIN_TRACK_GAIN=-6 dB", "MY FIELD=x",
                                         "BAD=\xff\xc3", "noequals", "=empty key",
                                         "METADATA_BLOCK_PICTURE=" + base64(flac_pic_body)})),
           flac_block(6, flac_picture("image/png", png_picture())),
           flac_block(6, flac_pic_body), flac_block(1, repeat(0, 128), true), flac_audio()});
  // The literal for the date key is split because "d" and "a" are hex digits and would be read as
  // part of the \xa9 escape.
  const std::string nam = "\xa9nam", day = "\xa9" "day";
  bytes freeform = atom("----", {atom("mean", cat({be(0, 4), str("com.apple.iTunes")})),
                                 atom("name", cat({be(0, 4), str("MY FIELD")})),
                                 data_atom(1, str("x"))});
  // The number in front of each value is its type: 1 text, 21 an integer, 13 JPEG, 14 PNG, 0 none
  // given. `gnre` counts the ID3v1 genres from 1, so 18 is genre 17. Both covers are `data` atoms
  // in a single `covr`.
  bytes ilst = atom("ilst", {text_item(nam, "Rich"), text_item(day, "2024-05-01"),
                             atom("gnre", data_atom(0, be(18, 2))),
                             atom("tmpo", data_atom(21, be(120, 2))),
                             atom("cpil", data_atom(21, {1})), trkn_item(3, 12), freeform,
                             atom("covr", cat({data_atom(13, jpeg_picture()),
                                               data_atom(14, png_picture())}))});
  // `moov` comes before `mdat`, so an update that changes its length moves the audio.
  bytes rich_m4a = cat({atom("ftyp", cat({str("M4A "), be(0, 4)})),
                        atom("moov", {atom("mvhd", repeat(0, 100)),
                                      atom("udta", {atom("meta", cat({be(0, 4), ilst}))})}),
                        atom("mdat", repeat(0x21, 64))});
  // In the chapter frames the eight FF bytes are two unused byte offsets, so the times count, in
  // milliseconds. Chapters and contents hold whole frames of their own. POPM has a seven-byte
  // counter, longer than the usual four. `chpl` counts in 100 ns units: 15000000 is 1.5 seconds.
  // mp3_v1_only has track 0 and genre 255, which stand for no track and no genre.
  const seed_list extra = {
      {"mp3_v24_rich", cat({v24, mpeg_audio()})},
      {"mp3_v24_rich_v1_ape", cat({v24, mpeg_audio(), apev2_footer(),
                                   id3v1("V1 Title", "V1 Artist", 5, 13)})},
      {"mp3_v23_dates_opaque", cat({v23, mpeg_audio()})},
      {"mp3_v22", cat({v22_tag, mpeg_audio()})},
      {"mp3_v1_only", cat({mpeg_audio(), id3v1("Only V1", "Artist", 0, 255)})},
      {"mp3_v24_plain_sizes", cat({plain, mpeg_audio()})},
      {"mp3_bad_utf8", cat({bad_utf8, mpeg_audio()})},
      // Padding damaged: one non-zero byte with zeros on both sides, all
      // inside the tag's size, which an update must refuse to rewrite.
      {"mp3_data_in_padding",
       cat({id3_tag(4, {id3_text(4, "TIT2", "x"), repeat(0, 8), {0x5a}}, 16), mpeg_audio()})},
      {"flac_rich", rich_flac},
      {"flac_behind_id3", cat({id3_tag(3, {id3_text(3, "TIT2", "ID3 title", 0)}), sample_flac()})},
      {"flac_no_comments", cat({str("fLaC"), flac_block(0, streaminfo()),
                                flac_block(1, repeat(0, 16), true), flac_audio()})},
      {"m4a_rich", rich_m4a},
      {"ogg_vorbis", ogg_stream(false, vorbis_comment({"TITLE=Ogg", "ARTIST=One", "MY FIELD=x",
                                                       "METADATA_BLOCK_PICTURE=" + base64(flac_pic_body),
                                                       "COVERART=" + base64(png_picture())}))},
      {"ogg_opus", ogg_stream(true, cat({vorbis_comment({"TITLE=Opus", "TRACKNUMBER=3/12"}),
                                         repeat(0, 20)}))},
      // Chapters, a table of contents, synced lyrics and counters.
      {"mp3_chapters", cat({id3_tag(4, {id3_frame(4, "CTOC", cat({str("toc"), {0, 3, 2}, str("c1"), {0}, str("c2"), {0},
                                                                  id3_text(4, "TIT2", "Contents")})),
                                        id3_frame(4, "CHAP", cat({str("c1"), {0}, be(0, 4), be(1000, 4), repeat(0xff, 8),
                                                                  id3_text(4, "TIT2", "One"),
                                                                  id3_apic(4, "image/png", png_picture())})),
                                        id3_frame(4, "CHAP", cat({str("c2"), {0}, be(1000, 4), be(2000, 4),
                                                                  repeat(0xff, 8), id3_text(4, "TIT3", "Sub")})),
                                        id3_frame(4, "SYLT", cat({{3}, str("eng"), {2, 1}, str("d"), {0}, str("la"),
                                                                  {0}, be(0, 4), str("le"), {0}, be(500, 4)})),
                                        id3_frame(4, "PCNT", {0, 0, 0, 0, 9}),
                                        id3_frame(4, "POPM", cat({str("a@b"), {0, 128}, repeat(0, 6), {1}}))},
                                    64),
                            mpeg_audio()})},
      {"mp3_v23_chapters_sylt_utf16",
       cat({id3_tag(3, {id3_frame(3, "CHAP", cat({str("x"), {0}, be(5, 4), be(9, 4), repeat(0xff, 8),
                                                  id3_text(3, "TIT2", "T", 0)})),
                        id3_frame(3, "SYLT", cat({{1}, str("eng"), {1, 1}, {0xff, 0xfe, 'd', 0, 0, 0},
                                                  {0xff, 0xfe, 'a', 0, 0, 0}, be(7, 4)}))}),
            mpeg_audio()})},
      {"flac_chapters", cat({str("fLaC"), flac_block(0, streaminfo()),
                             flac_block(4, vorbis_comment({"CHAPTER000=00:00:00.000", "CHAPTER000NAME=One",
                                                           "CHAPTER001=00:00:01.500-->00:00:02.000",
                                                           "CHAPTER001URL=http://x/", "CHAPTER002=bad"}),
                                        true),
                             flac_audio()})},
      {"m4a_chpl", cat({atom("ftyp", cat({str("M4A "), be(0, 4)})),
                        atom("moov", {atom("mvhd", repeat(0, 100)),
                                      atom("udta", {atom("chpl", cat({{1, 0, 0, 0}, be(0, 4), {2}, be(0, 8), {3},
                                                                       str("One"), be(15000000, 8), {3}, str("Two")})),
                                                    atom("meta", cat({be(0, 4), ilst}))})}),
                        atom("mdat", repeat(0x21, 64))})},
  };
  // Compressed here, because the entries in `extra` are raw files, unlike the lists appended after
  // this loop.
  for (const auto& [name, data] : extra) all.push_back({name, fuzz::compress(data)});
  for (const auto& seed : riff_seeds()) all.push_back(seed);  // compressed already
  for (const auto& seed : dsf_seeds()) all.push_back(seed);
  for (const auto& seed : dsdiff_seeds()) all.push_back(seed);
  for (const auto& seed : aac_seeds()) all.push_back(seed);
  for (const auto& seed : asf_seeds()) all.push_back(seed);
  for (const auto& seed : ogg_more_seeds(flac_pic_body)) all.push_back(seed);
  for (const auto& seed : mkv_seeds()) all.push_back(seed);
  // Without the byte that picks their name.
  for (const auto& [name, data] : apev2_seeds()) all.push_back({"apev2_" + name, bytes(data.begin() + 1, data.end())});
  return all;
}

// The lossless family's files, each behind the four bytes that tell the
// source how to serve it, taken in turn: truly, a few bytes a read, a
// failing read, a size too large, too small, none.
seed_list source_seeds() {
  // Four bytes per mode, and the fuzzed input begins with them, so every row must keep that
  // length.
  const bytes modes[] = {{0, 0, 0, 0}, {7, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 3},
                         {0, 0, 2, 1}, {0, 0, 3, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  seed_list out;
  size_t i = 0;
  for (const auto& [name, data] : lossless_seeds()) {
    // Each file is paired with one mode: the first eight seeds take the rows in order and the
    // ninth starts again at the top. The pairing follows the order of lossless_seeds, so a seed
    // added in its middle shifts the mode of those behind it.
    const bytes& mode = modes[i++ % std::size(modes)];
    out.push_back({name, cat({mode, data})});
  }
  return out;
}

}  // namespace

// Exits with 2 for wrong usage and 1 when a file could not be written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  // The chain stops at the first failure, so later corpora are neither built nor written. The
  // second argument is the subdirectory, and the seeds in it must suit the way that target reads
  // its input.
  bool ok = write_seeds(dir, "mp3_read", mp3_seeds()) &&
            write_seeds(dir, "flac_read", flac_seeds()) &&
            write_seeds(dir, "mp4_read", mp4_seeds()) &&
            write_seeds(dir, "detect_fmt", detect_seeds()) &&
            write_seeds(dir, "decode_id3_text", decode_seeds()) &&
            write_seeds(dir, "utf16_to_utf8", utf16_seeds()) &&
            write_seeds(dir, "utf8_to_latin1", latin1_seeds()) &&
            write_seeds(dir, "tags_from_json", json_seeds()) &&
            write_seeds(dir, "roundtrip", roundtrip_seeds()) &&
            write_seeds(dir, "path_ops", path_seeds()) &&
            write_seeds(dir, "lossless", lossless_seeds()) &&
            write_seeds(dir, "riff_update", riff_seeds()) &&
            write_seeds(dir, "dsf_update", dsf_seeds()) &&
            write_seeds(dir, "dsdiff_update", dsdiff_seeds()) &&
            write_seeds(dir, "aac_update", aac_seeds()) &&
            write_seeds(dir, "asf_update", asf_seeds()) &&
            write_seeds(dir, "mkv_update", mkv_seeds()) &&
            write_seeds(dir, "source", source_seeds()) &&
            write_seeds(dir, "apev2_update", apev2_seeds());
  return ok ? 0 : 1;
}
