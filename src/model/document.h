// The document of the lossless family (id3_read_all, id3_update,
// id3_extract_picture): what a file's tags are read into, the changes an
// update applies, what an update writes (head_plan), the report of what it
// did, and the padding rules every planner shares. Plain data and its JSON:
// no I/O, no format. Never installed.
//
// Data flows one way. The entry points open a file_source; a format's
// fetch planner makes real the bytes its parser will look at; the parser
// walks the (sparse) image into a document; for an update, the format's
// planner builds the new head (and trailer) from the image and the
// changes; the I/O layer writes it. Format code never writes a file.
//
// Internal containers are std ones: every entry point catches
// std::bad_alloc at its edge and reports "oom", so running out of memory is
// a failed call, never a missing value.
#ifndef MIRELUNE_MODEL_DOCUMENT_H
#define MIRELUNE_MODEL_DOCUMENT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/write_parts.h"

struct yyjson_mut_doc;
struct yyjson_mut_val;

namespace mirelune::lossless {

// ---- the document ----------------------------------------------------------

// One member of the document's "tag" object: a text, a number or a flag,
// in the order the format gives them.
struct tag_member {
  enum class kind { text, number, flag };
  std::string name;
  kind k = kind::text;
  std::string text;
  uint64_t number = 0;
  bool flag = false;
};

// One key of "tags" or "native" with its values in file order. A native
// field that is not text (PRIV, GEOB, an MP4 integer atom ...) is `binary`
// with its size in bytes and no values, rendered {"binary":N} (with
// "type":T for an MP4 data type).
struct field {
  std::string key;
  std::vector<std::string> values;
  bool binary = false;
  uint64_t binary_bytes = 0;
  int data_type = -1;  // an MP4 item's type indicator, shown beside "binary"; -1 none
};

// One picture, in file order. `width`/`height` are 0 when unknown.
struct picture_info {
  int type = 3;
  std::string mime;
  std::string description;
  uint64_t bytes = 0;
  uint32_t width = 0, height = 0;
  std::string data;  // the picture's bytes, only for the one asked for
  std::string name;  // a Matroska attachment's file name, rendered when not empty
};

// The audio stream's properties, as the file's headers state them. Every
// member may be unknown: -1 for a number, "" for a text, rendered null.
struct audio_info {
  std::string codec;           // "mp3", "mp2", "mp1", "flac", "aac", "alac" ...
  int64_t duration_ms = -1;    // of the samples a player plays, rounded
  int64_t sample_rate = -1;    // Hz, as decoded (HE-AAC: with its SBR rate)
  int channels = -1;
  int bits_per_sample = -1;    // lossless codecs only
  int64_t bitrate_kbps = -1;   // average, rounded
  std::string bitrate_mode;    // MP3: "cbr", "vbr", "abr" or "unknown"
  int64_t samples = -1;        // per channel, only where the file states it
  std::string encoder;         // MP3: from the LAME header ("LAME3.100")
  std::string profile;         // "MPEG-1 Layer III", "LC", "HE-AAC" ...
  std::string channel_mode;    // MP3: "stereo", "joint_stereo", "dual_channel", "mono"
  std::string md5;             // FLAC: the decoded audio's MD5 in hex, "" when unset
};

// One chapter, as every format's chapter store shows it. Times are in
// milliseconds from the start of the audio; `end_ms` -1 where the format
// stores none (Vorbis comments: the next chapter's start, or unknown for
// the last). `id` is the format's own (an ID3 element id, a Matroska
// ChapterUID) or, where it has none, one the reader names by place ("ch0",
// "ch1" ...; Vorbis comments: the number "000" of CHAPTER000).
struct chapter {
  std::string id;
  int64_t start_ms = 0;
  int64_t end_ms = -1;
  std::string title;     // "" none
  std::string url;       // "" none
  std::string subtitle;  // ID3's TIT3 inside the chapter; "" none
  std::vector<picture_info> pictures;
};

// One entry of a table of contents (ID3 CTOC, a Matroska edition or a
// chapter with chapters inside): the ids it lists, chapters or other
// entries, in order.
struct toc_entry {
  std::string id;
  bool top_level = false;
  bool ordered = false;
  std::vector<std::string> children;
  std::string title;  // "" none
};

// One synchronised text (ID3 SYLT): each line's time is in milliseconds
// when `timestamp_format` is 2, in MPEG frames when it is 1, as stored.
struct synced_text {
  std::string lang = "eng";
  std::string description;
  int content_type = 1;      // 0 other, 1 lyrics, 2 transcription, ... 8 image URLs
  int timestamp_format = 2;  // 1 MPEG frames, 2 milliseconds
  struct line {
    uint64_t time = 0;
    std::string text;
  };
  std::vector<line> lines;
};

struct document {
  std::string format;  // "mp3", "flac", "mp4"
  std::vector<tag_member> tag;
  std::vector<field> tags;    // common keys, in order of first appearance
  std::vector<field> native;  // everything the vocabulary does not cover
  std::vector<picture_info> pictures;
  // Rendered only for a file that has them: "chapters" (and "toc" when
  // the file has a table of contents) after "pictures", then
  // "synced_lyrics", so that the document of a file without any is as it
  // always was.
  bool has_chapters = false;
  std::vector<chapter> chapters;  // in time order
  std::vector<toc_entry> toc;
  std::vector<synced_text> synced_lyrics;
  audio_info audio;  // rendered last as "audio" when has_audio
  bool has_audio = false;
};

// Gives `to` what `from` (the document of a tag read on its own, as the
// ID3 chunk of a WAV or AIFF file, or DSF's ID3v2 tag) holds beyond its
// tag member: the tags, native fields, pictures, chapters and synced
// lyrics.
void take_contents(document&& from, document* to);

// Whether the table of contents of the changes says no more than the
// chapter list does: none, or one top-level entry listing every chapter in
// time order. A format without tables of contents takes such a one.
bool flat_toc(const struct change_set& ch);

// Orders chapters by start time, those that start together as given.
void sort_chapters(std::vector<chapter>* list);

// Whether two chapter lists read alike: ids, times, texts and the
// pictures' type, MIME type, description and size.
bool same_chapters(const std::vector<chapter>& a, const std::vector<chapter>& b);
bool same_toc(const std::vector<toc_entry>& a, const std::vector<toc_entry>& b);
bool same_synced(const std::vector<synced_text>& a, const std::vector<synced_text>& b);

// Finds the fields of a list by key in constant time, so that gathering or
// comparing a million fields stays linear. Keys of the list are unique;
// where they are not, the first one is found. The list must not change
// while the finder is in use.
class field_finder {
 public:
  explicit field_finder(const std::vector<field>& list);
  const field* find(std::string_view key) const;

 protected:
  // Open addressing over one flat table: each slot holds a position in the
  // list plus one (0: empty) and the low bits of its key's hash, so that a
  // probe touches the list only on a likely match. At most half full.
  struct slot {
    uint32_t hash = 0;
    uint32_t pos = 0;
  };
  size_t lookup(std::string_view key, uint32_t hash) const;  // the key's slot, or an empty one
  void add(size_t at, uint32_t hash, size_t pos);             // `at`: the empty slot found
  const std::vector<field>* list_;
  std::vector<slot> slots_;
  size_t used_ = 0;
};

// A finder that also adds: a key met for the first time appends its field,
// and the list keeps the order of first appearance. While an index is in
// use the list changes only through it (a field to drop is emptied, not
// erased).
class field_index : public field_finder {
 public:
  explicit field_index(std::vector<field>* list) : field_finder(*list), fields_(list) {}
  field_index(const field_index&) = delete;
  field_index& operator=(const field_index&) = delete;
  // The field of `key`, appended when the list has none.
  field& at(std::string_view key);
  field* find(std::string_view key) { return const_cast<field*>(field_finder::find(key)); }
  const field* find(std::string_view key) const { return field_finder::find(key); }

 private:
  std::vector<field>* fields_;
};

// Appends members to a document's "tag" object, in the order called.
struct tag_writer {
  document* doc;
  void text(const char* name, std::string value) const;
  void number(const char* name, uint64_t value) const;
  void flag(const char* name, bool value = true) const;
};

// Renders the document as one compact JSON object (members format, tag,
// tags, native, pictures, in that order). Texts are valid UTF-8 by
// construction. NULL with "oom" when memory runs out.
char* render_document(const document& doc);

// ---- changes -----------------------------------------------------------------

// A key set to new values, or removed.
struct field_change {
  std::string key;
  bool remove = false;
  std::vector<std::string> values;
};

// One entry of a new picture list: a kept picture of the file, by index,
// or new bytes (from "file" or "data", loaded by the entry point).
struct picture_change {
  bool keep = false;
  size_t index = 0;
  std::string file;  // path given as "file"; the entry point loads it into data
  std::string data;
  std::string mime;  // sniffed from data when not given
  std::string description;
  int type = 3;
};

// What an MP3's ID3v1 tag becomes: kept (and following the new values),
// removed, or added where the file has none.
enum class id3v1_mode { keep, remove, add };

struct update_options {
  bool keep_mtime = false;
  int id3_version = 0;  // 0: keep the file's; 3 or 4: convert
  bool strip_id3 = false;
  int lock_timeout_ms = -1;  // the longest wait for another writer; -1: the default
  bool dry_run = false;  // everything but the write
  bool strip = false;    // every tag the file carries goes; the changes then apply
  id3v1_mode id3v1 = id3v1_mode::keep;
  int64_t padding = -1;  // bytes of room the new tag leaves; -1: the padding policy
  // What the write survives (base/write_parts.h).
  mirelune::durability durability = mirelune::durability::full;
  // Legacy code pages: the iconv names texts stored as Latin-1 are read
  // in ("" : Latin-1), ID3v1 apart when `id3v1_encoding` is given; with
  // `reencode`, the update writes such texts again as Unicode.
  std::string latin1_as, id3v1_encoding;
  bool reencode = false;
};

// The most padding an update may ask for: what a FLAC PADDING block holds.
constexpr int64_t max_padding = (int64_t{1} << 24) - 1;

// One chapter of a new chapter list. A member not given keeps what the
// file's chapter of the same id holds (nothing, for a new id): `has_*`
// says which were given.
struct chapter_change {
  std::string id;  // "" : named by the entry point ("ch0" ...), a new chapter
  bool id_given = false;  // only a chapter given with its id takes members from the old one
  int64_t start_ms = 0;
  int64_t end_ms = -1;  // -1: none given
  std::string title, url, subtitle;
  bool has_title = false, has_url = false, has_subtitle = false;
  bool has_pictures = false;
  // The chapter's new pictures: kept ones (`keep`, an index among the old
  // chapter's pictures) or new bytes. An entry as the document shows one
  // (type, mime, description, bytes) keeps the old picture it matches.
  // An entry given as the document shows a picture (type, mime,
  // description, bytes, no source) keeps the old picture it matches: such
  // entries have `keep` set and `index` npos, and `as_read` holds what to
  // match, entry for entry.
  std::vector<picture_change> pictures;
  std::vector<picture_info> as_read;
};

// The index of an entry given as read, before it is matched.
constexpr size_t unmatched_picture = ~size_t{0};

struct change_set {
  std::vector<field_change> tags;    // common keys (qualifiers allowed)
  std::vector<field_change> native;  // native names
  bool has_pictures = false;         // "pictures" given: the new list
  std::vector<picture_change> pictures;
  bool has_chapters = false;         // "chapters" given: the new list, [] none
  std::vector<chapter_change> chapters;
  bool has_toc = false;              // "toc" given: the new table of contents
  std::vector<toc_entry> toc;
  bool has_synced = false;           // "synced_lyrics" given: the new list
  std::vector<synced_text> synced_lyrics;
  update_options options;
  bool empty() const {
    return tags.empty() && native.empty() && !has_pictures && !has_chapters && !has_toc && !has_synced;
  }
  // Whether an option asks for a new layout even where no key changes: a
  // strip, a padding, an ID3v1 tag removed or added.
  bool reshapes() const {
    return options.strip || options.padding >= 0 || options.id3v1 != id3v1_mode::keep;
  }
};

// Parses and checks a changes object. 0, or -1 with a message naming what
// is wrong (invalid JSON, an unknown member or key, a key given twice, a
// value that is not UTF-8 text or holds a NUL ...).
int parse_changes(const char* json, change_set* out);

// ---- the result of an update -----------------------------------------------

// A key whose values differ between the file before and after an update
// (NULL: absent on that side).
struct report_entry {
  std::string key;
  const field* before = nullptr;
  const field* after = nullptr;
};

// What an update did, or in a dry run would do: rendered as one JSON
// object by render_report. The fields point into documents the caller
// keeps while rendering.
struct update_report {
  bool dry_run = false;
  bool changed = false;  // the file's bytes differ afterwards
  bool written = false;  // this call wrote them
  const char* how = "none";  // "none", "in_place", "rewrite"
  std::vector<report_entry> tags, native;
  const std::vector<picture_info>* pictures_before = nullptr;  // both set: the list changes
  const std::vector<picture_info>* pictures_after = nullptr;
  const std::vector<chapter>* chapters_before = nullptr;  // both set: the chapters change
  const std::vector<chapter>* chapters_after = nullptr;
  const std::vector<toc_entry>* toc_before = nullptr;
  const std::vector<toc_entry>* toc_after = nullptr;
  const std::vector<synced_text>* synced_before = nullptr;
  const std::vector<synced_text>* synced_after = nullptr;
  std::vector<std::string> notes;
};

// Renders the report (members tags, native, pictures, chapters, toc and
// synced_lyrics when they change,
// options when `changes_json` gives any besides dry_run, changed, written,
// how, dry_run, notes); with `path`, a first member "path", and with
// `error`, a last member "error" (a batch's result of one file). NULL with
// "oom" when memory runs out.
char* render_report(const update_report& r, const char* changes_json, const char* path = nullptr,
                    const char* error = nullptr);

// ---- what each format offers -----------------------------------------------

// Which bytes a fetch planner makes real: the values the document shows
// (picture heads only), or everything of the tag an update copies.
// `update`: what a planner that keeps pictures as spans of the old file
// needs (every byte of the tag but the pictures' data past their heads);
// only the formats whose planners do that are asked for it.
enum class fetch_scope { values, everything, update };

// What an update writes: `head` replaces the file's first bytes up to
// `keep_from`; the old bytes [keep_from, keep_to) follow unchanged; then
// `trailer`, and the old file's end is dropped after keep_to. `unchanged`
// when the changes leave the file as it is: nothing is written at all.
struct head_plan {
  // The new head's new bytes; with `kept`, the spans of the old file placed
  // between them (base/write_parts.h, each_piece), so that a picture kept
  // is never read or copied. Without spans, `head` is the whole head.
  std::vector<uint8_t> head;
  std::vector<kept_span> kept;
  uint64_t keep_from = 0, keep_to = 0;
  // The trailer's new bytes, and its kept spans (`at` from its start).
  std::vector<uint8_t> trailer;
  std::vector<kept_span> trailer_kept;
  bool unchanged = false;
  // In: every byte of the tag is real (fetch_scope::everything); else only
  // fetch_scope::update's, and a planner that needs what is not there (a
  // picture to re-encode) says so in `needs_everything` and plans nothing:
  // the entry point fetches everything and plans again.
  bool everything = true;
  bool needs_everything = false;
  // In: every byte of the file is real. Out: the planner needs that (Ogg:
  // the pages after new header pages renumbered) and planned nothing; the
  // entry point fetches the whole file and plans again.
  bool whole_file = false;
  bool needs_whole_file = false;
  // Values the format cannot hold as asked, stored in the closest form it
  // allows: the file will show `key` (a native name when `native`) with
  // `values`, none when it goes; `note` says what was dropped. The
  // read-back check expects these forms.
  struct closer_form {
    std::string key;
    bool native = false;
    std::vector<std::string> values;
    std::string note;
  };
  std::vector<closer_form> closer;
  std::vector<std::string> notes;  // anything else worth telling: an option without effect ...
  // The planner wrote the chapters anew: what the file will show of them
  // (a format stores some members in a closer form: ids by place, no ends).
  bool chapters_written = false;
  std::vector<chapter> chapters_shown;
  std::vector<toc_entry> toc_shown;
  bool synced_written = false;  // the planner wrote the synced lyrics given
  // Ranges [from, to) of the old file, among the kept bytes, that the
  // reader looks at besides the first and last of them (an MP4 chapter
  // track's samples): the read-back check copies them too.
  std::vector<std::pair<uint64_t, uint64_t>> also_read;
};

// The new head's length, its kept spans included.
inline uint64_t head_size(const head_plan& p) {
  uint64_t n = p.head.size();
  for (const kept_span& k : p.kept) n += k.len;
  return n;
}

// The new trailer's length, its kept spans included.
inline uint64_t trailer_size(const head_plan& p) {
  uint64_t n = p.trailer.size();
  for (const kept_span& k : p.trailer_kept) n += k.len;
  return n;
}

// The new byte at offset `at` of the planned head, or NULL where a kept
// span holds it (its bytes are the old file's, not in memory).
inline uint8_t* new_byte_at(head_plan& p, uint64_t at) {
  uint64_t skipped = 0;
  for (const kept_span& k : p.kept) {
    if (at < k.at) break;
    if (at < k.at + k.len) return nullptr;
    skipped += k.len;
  }
  return at - skipped < p.head.size() ? p.head.data() + (at - skipped) : nullptr;
}

// Whether the planned head is the file's first bytes as they are: its
// length, its new bytes, its spans where they were.
inline bool same_as_old(const head_plan& plan, const uint8_t* data) {
  if (head_size(plan) != plan.keep_from) return false;
  bool same = true;
  each_piece(plan.head.data(), plan.keep_from, plan.kept.data(), plan.kept.size(),
             [&](uint64_t at, uint64_t n, const uint8_t* bytes, uint64_t from) {
               if (same) same = bytes ? std::memcmp(bytes, data + at, size_t(n)) == 0 : from == at;
             });
  return same;
}

// ---- padding ------------------------------------------------------------------
//
// Every tag an update writes leaves room for the next one. When the new tag
// fits the old one's room, the room is kept, so the audio stays where it
// is and the next update can be made in place, as long as the padding that
// leaves stays within the band; otherwise the tag gets fresh padding: a
// floor plus a thousandth of the file, so a large file, whose rewrite
// costs most, gets the most room.
constexpr uint64_t fresh_padding(uint64_t file_size) {
  const uint64_t p = 4096 + file_size / 1000;
  return p < (uint64_t{64} << 10) ? p : uint64_t{64} << 10;
}
constexpr uint64_t padding_band(uint64_t file_size) {
  const uint64_t b = (uint64_t{64} << 10) + file_size / 100;
  return b < (uint64_t{1} << 20) ? b : uint64_t{1} << 20;
}

// The audio member, two ways:
//  - add_audio_member: appends "audio":{...} to the JSON object `root`
//    (the members of audio_members, unknown ones null). false when memory
//    runs out. render_document writes the same members itself.
//  - audio_members: calls out.text(name, s) or out.number(name, v) for
//    each member in order (codec, duration_ms, sample_rate, channels,
//    bits_per_sample, bitrate_kbps, bitrate_mode, samples, encoder,
//    profile, channel_mode, md5): the one list both writers follow.
bool add_audio_member(yyjson_mut_doc* doc, yyjson_mut_val* root, const audio_info& audio);
template <class Out>
bool audio_members(const audio_info& a, Out& out) {
  return out.text("codec", a.codec) && out.number("duration_ms", a.duration_ms) &&
         out.number("sample_rate", a.sample_rate) && out.number("channels", a.channels) &&
         out.number("bits_per_sample", a.bits_per_sample) &&
         out.number("bitrate_kbps", a.bitrate_kbps) && out.text("bitrate_mode", a.bitrate_mode) &&
         out.number("samples", a.samples) && out.text("encoder", a.encoder) &&
         out.text("profile", a.profile) && out.text("channel_mode", a.channel_mode) &&
         out.text("md5", a.md5);
}

}  // namespace mirelune::lossless

#endif  // MIRELUNE_MODEL_DOCUMENT_H
