// The common tag model of the lossless family: the vocabulary of common
// keys, the document rendered as JSON, the changes object parsed and
// checked, and the small helpers every format shares (picture sniffing and
// sizes, ID3v1 genre names, UTF-8 repair, base64).
//
// UTF-8 repair follows the maximal-subpart rule: each invalid sequence
// gives one U+FFFD, where a sequence is the longest run that could still
// begin a valid character:
//
//   first byte   second    third / fourth
//   00..7F       -         -
//   C2..DF       80..BF    -
//   E0           A0..BF    80..BF
//   E1..EC EE EF 80..BF    80..BF
//   ED           80..9F    80..BF           (no surrogates)
//   F0           90..BF    80..BF 80..BF
//   F1..F3       80..BF    80..BF 80..BF
//   F4           80..8F    80..BF 80..BF    (nothing past U+10FFFF)

#include <yyjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/codepage.h"
#include "lossless.h"

namespace mirelune::lossless {

namespace {

// ---- vocabulary ----------------------------------------------------------

// The plain keys, sorted for the binary search below.
constexpr std::string_view common_keys[] = {
    "acoustid_fingerprint", "acoustid_id", "advisory", "album", "albumartist",
    "albumartistsort", "albumsort", "arranger", "artist", "artists", "artistsort", "asin",
    "barcode", "bpm", "catalognumber", "comment", "compilation", "composer", "composersort",
    "conductor", "copyright", "date", "description", "director", "discnumber", "discsubtitle",
    "djmixer", "encodedby", "encoder", "encodersettings", "engineer", "gapless", "genre",
    "grouping", "initialkey", "isrc", "label", "language", "license", "lyricist", "lyrics",
    "media", "mixer", "mood", "movementname", "movementnumber", "movementtotal",
    "musicbrainz_albumartistid", "musicbrainz_albumid", "musicbrainz_artistid",
    "musicbrainz_composerid", "musicbrainz_discid", "musicbrainz_originalalbumid",
    "musicbrainz_originalartistid", "musicbrainz_recordingid", "musicbrainz_releasegroupid",
    "musicbrainz_releasetrackid", "musicbrainz_trackid", "musicbrainz_workid",
    "originalalbum", "originalartist", "originaldate", "originalfilename",
    "originallyricist", "originalyear", "producer", "r128_album_gain",
    "r128_track_gain", "rating", "releasecountry", "releasedate", "releasestatus",
    "releasetype", "remixer", "replaygain_album_gain", "replaygain_album_peak",
    "replaygain_album_range", "replaygain_reference_loudness", "replaygain_track_gain",
    "replaygain_track_peak", "replaygain_track_range", "script", "showmovement", "subtitle",
    "title", "titlesort", "totaldiscs", "totaltracks", "tracknumber", "website", "work",
    "writer"};
// A key put out of order stops the build here instead of making the binary search in is_common_key
// miss it. The order is that of the bytes: digits come before letters, so "r128_album_gain" stands
// before "rating", and a name comes before its own longer forms, as "albumartist" before
// "albumartistsort".
static_assert(std::is_sorted(std::begin(common_keys), std::end(common_keys)));
// Adding or removing a key means changing this number too. vocabulary_keys() gives one fewer, 91,
// because it leaves out the alias.
static_assert(std::size(common_keys) == 92);

// The keys that take a qualifier after a colon. A performer always has
// one: a plain Vorbis PERFORMER is a field of its own, kept native.
constexpr std::string_view family_keys[] = {"comment", "lyrics", "performer"};

// The ambiguous MusicBrainz name, read as the recording id.
constexpr std::string_view trackid_alias = "musicbrainz_trackid";
// The parser of "tags" puts this name in place of the alias before it looks for duplicates, so an
// object that holds both names is refused as giving one key twice.
constexpr std::string_view recordingid = "musicbrainz_recordingid";

// ---- genres --------------------------------------------------------------

// The ID3v1 list with the Winamp extensions, spelled as the ID3v2.3 text
// and, past 125, as most taggers spell them.
constexpr const char* genres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical",
    "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock",
    "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk",
    "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock",
    "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",
    "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "Acapella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House",
    "Hardcore", "Terror", "Indie", "BritPop", "Afro-Punk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime",
    "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque", "Bhangra", "Big Beat", "Breakbeat",
    "Chillout", "Downtempo", "Dub", "EBM", "Eclectic", "Electro", "Electroclash", "Emo",
    "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth", "Jam Band",
    "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk",
    "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock", "World Music",
    "Neoclassical", "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast",
    "Indie Rock", "G-Funk", "Dubstep", "Garage Rock", "Psybient"};
// An entry's position is its genre number, so entries can neither move nor go: "Blues" is 0 and
// "Psybient" is 191. The count also catches a missing comma, which would join two neighbouring
// literals into one name and shift every genre after it.
static_assert(std::size(genres) == 192);

// ---- UTF-8 ---------------------------------------------------------------

// The length of the valid character at the front of [p, end), or 0 when
// the bytes there are not one; `*taken` then holds the length of the
// maximal subpart that one U+FFFD replaces (at least 1).
size_t utf8_char(const uint8_t* p, const uint8_t* end, size_t* taken) {
  // The first byte is read without a test, so p must lie before end. The loops that call this
  // function check that before each call.
  const uint8_t b = p[0];
  *taken = 1;
  if (b < 0x80) return 1;
  // Sequence length and the range of the second byte both follow from the first byte. Bytes 80..C1
  // and F5..FF cannot begin a character and leave with 0, `*taken` still being 1.
  size_t need;
  uint8_t lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    need = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 3;
    if (b == 0xe0) lo = 0xa0;
    // For ED A0 80, a surrogate, A0 is above this bound, so the loop stops at k = 1 and one byte
    // is taken. A0 and 80 then fail as first bytes in their turn, and the repair gives three
    // U+FFFD.
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  size_t k = 1;
  // The bound on p + k covers text that is cut off: E2 82 at the very end stops with k = 2, so
  // both bytes are taken together and give one U+FFFD, not two.
  for (; k < need && p + k < end; k++) {
    const uint8_t c = p[k];
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) break;
  }
  // After a valid character `*taken` is still 1 and means nothing; callers advance by the return
  // value then, and by `*taken` when it is 0.
  if (k == need) return need;
  *taken = k;
  return 0;
}

// Stops at the first sequence that utf8_char refuses and builds nothing, so it is the cheap
// question to ask before utf8_clean makes a copy. Empty text is valid.
bool utf8_valid(std::string_view s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  const uint8_t* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      p++;
      continue;
    }
    size_t taken;
    size_t n = utf8_char(p, end, &taken);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// ---- rendering -------------------------------------------------------------

// Builds the mutable document; every value that cannot be had marks the
// whole render as failed, since a document without it would pass for a
// file without it.
// The members of a picture as documents and reports show it, in order:
// the one list both writers follow.
template <class Out>
void picture_members(const picture_info& p, Out& out) {
  // `Out` can be any type with sint, num and str taking a name and a value. The two sinks, in
  // renderer::pictures and in write_pictures, turn the same calls into tree nodes and into text,
  // so a member added here reaches reports and documents alike.
  out.sint("type", p.type);
  out.str("mime", p.mime);
  out.str("description", p.description);
  out.num("bytes", p.bytes);
  // A width or height of 0 stands for a size that is not known and is left out, rather than shown
  // as a picture without extent.
  if (p.width) out.num("width", p.width);
  if (p.height) out.num("height", p.height);
  if (!p.name.empty()) out.str("name", p.name);
}

// Builds the value tree of a report inside one yyjson document, which owns every node. Failure is
// sticky: the first value that cannot be made clears ok_, after which add() and push() do nothing,
// so callers can chain calls without testing each result. write_out() is told at the end through
// ok().
class renderer {
 public:
  explicit renderer(yyjson_mut_doc* d) : d_(d) {}
  bool ok() const { return ok_; }

  // A string value; bytes that are not UTF-8 are repaired into a copy, so
  // the writer never meets them.
  yyjson_mut_val* str(const std::string& s) {
    // yyjson_mut_strn keeps a pointer to the caller's bytes, so a valid string must stay alive and
    // unchanged until the document has been written. The repaired text is a local that dies on
    // return, which is why that branch uses the copying call.
    yyjson_mut_val* v;
    if (utf8_valid(s)) {
      v = yyjson_mut_strn(d_, s.data(), s.size());
    } else {
      std::string clean = utf8_clean(s);
      v = yyjson_mut_strncpy(d_, clean.data(), clean.size());
    }
    return check(v);
  }
  // A text the document cannot keep a pointer to (a caller's), copied.
  yyjson_mut_val* copy(const char* s) { return check(yyjson_mut_strcpy(d_, s)); }
  // A literal, referenced.
  yyjson_mut_val* lit(const char* s) { return check(yyjson_mut_str(d_, s)); }
  yyjson_mut_val* num(uint64_t n) { return check(yyjson_mut_uint(d_, n)); }
  yyjson_mut_val* sint(int64_t n) { return check(yyjson_mut_sint(d_, n)); }
  yyjson_mut_val* flag(bool b) { return check(yyjson_mut_bool(d_, b)); }
  yyjson_mut_val* obj() { return check(yyjson_mut_obj(d_)); }
  yyjson_mut_val* arr() { return check(yyjson_mut_arr(d_)); }

  // The value was built before this call. If building it failed, ok_ is already false, so a null
  // value is not handed to yyjson. The key goes through str() and is repaired or referenced by the
  // same rules as a value.
  void add(yyjson_mut_val* obj, const std::string& key, yyjson_mut_val* v) {
    yyjson_mut_val* k = str(key);
    if (ok_ && !yyjson_mut_obj_add(obj, k, v)) ok_ = false;
  }
  void add(yyjson_mut_val* obj, const char* key, yyjson_mut_val* v) {
    // Literal keys are referenced, never copied.
    yyjson_mut_val* k = check(yyjson_mut_str(d_, key));
    if (ok_ && !yyjson_mut_obj_add(obj, k, v)) ok_ = false;
  }
  void push(yyjson_mut_val* arr, yyjson_mut_val* v) {
    if (ok_ && !yyjson_mut_arr_append(arr, v)) ok_ = false;
  }

  // A field's value: its texts, or {"binary":N} with its data type.
  yyjson_mut_val* field_value(const field& f) {
    // A binary field is shown by its size and not by its content. A negative data_type means the
    // field has none, and "type" is then left out.
    if (f.binary) {
      yyjson_mut_val* o = obj();
      // When the object itself could not be made there is nothing to add to; the null goes back to
      // the caller, whose add() skips it because ok_ is now false.
      if (!ok_) return nullptr;
      add(o, "binary", num(f.binary_bytes));
      if (f.data_type >= 0) add(o, "type", sint(f.data_type));
      return o;
    }
    yyjson_mut_val* a = arr();
    for (const std::string& v : f.values) {
      if (!ok_) break;
      push(a, str(v));
    }
    return a;
  }

  yyjson_mut_val* fields(const std::vector<field>& list) {
    yyjson_mut_val* o = obj();
    for (const field& f : list) {
      if (!ok_) break;
      add(o, f.key, field_value(f));
    }
    return o;
  }

  // Pictures as the document lists them, without their bytes.
  yyjson_mut_val* pictures(const std::vector<picture_info>& list) {
    yyjson_mut_val* a = arr();
    for (const picture_info& p : list) {
      if (!ok_) break;
      yyjson_mut_val* o = obj();
      // Adapts the renderer to what picture_members() expects: each call makes a value and adds it
      // to this picture's object.
      struct sink {
        renderer& r;
        yyjson_mut_val* o;
        void sint(const char* k, int64_t v) { r.add(o, k, r.sint(v)); }
        void num(const char* k, uint64_t v) { r.add(o, k, r.num(v)); }
        void str(const char* k, const std::string& v) { r.add(o, k, r.str(v)); }
      } out{*this, o};
      picture_members(p, out);
      push(a, o);
    }
    return a;
  }

  // Chapters in the document's shape: every member always, "pictures"
  // (and "subtitle") only where a chapter has them.
  yyjson_mut_val* chapters(const std::vector<chapter>& list) {
    yyjson_mut_val* a = arr();
    for (const chapter& c : list) {
      if (!ok_) break;
      yyjson_mut_val* o = obj();
      add(o, "id", str(c.id));
      add(o, "start_ms", sint(c.start_ms));
      // A negative end means that the chapter has none, shown as null so that the member is still
      // present. The parser of changes takes null for "end_ms" as well, so a chapter can be fed
      // back as it was shown.
      add(o, "end_ms", c.end_ms < 0 ? check(yyjson_mut_null(d_)) : sint(c.end_ms));
      add(o, "title", str(c.title));
      add(o, "url", str(c.url));
      if (!c.subtitle.empty()) add(o, "subtitle", str(c.subtitle));
      if (!c.pictures.empty()) add(o, "pictures", pictures(c.pictures));
      push(a, o);
    }
    return a;
  }

  yyjson_mut_val* toc(const std::vector<toc_entry>& list) {
    yyjson_mut_val* a = arr();
    for (const toc_entry& t : list) {
      if (!ok_) break;
      yyjson_mut_val* o = obj();
      add(o, "id", str(t.id));
      add(o, "top_level", flag(t.top_level));
      add(o, "ordered", flag(t.ordered));
      yyjson_mut_val* kids = arr();
      for (const std::string& k : t.children) push(kids, str(k));
      add(o, "children", kids);
      if (!t.title.empty()) add(o, "title", str(t.title));
      push(a, o);
    }
    return a;
  }

  yyjson_mut_val* synced(const std::vector<synced_text>& list) {
    yyjson_mut_val* a = arr();
    for (const synced_text& t : list) {
      if (!ok_) break;
      yyjson_mut_val* o = obj();
      add(o, "lang", str(t.lang));
      add(o, "description", str(t.description));
      add(o, "content_type", sint(t.content_type));
      add(o, "timestamp_format", sint(t.timestamp_format));
      yyjson_mut_val* lines = arr();
      for (const synced_text::line& l : t.lines) {
        if (!ok_) break;
        yyjson_mut_val* lo = obj();
        add(lo, "time_ms", num(l.time));
        add(lo, "text", str(l.text));
        push(lines, lo);
      }
      add(o, "lines", lines);
      push(a, o);
    }
    return a;
  }

  // An update's changed keys: {KEY:{"old":VALUE,"new":VALUE}}, null for
  // a side without the key.
  yyjson_mut_val* entries(const std::vector<report_entry>& list) {
    // A key that was added shows as {"old":null,"new":["x"]}, a removed one the other way round.
    // `before` and `after` may each be null, so both are tested before field_value() follows them.
    yyjson_mut_val* o = obj();
    for (const report_entry& e : list) {
      if (!ok_) break;
      yyjson_mut_val* pair = obj();
      add(pair, "old", e.before ? field_value(*e.before) : check(yyjson_mut_null(d_)));
      add(pair, "new", e.after ? field_value(*e.after) : check(yyjson_mut_null(d_)));
      add(o, e.key, pair);
    }
    return o;
  }

  yyjson_mut_doc* doc() const { return d_; }

 private:
  yyjson_mut_val* check(yyjson_mut_val* v) {
    if (!v) ok_ = false;
    return v;
  }
  yyjson_mut_doc* d_;
  bool ok_ = true;
};

// Writes a built document out as compact JSON and frees it; NULL with a
// message when building or writing ran out of memory.
char* write_out(yyjson_mut_doc* d, bool built) {
  // This function owns `d` from here on and frees it on both paths; a caller must not touch the
  // document after the call. `built` is the renderer's ok(): a tree with a failed node is dropped
  // rather than written with a gap.
  if (!built) {
    yyjson_mut_doc_free(d);
    id3_set_error("oom");
    return nullptr;
  }
  yyjson_write_err err;
  // With no allocator given, yyjson takes the text from malloc, so whoever receives it releases it
  // with free().
  char* out = yyjson_mut_write_opts(d, YYJSON_WRITE_NOFLAG, nullptr, nullptr, &err);
  yyjson_mut_doc_free(d);
  if (!out) {
    id3_set_error("%s", err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION ? "oom"
                                                                           : "json write failed");
    return nullptr;
  }
  return out;
}

// ---- changes ---------------------------------------------------------------

// Checks met while walking the changes object; the first failure keeps
// its message and ends the walk.
class change_parser {
 public:
  explicit change_parser(change_set* out) : out_(out) {}

  // Gives back -1 so that a check can end with `return fail(...)`. The format is argument 2 for
  // the attribute because the object itself counts as argument 1.
  int fail(const char* fmt, ...) ID3_PRINTF(2, 3) {
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 511 bytes is cut, not overrun. The finished text goes on through "%s",
    // since it can hold a key or a path of the caller's with a percent sign in it.
    char msg[512];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    id3_set_error("%s", msg);
    return -1;
  }

  int root(yyjson_val* v) {
    if (!yyjson_is_obj(v)) return fail("changes must be a JSON object");
    // One flag for each name in `members`. The chain of readers below picks by the same index,
    // with the last name as its fallback, so a new member needs a place in the list, a larger
    // array here and a branch there, in matching order.
    bool seen[7] = {};
    static constexpr std::string_view members[] = {"tags",     "native", "pictures",     "options",
                                                   "chapters", "toc",    "synced_lyrics"};
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
      yyjson_val* val = yyjson_obj_iter_get_val(k);
      // A name that is not found gives the distance to the end, which equals the number of names
      // and is tested before the index is used on `seen`.
      size_t m = std::find(std::begin(members), std::end(members), name) - std::begin(members);
      if (m == std::size(members))
        return fail("unknown member '%s' (use \"tags\", \"native\", \"pictures\", \"chapters\", "
                    "\"toc\", \"synced_lyrics\" or \"options\")",
                    printable(name).c_str());
      // yyjson keeps both members when an object repeats a name, and the iterator returns both.
      // Without this test the second "tags" would be added to the first.
      if (seen[m]) return fail("member '%s' given twice", printable(name).c_str());
      seen[m] = true;
      // The readers run in the order in which the members stand in the JSON. None of them relies
      // on another having run, so that order is free.
      int rc = m == 0   ? fields(val, "tags", true, &out_->tags)
               : m == 1 ? fields(val, "native", false, &out_->native)
               : m == 2 ? pictures(val)
               : m == 3 ? options(val)
               : m == 4 ? chapters(val)
               : m == 5 ? toc(val)
                        : synced(val);
      if (rc != 0) return rc;
    }
    return 0;
  }

  // ---- chapters, the table of contents, synced lyrics ----

  // The members of an object, each checked against the names it may have
  // and given once; `each(name, value)` reads one.
  template <class Each>
  int members_of(yyjson_val* v, const std::string& what, std::initializer_list<std::string_view> allowed,
                 Each&& each) {
    // The shared walk for chapters, their as-read pictures, table entries, synced texts and lines.
    // `each` must have set a message before it returns non-zero, as none is added here. It is
    // called with names from `allowed`, so its last branch can take the one name left without a
    // test. Members that must be present are checked by the caller afterwards.
    if (!yyjson_is_obj(v)) return fail("%s must be an object", what.c_str());
    // The views point into the parsed document, which parse_changes keeps alive until the whole
    // walk is over.
    std::vector<std::string_view> seen;
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
        return fail("%s: unknown member '%s'", what.c_str(), printable(name).c_str());
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return fail("%s: '%s' given twice", what.c_str(), printable(name).c_str());
      seen.push_back(name);
      if (each(name, yyjson_obj_iter_get_val(k)) != 0) return -1;
    }
    return 0;
  }

  // A time in milliseconds: a whole number that an ID3 CHAP frame's 32
  // bits and every other store hold.
  int millis(yyjson_val* v, const std::string& what, int64_t* out) {
    // Fractions, strings and negative numbers are refused. A number held as signed is accepted
    // from 0 upwards, so that the unsigned read below gives the same value.
    if (!yyjson_is_uint(v) && !(yyjson_is_sint(v) && yyjson_get_sint(v) >= 0))
      return fail("%s takes a whole number of milliseconds", what.c_str());
    const uint64_t n = yyjson_get_uint(v);
    // This is one below the largest 32-bit value, unlike "time_ms" in synced lyrics, which accepts
    // 4294967295. The limit also means the conversion to int64_t cannot change the number.
    if (n > 0xFFFFFFFEu) return fail("%s: at most 4294967294 milliseconds", what.c_str());
    *out = int64_t(n);
    return 0;
  }

  int string_member(yyjson_val* v, const std::string& what, std::string* out) {
    // text() does no type test of its own, so a number or null must be turned away before it is
    // called.
    if (!yyjson_is_str(v)) return fail("%s takes a string", what.c_str());
    return text(v, what, out);
  }

  int chapters(yyjson_val* v) {
    if (!yyjson_is_arr(v)) return fail("\"chapters\" must be an array");
    // Set before the loop, so an empty array leaves the flag on and the list empty. That can be
    // told apart from changes with no "chapters" at all.
    out_->has_chapters = true;
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) {
      const std::string what = "chapter " + std::to_string(i);
      chapter_change c;
      bool has_start = false;
      const int rc = members_of(
          e, what, {"id", "start_ms", "end_ms", "title", "url", "subtitle", "pictures"},
          [&](std::string_view name, yyjson_val* val) -> int {
            // The comma sets the flag first and then returns the result of reading the string. An
            // id given as "" is therefore on record as given although it is empty, which the value
            // alone could not show.
            if (name == "id") return c.id_given = true, string_member(val, what + " id", &c.id);
            if (name == "start_ms") {
              has_start = true;
              return millis(val, what + " start_ms", &c.start_ms);
            }
            // null leaves end_ms at its initial value, as if the member were absent.
            if (name == "end_ms") return yyjson_is_null(val) ? 0 : millis(val, what + " end_ms", &c.end_ms);
            if (name == "title") return c.has_title = true, string_member(val, what + " title", &c.title);
            if (name == "url") return c.has_url = true, string_member(val, what + " url", &c.url);
            if (name == "subtitle")
              return c.has_subtitle = true, string_member(val, what + " subtitle", &c.subtitle);
            // "pictures" is the one name left here, because members_of has refused names outside
            // its list.
            return chapter_pictures(val, what, &c);
          });
      if (rc != 0) return rc;
      if (!has_start) return fail("%s needs \"start_ms\"", what.c_str());
      // A negative end stands for none and is not compared. A chapter may have no length: start
      // 5000 with end 5000 passes, end 4999 is refused.
      if (c.end_ms >= 0 && c.end_ms < c.start_ms)
        return fail("%s ends before it starts", what.c_str());
      out_->chapters.push_back(std::move(c));
    }
    // Ids name chapters across the list, the table of contents and the
    // file's old chapters: each at most once.
    std::unordered_set<std::string> ids;
    // Chapters with an empty id are passed over, so any number of them may stand in one list.
    for (const chapter_change& c : out_->chapters)
      if (!c.id.empty() && !ids.insert(c.id).second)
        return fail("chapter id '%s' given twice", printable(c.id).c_str());
    return 0;
  }

  // A chapter's pictures: entries as "pictures" takes them, or as the
  // document shows them, which keep the old picture they match.
  int chapter_pictures(yyjson_val* v, const std::string& what, chapter_change* c) {
    if (!yyjson_is_arr(v)) return fail("%s pictures must be an array", what.c_str());
    // From here on `pictures` and `as_read` of the chapter grow together, one entry each for every
    // picture, so that the same index finds both.
    c->has_pictures = true;
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) {
      const std::string pw = what + " picture " + std::to_string(i);
      // An entry that names no source is read as one copied out of a rendered document. All other
      // entries, and those that are not objects, go to picture(), which also gives the message for
      // them.
      if (yyjson_is_obj(e) && !yyjson_obj_get(e, "keep") && !yyjson_obj_get(e, "file") &&
          !yyjson_obj_get(e, "data")) {
        picture_info as_read;
        bool has_bytes = false;
        // Width and height are accepted because the document shows them, and must be whole
        // numbers, but their values are not stored.
        const int rc = members_of(e, pw, {"type", "mime", "description", "bytes", "width", "height"},
                                  [&](std::string_view name, yyjson_val* val) -> int {
                                    if (name == "mime") return string_member(val, pw + " mime", &as_read.mime);
                                    if (name == "description")
                                      return string_member(val, pw + " description", &as_read.description);
                                    if (!yyjson_is_uint(val))
                                      return fail("%s: '%s' takes a whole number", pw.c_str(),
                                                  std::string(name).c_str());
                                    // The cap comes before the cast, so a huge number turns into
                                    // 255 and not into whatever its low bits hold: 300 gives 255,
                                    // and so does 4294967299, whose low 32 bits alone would read
                                    // as 3.
                                    if (name == "type") as_read.type = int(std::min<uint64_t>(yyjson_get_uint(val), 255));
                                    if (name == "bytes") as_read.bytes = yyjson_get_uint(val), has_bytes = true;
                                    return 0;
                                  });
        if (rc != 0) return rc;
        // The byte count is what tells a copied entry from one whose source was forgotten.
        // {"type":3} alone ends here.
        if (!has_bytes) return fail("%s needs one of \"keep\", \"file\" or \"data\"", pw.c_str());
        picture_change p;
        p.keep = true;
        // The old pictures are not at hand while parsing, so the index stays at the marker, and
        // as_read carries the properties to match by.
        p.index = unmatched_picture;
        c->pictures.push_back(std::move(p));
        c->as_read.push_back(std::move(as_read));
        continue;
      }
      // The top-level parser, on a list of one, then taken over.
      std::vector<picture_change> saved;
      // picture() appends to the top-level list, which may already hold entries when "pictures"
      // came before "chapters" in the JSON. They are set aside for the call, so that back() below
      // is the entry just read.
      saved.swap(out_->pictures);
      const int rc = picture(e, i);
      if (rc == 0) c->pictures.push_back(std::move(out_->pictures.back()));
      // The top-level list is put back before `rc` is looked at, so it is whole again on both ways
      // out.
      saved.swap(out_->pictures);
      if (rc != 0) return rc;
      // An empty partner for a picture with a source of its own; without it the entries of as_read
      // after this one would belong to the wrong pictures.
      c->as_read.emplace_back();
    }
    return 0;
  }

  int toc(yyjson_val* v) {
    if (!yyjson_is_arr(v)) return fail("\"toc\" must be an array");
    // As with chapters, an empty array sets the flag and leaves the table empty.
    out_->has_toc = true;
    size_t i, n;
    yyjson_val* e;
    std::unordered_set<std::string> ids;
    yyjson_arr_foreach(v, i, n, e) {
      const std::string what = "toc entry " + std::to_string(i);
      toc_entry t;
      const int rc = members_of(
          e, what, {"id", "top_level", "ordered", "children", "title"},
          [&](std::string_view name, yyjson_val* val) -> int {
            if (name == "id") return string_member(val, what + " id", &t.id);
            if (name == "title") return string_member(val, what + " title", &t.title);
            if (name == "top_level" || name == "ordered") {
              if (!yyjson_is_bool(val)) return fail("%s: '%s' takes true or false", what.c_str(), std::string(name).c_str());
              (name == "ordered" ? t.ordered : t.top_level) = yyjson_get_bool(val);
              return 0;
            }
            if (!yyjson_is_arr(val)) return fail("%s children must be an array of ids", what.c_str());
            size_t j, m;
            yyjson_val* k;
            yyjson_arr_foreach(val, j, m, k) {
              // The slot is made first and filled in place. If reading the child fails, the
              // half-made entry is never added to the change set.
              t.children.emplace_back();
              if (string_member(k, what + " child", &t.children.back()) != 0) return -1;
            }
            return 0;
          });
      if (rc != 0) return rc;
      // A missing id and an empty one are the same here, so no separate flag is kept. This differs
      // from chapters, which may go without an id.
      if (t.id.empty()) return fail("%s needs an \"id\"", what.c_str());
      // The set is local to this reader, so a table entry may share its id with a chapter without
      // being refused here.
      if (!ids.insert(t.id).second) return fail("toc id '%s' given twice", printable(t.id).c_str());
      out_->toc.push_back(std::move(t));
    }
    return 0;
  }

  int synced(yyjson_val* v) {
    if (!yyjson_is_arr(v)) return fail("\"synced_lyrics\" must be an array");
    out_->has_synced = true;
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) {
      const std::string what = "synced_lyrics " + std::to_string(i);
      synced_text t;
      bool has_lines = false;
      const int rc = members_of(
          e, what, {"lang", "description", "content_type", "timestamp_format", "lines"},
          [&](std::string_view name, yyjson_val* val) -> int {
            if (name == "lang") {
              if (string_member(val, what + " lang", &t.lang) != 0) return -1;
              // The length is counted in bytes, and each must be printable ASCII. A byte of 0x80
              // or more fails whether char is signed (it is then negative) or unsigned (it is then
              // above 0x7e).
              if (t.lang.size() != 3 || !std::all_of(t.lang.begin(), t.lang.end(), [](char c) {
                    return c >= 0x20 && c <= 0x7e;
                  }))
                return fail("%s: lang takes a three-letter language code", what.c_str());
              return 0;
            }
            if (name == "description") return string_member(val, what + " description", &t.description);
            if (name == "content_type") {
              if (!yyjson_is_uint(val) || yyjson_get_uint(val) > 255)
                return fail("%s: content_type takes a number from 0 to 255", what.c_str());
              t.content_type = int(yyjson_get_uint(val));
              return 0;
            }
            if (name == "timestamp_format") {
              if (!yyjson_is_uint(val) || (yyjson_get_uint(val) != 1 && yyjson_get_uint(val) != 2))
                return fail("%s: timestamp_format takes 1 (MPEG frames) or 2 (milliseconds)", what.c_str());
              t.timestamp_format = int(yyjson_get_uint(val));
              return 0;
            }
            // The branch for "lines", the last name allowed. The flag asks for the member to be
            // present; an empty array passes.
            has_lines = true;
            if (!yyjson_is_arr(val)) return fail("%s lines must be an array", what.c_str());
            size_t j, m;
            yyjson_val* l;
            yyjson_arr_foreach(val, j, m, l) {
              const std::string lw = what + " line " + std::to_string(j);
              synced_text::line line;
              bool has_time = false;
              // A walk inside a walk: the inner call has its own list of names seen, so every line
              // may have "time_ms" and "text" once. Its message is already set on failure, so the
              // outer function just returns -1.
              if (members_of(l, lw, {"time_ms", "text"}, [&](std::string_view ln, yyjson_val* lv) -> int {
                    if (ln == "text") return string_member(lv, lw + " text", &line.text);
                    has_time = true;
                    // The whole 32-bit range is accepted. The unit is milliseconds or MPEG frames,
                    // depending on "timestamp_format", whatever the member's name says.
                    if (!yyjson_is_uint(lv) || yyjson_get_uint(lv) > 0xFFFFFFFFu)
                      return fail("%s: time_ms takes a whole number up to 4294967295", lw.c_str());
                    line.time = yyjson_get_uint(lv);
                    return 0;
                  }) != 0)
                return -1;
              if (!has_time) return fail("%s needs \"time_ms\"", lw.c_str());
              t.lines.push_back(std::move(line));
            }
            return 0;
          });
      if (rc != 0) return rc;
      if (!has_lines) return fail("%s needs \"lines\"", what.c_str());
      out_->synced_lyrics.push_back(std::move(t));
    }
    return 0;
  }

 private:
  // A key or text as it may appear in a message: NUL shown as \0, cut to a
  // length that leaves room for the rest of the message.
  static std::string printable(std::string_view s) {
    std::string out;
    // The cut is made on the input. If all 200 bytes were NUL the result would be 400 characters
    // and three dots, 403 in all, which still fits the 512 bytes of fail(). A raw NUL would end
    // the message at that point, since it is printed with "%s".
    for (char c : s.substr(0, 200)) {
      if (c == '\0')
        out += "\\0";
      else
        out += c;
    }
    if (s.size() > 200) out += "...";
    return out;
  }

  // A JSON string's text, checked: valid UTF-8 without NUL. `what` names
  // it in the message.
  int text(yyjson_val* v, const std::string& what, std::string* out) {
    std::string_view s(yyjson_get_str(v), yyjson_get_len(v));
    if (!utf8_valid(s)) return fail("%s is not valid UTF-8", what.c_str());
    if (s.find('\0') != std::string_view::npos) return fail("%s holds a NUL", what.c_str());
    out->assign(s);
    return 0;
  }

  // "tags" or "native": key -> array of strings, one string, or null.
  int fields(yyjson_val* v, const char* member, bool common, std::vector<field_change>* out) {
    if (!yyjson_is_obj(v)) return fail("\"%s\" must be an object", member);
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      // `raw` is the key as the caller wrote it and `shown` its printable form. Messages use the
      // latter, even after an alias has been exchanged for the real key.
      std::string_view raw(yyjson_get_str(k), yyjson_get_len(k));
      yyjson_val* val = yyjson_obj_iter_get_val(k);
      const std::string shown = printable(raw);
      field_change c;
      if (text(k, std::string(member) + " key '" + shown + "'", &c.key) != 0) return -1;
      if (c.key.empty()) return fail("empty key in \"%s\"", member);
      if (common) {
        // Just the common keys are held to the vocabulary; in "native" every non-empty key is
        // accepted, as its names depend on the format.
        if (!is_common_key(c.key))
          return fail("unknown tag key '%s' (use \"native\" for format fields)", shown.c_str());
        if (c.key == trackid_alias) c.key = recordingid;
      }
      // This test must follow the change of the alias, or "musicbrainz_trackid" and
      // "musicbrainz_recordingid" would pass as two keys and change the same one twice. The two
      // sets are separate, so one name may stand in both "tags" and "native".
      if (!(common ? tag_keys_ : native_keys_).insert(c.key).second)
        return fail("key '%s' given twice", shown.c_str());
      const std::string what = "value of '" + shown + "'";
      if (yyjson_is_null(val)) {
        c.remove = true;
      } else if (yyjson_is_str(val)) {
        // One string is the short form of an array with one element: "x" and ["x"] give the same
        // change.
        c.values.emplace_back();
        if (text(val, what, &c.values.back()) != 0) return -1;
      } else if (yyjson_is_arr(val)) {
        size_t i, n;
        yyjson_val* e;
        yyjson_arr_foreach(val, i, n, e) {
          if (!yyjson_is_str(e))
            return fail("'%s' takes an array of strings, one string or null", shown.c_str());
          c.values.emplace_back();
          if (text(e, what, &c.values.back()) != 0) return -1;
        }
        c.remove = c.values.empty();  // no values left is no key
      } else {
        return fail("'%s' takes an array of strings, one string or null", shown.c_str());
      }
      out->push_back(std::move(c));
    }
    return 0;
  }

  int pictures(yyjson_val* v) {
    if (!yyjson_is_arr(v)) return fail("\"pictures\" must be an array");
    // The flag is set even for an empty array, so an empty list can be told apart from no
    // "pictures" member.
    out_->has_pictures = true;
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) {
      if (picture(e, i) != 0) return -1;
    }
    return 0;
  }

  int picture(yyjson_val* v, size_t index) {
    if (!yyjson_is_obj(v)) return fail("picture %zu must be an object", index);
    picture_change p;
    // Counts "keep", "file" and "data". As a repeated name is refused, a count of 2 or more means
    // different sources in one entry; that and a count of 0 end in the same message.
    int sources = 0;
    bool has_extra = false;
    std::vector<std::string_view> seen;
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
      yyjson_val* val = yyjson_obj_iter_get_val(k);
      const std::string shown = printable(name);
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return fail("picture %zu: '%s' given twice", index, shown.c_str());
      seen.push_back(name);
      if (name == "keep") {
        if (!yyjson_is_uint(val))
          return fail("picture %zu: \"keep\" takes a picture index", index);
        p.keep = true;
        // Whether the file has a picture with this index cannot be told here, since no file is
        // open while the changes are parsed.
        p.index = size_t(yyjson_get_uint(val));
        sources++;
      } else if (name == "file") {
        if (!yyjson_is_str(val)) return fail("picture %zu: \"file\" takes a path", index);
        if (text(val, "picture " + std::to_string(index) + " file", &p.file) != 0) return -1;
        if (p.file.empty()) return fail("picture %zu: empty file path", index);
        sources++;
      } else if (name == "data") {
        if (!yyjson_is_str(val))
          return fail("picture %zu: \"data\" takes base64 text", index);
        std::string_view b64(yyjson_get_str(val), yyjson_get_len(val));
        if (!base64_decode(b64, &p.data))
          return fail("picture %zu: \"data\" is not valid base64", index);
        if (p.data.empty()) return fail("picture %zu: empty picture", index);
        // The limit applies to the decoded bytes, not to the base64 text, which is about a third
        // longer.
        if (p.data.size() > max_picture_bytes)
          return fail("picture %zu: larger than 16 MiB", index);
        sources++;
      } else if (name == "type") {
        if (!yyjson_is_int(val) || yyjson_get_sint(val) < 0 || yyjson_get_sint(val) > 20)
          return fail("picture %zu: \"type\" takes a number from 0 to 20", index);
        p.type = int(yyjson_get_sint(val));
        has_extra = true;
      } else if (name == "mime") {
        if (!yyjson_is_str(val)) return fail("picture %zu: \"mime\" takes a string", index);
        std::string_view m(yyjson_get_str(val), yyjson_get_len(val));
        // Containers store the MIME type as printable ASCII.
        if (m.empty() || std::any_of(m.begin(), m.end(),
                                     [](char c) { return c < 0x20 || c > 0x7e; }))
          return fail("picture %zu: \"mime\" must be printable ASCII", index);
        p.mime.assign(m);
        has_extra = true;
      } else if (name == "description") {
        if (!yyjson_is_str(val))
          return fail("picture %zu: \"description\" takes a string", index);
        if (text(val, "picture " + std::to_string(index) + " description", &p.description) != 0)
          return -1;
        has_extra = true;
      } else {
        return fail("picture %zu: unknown member '%s'", index, shown.c_str());
      }
    }
    if (sources != 1)
      return fail("picture %zu needs one of \"keep\", \"file\" or \"data\"", index);
    // A kept picture stays byte for byte, its type and description included.
    if (p.keep && has_extra)
      return fail("picture %zu: \"keep\" takes no other member", index);
    // chapter_pictures() takes the result with back(), so a success has to append exactly one
    // entry, and a failure none.
    out_->pictures.push_back(std::move(p));
    return 0;
  }

  int options(yyjson_val* v) {
    if (!yyjson_is_obj(v)) return fail("\"options\" must be an object");
    update_options& o = out_->options;
    std::vector<std::string_view> seen;
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
      yyjson_val* val = yyjson_obj_iter_get_val(k);
      const std::string shown = printable(name);
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return fail("option '%s' given twice", shown.c_str());
      seen.push_back(name);
      if (name == "keep_mtime" || name == "strip_id3") {
        if (!yyjson_is_bool(val)) return fail("option '%s' takes true or false", shown.c_str());
        (name == "keep_mtime" ? o.keep_mtime : o.strip_id3) = yyjson_get_bool(val);
      } else if (name == "dry_run" || name == "strip") {
        if (!yyjson_is_bool(val)) return fail("option '%s' takes true or false", shown.c_str());
        (name == "dry_run" ? o.dry_run : o.strip) = yyjson_get_bool(val);
      } else if (name == "id3v1") {
        // A value that is not a string becomes an empty view, which matches none of the names and
        // so ends in the same message as a wrong word.
        const std::string_view s = yyjson_is_str(val) ? std::string_view(yyjson_get_str(val), yyjson_get_len(val))
                                                      : std::string_view();
        if (s == "keep") o.id3v1 = id3v1_mode::keep;
        else if (s == "remove") o.id3v1 = id3v1_mode::remove;
        else if (s == "add") o.id3v1 = id3v1_mode::add;
        else return fail("option 'id3v1' takes \"keep\", \"remove\" or \"add\"");
      } else if (name == "padding") {
        if (!yyjson_is_int(val) || yyjson_get_sint(val) < 0 || yyjson_get_sint(val) > max_padding)
          return fail("option 'padding' takes a number of bytes from 0 to %lld", (long long)max_padding);
        o.padding = yyjson_get_sint(val);
      } else if (name == "id3_version") {
        const char* s = yyjson_get_str(val);
        if (s && std::strcmp(s, "2.3") == 0 && yyjson_get_len(val) == 3) {
          o.id3_version = 3;
        } else if (s && std::strcmp(s, "2.4") == 0 && yyjson_get_len(val) == 3) {
          o.id3_version = 4;
        } else {
          return fail("option 'id3_version' takes \"2.3\" or \"2.4\"");
        }
      } else if (name == "durability") {
        const std::string_view s = yyjson_is_str(val) ? std::string_view(yyjson_get_str(val), yyjson_get_len(val))
                                                      : std::string_view();
        if (s == "full") o.durability = mirelune::durability::full;
        else if (s == "process") o.durability = mirelune::durability::process;
        else return fail("option 'durability' takes \"full\" or \"process\"");
      } else if (name == "latin1_as" || name == "id3v1_encoding") {
        std::string page;
        if (!yyjson_is_str(val) || text(val, "option " + shown, &page) != 0 || !mirelune::text::codepage_known(page))
          return fail("option '%s' takes the iconv name of a code page that keeps ASCII (\"cp1251\", "
                      "\"cp932\" ...)", shown.c_str());
        (name == "latin1_as" ? o.latin1_as : o.id3v1_encoding) = page;
      } else if (name == "reencode") {
        if (!yyjson_is_bool(val)) return fail("option 'reencode' takes true or false");
        o.reencode = yyjson_get_bool(val);
      } else if (name == "lock_timeout_ms") {
        // A whole number of milliseconds, at most a day.
        if (!yyjson_is_uint(val) || yyjson_get_uint(val) > 86400000)
          return fail("option 'lock_timeout_ms' takes a number of milliseconds from 0 to 86400000");
        // The bound of one day, 86400000, keeps the value well inside an int of 32 bits.
        o.lock_timeout_ms = int(yyjson_get_uint(val));
      } else {
        return fail("unknown option '%s'", shown.c_str());
      }
    }
    // Tested after the loop because members may come in any order: "reencode" can stand before the
    // option that names its code page.
    if (o.reencode && o.latin1_as.empty() && o.id3v1_encoding.empty())
      return fail("option 'reencode' needs the code page the texts are in: give 'latin1_as'");
    return 0;
  }

  // Not owned. The readers fill it as they go, so after a failure it holds a part of the changes,
  // which parse_changes clears.
  change_set* out_;
  // The keys met so far in "tags" and in "native": a document fed back
  // holds as many as the file has fields.
  std::unordered_set<std::string> tag_keys_, native_keys_;
};

// ---- base64 ----------------------------------------------------------------

int base64_value(unsigned char c) {
  // Maps a digit to its six bits: 'A' is 0, 'a' is 26, '0' is 52. White space and '=' give -1 like
  // any foreign byte; base64_decode tells them apart.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---- vocabulary ------------------------------------------------------------

bool is_common_key(std::string_view key) {
  // The first colon divides the key, so "comment:a:b" is the family "comment" with the qualifier
  // "a:b". "title:x" fails because "title" takes no qualifier, and "performer" alone fails because
  // it is not among the plain keys.
  const size_t colon = key.find(':');
  if (colon != std::string_view::npos) {
    // A qualifier is any non-empty text; the family name before it is exact.
    if (colon + 1 == key.size()) return false;
    std::string_view family = key.substr(0, colon);
    return std::find(std::begin(family_keys), std::end(family_keys), family) !=
           std::end(family_keys);
  }
  return std::binary_search(std::begin(common_keys), std::end(common_keys), key);
}

std::vector<std::string_view> vocabulary_keys() {
  // The alias is left out, so the list names keys as they are stored after parsing. The views
  // point at static text and stay valid for the whole run.
  std::vector<std::string_view> keys;
  for (std::string_view k : common_keys)
    if (k != trackid_alias) keys.push_back(k);
  return keys;
}

std::vector<std::string_view> vocabulary_families() {
  return {std::begin(family_keys), std::end(family_keys)};
}

const char* genre_name(unsigned number) {
  // The last name is number 191. Anything from 192 up, 255 among them, gives null, so callers have
  // to test the result.
  return number < std::size(genres) ? genres[number] : nullptr;
}

// Each round moves on by at least one byte, as utf8_char never leaves both its result and `taken`
// at 0. The output can outgrow the input, since one bad byte becomes three: "A", FF, "B" goes from
// 3 bytes to 5. The reserve is a first guess, not a limit.
std::string utf8_clean(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    size_t taken;
    size_t n = utf8_char(p, end, &taken);
    if (n) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out += "\xef\xbf\xbd";
      p += taken;
    }
  }
  return out;
}

std::string utf8_or_latin1(std::string_view bytes) {
  // Repair leaves valid text as it is, so equality means valid. Plain ASCII always returns here,
  // and what reaches the lines below has at least one byte of 0x80 or above.
  if (utf8_clean(bytes) == bytes) return std::string(bytes);
  // When a legacy code page is active it takes the place of the Latin-1 rule, which is the last
  // resort.
  if (text::legacy_active(false))
    return text::legacy_decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += char(c);
    } else {
      // Every Latin-1 byte from 0x80 up becomes two bytes of UTF-8: E9 gives C0 | 3 = C3 and 80 |
      // 29 = A9, the letter é. This is why twice the input was reserved.
      out += char(0xc0 | (c >> 6));
      out += char(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool base64_decode(std::string_view text, std::string* out) {
  // A table rather than a test per class of character, and bytes stored
  // into room made once: a picture comment runs to megabytes.
  struct table {
    int8_t v[256];
    table() {
      for (int c = 0; c < 256; c++) v[c] = int8_t(base64_value(uint8_t(c)));
    }
  };
  // Built on the first call and then shared; C++ makes the initialisation of a static local happen
  // once, even when threads race to it.
  static const table values;
  out->clear();
  // Room for the most the text can hold, so the loop can store without testing. Seven digits carry
  // five whole bytes and the formula gives 7 / 4 * 3 + 3 = 6.
  out->resize(text.size() / 4 * 3 + 3);
  char* w = out->data();
  uint32_t acc = 0;
  int bits = 0, digits = 0, pad = 0;
  for (unsigned char c : text) {
    const int v = values.v[c];
    if (v < 0) {
      // Line breaks and spaces are common in wrapped base64; they carry nothing.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c != '=') return false;
      pad++;
      continue;
    }
    if (pad) return false;  // nothing follows the padding
    // "TWFu" step by step: T brings 6 bits; W makes 12, writes 'M' and leaves 4; F makes 10,
    // writes 'a' and leaves 2; u makes 8, writes 'n' and leaves 0. Bits already used drift out of
    // the top of `acc`, which is harmless because just the low `bits` of it are read.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    digits++;
    if (bits >= 8) {
      bits -= 8;
      *w++ = char((acc >> bits) & 0xff);
    }
  }
  // Cuts the room down to the bytes stored. The tests below can still fail with those bytes in
  // place, and a failure inside the loop leaves the full-sized buffer, so the content counts for
  // nothing when the result is false.
  out->resize(size_t(w - out->data()));
  // A last group of one digit holds no byte; padding, when given, completes
  // the group exactly; the bits left over must be zero.
  const int rest = digits % 4;
  if (rest == 1) return false;
  // Padding is optional but must be right when present: "TQ" and "TQ==" both give "M", while "TQ="
  // is refused (2 + 1 is not 4) and so is "TWFu=", whose last group is already full.
  if (pad && (rest == 0 || rest + pad != 4)) return false;
  // "TR==" decodes to the same byte as "TQ==" but has 0001 left over, so it is refused. Each byte
  // sequence thus has one accepted run of digits.
  if (bits && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

// ---- pictures --------------------------------------------------------------

std::string sniff_mime(std::string_view data) {
  // Compares `sig` at the offset `at`, with the length tested first so that short data simply does
  // not match. A signature is given as a literal and measured up to its first NUL, so one that
  // contains a NUL could not be written this way.
  auto starts = [&](std::string_view sig, size_t at = 0) {
    return data.size() >= at + sig.size() && data.substr(at, sig.size()) == sig;
  };
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The four bytes between the two marks hold the RIFF size and are not looked at.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // "BM" alone is a weak mark: a BMP has at least its 14-byte file header.
  if (starts("BM") && data.size() >= 14) return "image/bmp";
  return "";
}

std::string settled_mime(std::string_view label, std::string_view data) {
  const std::string sniffed = sniff_mime(data);
  // Bytes of an unknown kind say nothing against the label, so it stands. With an empty label the
  // result is empty too.
  if (sniffed.empty()) return std::string(label);
  if (label.empty()) return sniffed;
  // The lowered and prefixed copy is for comparing; a label that agrees is returned as it was
  // spelled. With PNG bytes "PNG" stays "PNG", with JPEG bytes "IMAGE/JPG" stays too through the
  // alias list, and "image/png" over JPEG bytes gives "image/jpeg".
  std::string l(label);
  for (char& c : l) c = char(std::tolower(uint8_t(c)));
  if (l.rfind("image/", 0) != 0) l = "image/" + l;
  if (l == sniffed) return std::string(label);
  static constexpr std::string_view aliases[][2] = {
      {"image/jpg", "image/jpeg"},   {"image/pjpeg", "image/jpeg"}, {"image/jpe", "image/jpeg"},
      {"image/x-png", "image/png"},  {"image/x-bmp", "image/bmp"},  {"image/x-ms-bmp", "image/bmp"},
      {"image/ms-bmp", "image/bmp"}, {"image/x-windows-bmp", "image/bmp"}};
  for (const auto& a : aliases)
    if (l == a[0] && sniffed == a[1]) return std::string(label);
  return sniffed;
}

bool image_size(const uint8_t* p, size_t n, uint32_t* width, uint32_t* height) {
  // The cursor remembers a read past the end, so several reads can follow each other with one ok()
  // test before their values are used. `width` and `height` are written on success alone.
  cursor c(p, n);
  static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (n >= 8 && std::memcmp(p, png_sig, 8) == 0) {
    c.skip(8);
    c.be32();  // IHDR length
    uint32_t type = c.be32();
    uint32_t w = c.be32(), h = c.be32();
    // The size is taken from the first chunk, which must be IHDR. A zero on either side counts as
    // no size.
    if (!c.ok() || type != 0x49484452 || w == 0 || h == 0) return false;
    *width = w;
    *height = h;
    return true;
  }
  // Everything that is not PNG is tried as JPEG, which has to open with the start-of-image marker.
  // The loop then walks from segment to segment until a frame header turns up.
  if (c.be16() != 0xffd8) return false;
  while (c.ok()) {
    if (c.u8() != 0xff) return false;
    uint8_t marker = c.u8();
    while (marker == 0xff && c.ok()) marker = c.u8();  // fill bytes
    if (!c.ok()) return false;
    // Markers without a length: TEM, RST0-7, a stray SOI.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;
    // The frame header comes before the scan; past it, nothing tells the size.
    if (marker == 0xd9 || marker == 0xda) return false;
    uint32_t len = c.be16();
    // The length counts its own two bytes. A smaller value is damage, and len - 2 would wrap round
    // to a huge number.
    if (len < 2) return false;
    // Takes the segment out and moves `c` past it, so a segment without a size is skipped by
    // simply going round the loop. Reads through `seg` cannot leave the segment.
    cursor seg = c.sub(len - 2);
    if (!c.ok()) return false;
    // SOF0-15; C4 (DHT), C8 (JPG) and CC (DAC) share the range but are not
    // frame headers.
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
        marker != 0xcc) {
      seg.u8();  // sample precision
      // The frame header stores the height before the width, the reverse of PNG.
      uint32_t h = seg.be16(), w = seg.be16();
      if (!seg.ok() || w == 0 || h == 0) return false;
      *width = w;
      *height = h;
      return true;
    }
  }
  return false;
}

// ---- chapters -----------------------------------------------------------------

void sort_chapters(std::vector<chapter>* list) {
  // Chapters with the same start keep the order in which they were given, which an unstable sort
  // would not promise.
  std::stable_sort(list->begin(), list->end(),
                   [](const chapter& a, const chapter& b) { return a.start_ms < b.start_ms; });
}

// Whether the table of contents says no more than the chapter list itself: it is empty, or it is
// one top-level entry whose children are all the chapters in order of start. Its title and its
// "ordered" flag are not considered.
bool flat_toc(const change_set& ch) {
  if (ch.toc.empty()) return true;
  if (ch.toc.size() != 1 || !ch.toc[0].top_level || ch.toc[0].children.size() != ch.chapters.size()) return false;
  std::vector<const chapter_change*> list;
  // Pointers are sorted because the change set is const. Ties fall as in sort_chapters, since both
  // sorts are stable and compare start_ms alone.
  for (const chapter_change& c : ch.chapters) list.push_back(&c);
  std::stable_sort(list.begin(), list.end(),
                   [](const chapter_change* a, const chapter_change* b) { return a->start_ms < b->start_ms; });
  // For b at 2000 and a at 0 the children must read a, b, whatever the order in the changes. The
  // sizes were found equal above, so the index is good for both lists.
  for (size_t i = 0; i < list.size(); i++)
    if (list[i]->id != ch.toc[0].children[i]) return false;
  return true;
}

// Order counts: the same chapters in another order are different. Pictures are compared by type,
// MIME type, description and byte count, the properties an as-read entry can give back.
bool same_chapters(const std::vector<chapter>& a, const std::vector<chapter>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const chapter &x = a[i], &y = b[i];
    if (x.id != y.id || x.start_ms != y.start_ms || x.end_ms != y.end_ms || x.title != y.title ||
        x.url != y.url || x.subtitle != y.subtitle || x.pictures.size() != y.pictures.size())
      return false;
    for (size_t j = 0; j < x.pictures.size(); j++) {
      const picture_info &p = x.pictures[j], &q = y.pictures[j];
      if (p.type != q.type || p.mime != q.mime || p.description != q.description || p.bytes != q.bytes)
        return false;
    }
  }
  return true;
}

bool same_toc(const std::vector<toc_entry>& a, const std::vector<toc_entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].id != b[i].id || a[i].top_level != b[i].top_level || a[i].ordered != b[i].ordered ||
        a[i].children != b[i].children || a[i].title != b[i].title)
      return false;
  return true;
}

// Lines are compared in order, and their number is compared first, so the index in the inner loop
// is valid for both sides.
bool same_synced(const std::vector<synced_text>& a, const std::vector<synced_text>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const synced_text &x = a[i], &y = b[i];
    if (x.lang != y.lang || x.description != y.description || x.content_type != y.content_type ||
        x.timestamp_format != y.timestamp_format || x.lines.size() != y.lines.size())
      return false;
    for (size_t j = 0; j < x.lines.size(); j++)
      if (x.lines[j].time != y.lines[j].time || x.lines[j].text != y.lines[j].text) return false;
  }
  return true;
}

// ---- the document ----------------------------------------------------------

namespace {
// Cut to the 32 bits that a slot keeps. Building, finding and growing must all use this one value,
// or a key would be sought from another start than the one it was stored from.
uint32_t key_hash(std::string_view key) { return uint32_t(std::hash<std::string_view>{}(key)); }
}  // namespace

// An open hash table over positions in `list`. It keeps a pointer to the list and no copy of the
// keys, so the list must outlive the finder and its fields must stay at their positions with their
// keys unchanged.
field_finder::field_finder(const std::vector<field>& list) : list_(&list) {
  size_t n = 16;
  while (n < list.size() * 2) n *= 2;
  // The size is a power of two, so that a mask can replace the remainder, and at least twice the
  // number of fields: 100 fields get 256 slots. Building therefore never has to grow the table.
  slots_.resize(n);
  for (size_t i = 0; i < list.size(); i++) {
    const uint32_t h = key_hash(list[i].key);
    // For a key that occurs twice, lookup() returns the slot already taken, and the second field
    // is not entered. find() thus gives the first field of that name.
    const size_t at = lookup(list[i].key, h);
    if (slots_[at].pos == 0) add(at, h, i);
  }
}

// Returns the slot of the key or, when it is absent, the empty slot where it belongs; callers tell
// them apart by pos == 0. The search steps on one slot at a time and wraps at the end. It must
// meet an empty slot because add() keeps the table at most half full.
size_t field_finder::lookup(std::string_view key, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    // pos is the field's position plus one, so 0 can mark an empty slot. The stored hash is
    // compared first, which spares most string comparisons; the key itself decides when hashes are
    // equal.
    if (s.pos == 0 || (s.hash == hash && (*list_)[s.pos - 1].key == key)) return i;
  }
}

// `at` must come from lookup() for the same key with nothing added since. Growth comes before the
// insert: with 16 slots and 8 used, (8 + 1) * 2 is more than 16 and the table doubles to 32.
void field_finder::add(size_t at, uint32_t hash, size_t pos) {
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<slot> old(slots_.size() * 2);
    // After the swap `old` holds the entries and slots_ is the empty table of twice the size.
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
      if (s.pos == 0) continue;
      // The stored hash gives the new place, so no key is read or hashed again. No comparison is
      // needed either, as the entries are known to be distinct.
      size_t i = s.hash & mask;
      while (slots_[i].pos != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
    // The slot the caller found belongs to the smaller table, so the place is sought anew.
    at = hash & mask;
    while (slots_[at].pos != 0) at = (at + 1) & mask;
  }
  slots_[at] = slot{hash, uint32_t(pos + 1)};
  used_++;
}

// The pointer leads into the caller's vector and is good until that vector moves or drops its
// fields; null when there is no such key.
const field* field_finder::find(std::string_view key) const {
  const slot& s = slots_[lookup(key, key_hash(key))];
  return s.pos == 0 ? nullptr : &(*list_)[s.pos - 1];
}

// Finds the field of this key or appends an empty one. The reference holds until the next call
// that appends, because push_back may move the fields. The table survives such a move, as it keeps
// positions and not addresses.
field& field_index::at(std::string_view key) {
  const uint32_t h = key_hash(key);
  const size_t i = lookup(key, h);
  if (slots_[i].pos != 0) return (*fields_)[slots_[i].pos - 1];
  fields_->push_back(field{});
  fields_->back().key.assign(key);
  add(i, h, fields_->size() - 1);
  return fields_->back();
}

void tag_writer::text(const char* name, std::string value) const {
  // The kind is left as tag_member sets it; render_document writes every kind other than number
  // and flag from `text`. Members appear in the order of these calls.
  tag_member m;
  m.name = name;
  m.text = std::move(value);
  doc->tag.push_back(std::move(m));
}

void tag_writer::number(const char* name, uint64_t value) const {
  tag_member m;
  m.name = name;
  m.k = tag_member::kind::number;
  m.number = value;
  doc->tag.push_back(std::move(m));
}

void tag_writer::flag(const char* name, bool value) const {
  tag_member m;
  m.name = name;
  m.k = tag_member::kind::flag;
  m.flag = value;
  doc->tag.push_back(std::move(m));
}

// ---- the document as text ---------------------------------------------------
//
// The document is written straight into one text, as yyjson writes a
// compact document (the same bytes: a quote, a backslash and control
// characters escaped, \b \t \n \f \r short and the others \u00XX, every
// other byte as it is), without a tree of values built first: a read is
// mostly this and the read of the tag.

namespace {

// The bytes a JSON string escapes.
constexpr auto needs_escape = [] {
  // Bytes from 0x80 up stay false, but escaped() never asks about them: it has already handled
  // them as UTF-8. 0x7f is not escaped either.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; c++) t[size_t(c)] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// A growing text buffer from malloc, so that release() can hand the block over without a copy.
// Running out of memory throws std::bad_alloc, which lets the writers below go without error
// checks; render_document turns it into a message.
class text_writer {
 public:
  explicit text_writer(size_t reserve) {
    // The minimum also keeps room() working, since doubling a capacity of 0 would never reach the
    // size asked for.
    cap_ = reserve < 256 ? 256 : reserve;
    p_ = static_cast<char*>(std::malloc(cap_));
    if (!p_) throw std::bad_alloc();
  }
  ~text_writer() { std::free(p_); }
  text_writer(const text_writer&) = delete;
  text_writer& operator=(const text_writer&) = delete;

  // The text, zero-terminated, handed over (from malloc).
  char* release() {
    // The zero is stored without being counted in n_. The block then belongs to the caller and p_
    // is null, so the destructor frees nothing; the writer must not be used again.
    room(1);
    p_[n_] = '\0';
    char* out = p_;
    p_ = nullptr;
    return out;
  }

  void raw(std::string_view s) {
    room(s.size());
    std::memcpy(p_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  void raw(char c) {
    room(1);
    p_[n_++] = c;
  }
  // A JSON string of `s`, made valid UTF-8 first where it is not.
  void str(std::string_view s) {
    // Validity is found out while writing, so a valid text is walked once. When the attempt fails,
    // n_ still marks the start of the string and the second run, over the repaired copy, writes
    // over what the first left. That copy is valid, so its result needs no test.
    const size_t at = n_;
    if (escaped(s)) return;
    n_ = at;
    const std::string clean = utf8_clean(s);
    escaped(clean);
  }
  void num(uint64_t v) {
    // The longest values take 20 characters: 18446744073709551615, or -9223372036854775808 with
    // its sign. With 24 bytes at hand to_chars cannot fail, so its error code is not read.
    room(24);
    n_ = size_t(std::to_chars(p_ + n_, p_ + n_ + 24, v).ptr - p_);
  }
  void sint(int64_t v) {
    room(24);
    n_ = size_t(std::to_chars(p_ + n_, p_ + n_ + 24, v).ptr - p_);
  }
  // `"key":` after a comma unless `first`.
  void key(std::string_view k, bool* first) {
    // `first` belongs to the object being written and not to the writer. Every object needs a flag
    // of its own that starts true, which is what keeps nested objects from disturbing each other's
    // commas.
    if (!*first) raw(',');
    *first = false;
    str(k);
    raw(':');
  }

 private:
  void room(size_t more) {
    // n_ never exceeds cap_, so this difference cannot wrap, whereas n_ + more could.
    if (cap_ - n_ >= more) return;
    size_t cap = cap_ * 2;
    while (cap - n_ < more) cap *= 2;
    char* p = static_cast<char*>(std::realloc(p_, cap));
    // A failed realloc leaves the old block alive and p_ still pointing at it, so the destructor
    // frees it while the exception passes.
    if (!p) throw std::bad_alloc();
    p_ = p;
    cap_ = cap;
  }

  // Appends `s` as a JSON string; false (the text then half written) when
  // it is not valid UTF-8. Eight plain ASCII bytes at a time are passed
  // over whole: most tags are that. An escape takes at most six bytes.
  bool escaped(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    // The worst case is all the room the string can need: two quotes and six bytes for each input
    // byte. It is claimed once, so the writes through `o` below need no tests, and the buffer
    // cannot move while `o` points into it.
    room(2 + 6 * s.size());
    char* o = p_ + n_;
    *o++ = '"';
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // Whether any of the eight bytes equals b. The XOR turns such a byte into 0, and subtracting
    // one from a zero byte sets its high bit. A borrow may mark the byte above a hit too, but the
    // result is 0 exactly when there is no hit, which is all that is asked.
    auto has_byte = [&](uint64_t x, uint8_t b) { x ^= ones * b; return (x - ones) & ~x & highs; };
    while (p < end) {
      if (end - p >= 8) {
        uint64_t x;
        // memcpy reads eight bytes at any alignment. In the test below, adding 0x60 to the low
        // seven bits reaches the high bit from 0x20 up (0x20 + 0x60 = 0x80, 0x1f + 0x60 = 0x7f)
        // and never carries into the next byte; the XOR flips it, so a set bit marks a control
        // character. Byte order does not matter.
        std::memcpy(&x, p, 8);
        // No high bit, no byte below 0x20, no quote, no backslash.
        if (!((x | (((x & ~highs) + ones * 0x60) ^ highs)) & highs) && !has_byte(x, '"') &&
            !has_byte(x, '\\')) {
          std::memcpy(o, p, 8);
          o += 8;
          p += 8;
          continue;
        }
      }
      // A block with a special byte in it goes through here one character at a time, and the fast
      // test is tried again after each. Any run of eight plain bytes is picked up as soon as it
      // begins.
      const uint8_t c = *p;
      if (c >= 0x80) {
        size_t taken;
        const size_t n = utf8_char(p, end, &taken);
        // n_ has not moved yet, so everything written for this string is still outside the text
        // and str() can start over.
        if (n == 0) return false;
        std::memcpy(o, p, n);
        o += n;
        p += n;
        continue;
      }
      p++;
      if (!needs_escape[c]) {
        *o++ = char(c);
        continue;
      }
      *o++ = '\\';
      switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\b': *o++ = 'b'; break;
        case '\t': *o++ = 't'; break;
        case '\n': *o++ = 'n'; break;
        case '\f': *o++ = 'f'; break;
        case '\r': *o++ = 'r'; break;
        default:
          *o++ = 'u';
          *o++ = '0';
          *o++ = '0';
          *o++ = hex[c >> 4];
          *o++ = hex[c & 15];
      }
    }
    *o++ = '"';
    // The string joins the text in this one step, after its closing quote.
    n_ = size_t(o - p_);
    return true;
  }

  char* p_ = nullptr;  // owned, from malloc
  // n_ counts the bytes written and cap_ the bytes of the block; what lies between them is scratch
  // space.
  size_t n_ = 0, cap_ = 0;
};

// Gives the same shapes as renderer::field_value: an array of texts, or an object with the byte
// count and, when data_type is not negative, the type. A change to one belongs in the other, or
// documents and reports would show a field differently.
void write_fields(text_writer& w, const std::vector<field>& list) {
  w.raw('{');
  bool first = true;
  for (const field& f : list) {
    w.key(f.key, &first);
    if (f.binary) {
      w.raw("{\"binary\":");
      w.num(f.binary_bytes);
      if (f.data_type >= 0) {
        w.raw(",\"type\":");
        w.sint(f.data_type);
      }
      w.raw('}');
      continue;
    }
    w.raw('[');
    for (size_t i = 0; i < f.values.size(); i++) {
      if (i) w.raw(',');
      w.str(f.values[i]);
    }
    w.raw(']');
  }
  w.raw('}');
}

void write_pictures(text_writer& w, const std::vector<picture_info>& list) {
  w.raw('[');
  for (size_t i = 0; i < list.size(); i++) {
    if (i) w.raw(',');
    w.raw('{');
    // Made anew for each picture, so `first` starts true again and no comma is put before the
    // first member.
    struct sink {
      text_writer& w;
      bool first = true;
      void sint(const char* k, int64_t v) { w.key(k, &first), w.sint(v); }
      void num(const char* k, uint64_t v) { w.key(k, &first), w.num(v); }
      void str(const char* k, const std::string& v) { w.key(k, &first), w.str(v); }
    } out{w};
    picture_members(list[i], out);
    w.raw('}');
  }
  w.raw(']');
}

// Chapters, the table of contents and synced lyrics in the shape the
// renderer of reports gives them (renderer::chapters, toc, synced).
void write_chapters(text_writer& w, const std::vector<chapter>& list) {
  // Member names, their order and the conditions for leaving one out must match
  // renderer::chapters, since reports show the same chapters through that path.
  w.raw('[');
  for (size_t i = 0; i < list.size(); i++) {
    const chapter& c = list[i];
    if (i) w.raw(',');
    w.raw('{');
    bool first = true;
    w.key("id", &first);
    w.str(c.id);
    w.key("start_ms", &first);
    w.sint(c.start_ms);
    w.key("end_ms", &first);
    // A negative end means none, written as null so that the member does not disappear.
    if (c.end_ms < 0) {
      w.raw("null");
    } else {
      w.sint(c.end_ms);
    }
    w.key("title", &first);
    w.str(c.title);
    w.key("url", &first);
    w.str(c.url);
    if (!c.subtitle.empty()) {
      w.key("subtitle", &first);
      w.str(c.subtitle);
    }
    if (!c.pictures.empty()) {
      w.key("pictures", &first);
      write_pictures(w, c.pictures);
    }
    w.raw('}');
  }
  w.raw(']');
}

void write_toc(text_writer& w, const std::vector<toc_entry>& list) {
  w.raw('[');
  for (size_t i = 0; i < list.size(); i++) {
    const toc_entry& t = list[i];
    if (i) w.raw(',');
    w.raw('{');
    bool first = true;
    w.key("id", &first);
    w.str(t.id);
    w.key("top_level", &first);
    w.raw(t.top_level ? "true" : "false");
    w.key("ordered", &first);
    w.raw(t.ordered ? "true" : "false");
    w.key("children", &first);
    w.raw('[');
    for (size_t k = 0; k < t.children.size(); k++) {
      if (k) w.raw(',');
      w.str(t.children[k]);
    }
    w.raw(']');
    // The title is left out when empty, while "children" is written even as an empty array, just
    // as renderer::toc does it.
    if (!t.title.empty()) {
      w.key("title", &first);
      w.str(t.title);
    }
    w.raw('}');
  }
  w.raw(']');
}

void write_synced(text_writer& w, const std::vector<synced_text>& list) {
  w.raw('[');
  for (size_t i = 0; i < list.size(); i++) {
    const synced_text& t = list[i];
    if (i) w.raw(',');
    w.raw('{');
    bool first = true;
    w.key("lang", &first);
    w.str(t.lang);
    w.key("description", &first);
    w.str(t.description);
    w.key("content_type", &first);
    w.sint(t.content_type);
    w.key("timestamp_format", &first);
    w.sint(t.timestamp_format);
    w.key("lines", &first);
    w.raw('[');
    for (size_t k = 0; k < t.lines.size(); k++) {
      if (k) w.raw(',');
      // A new flag for every line; the outer `first` goes on counting the members of the text that
      // contains the lines.
      bool in_line = true;
      w.raw('{');
      w.key("time_ms", &in_line);
      w.num(t.lines[k].time);
      w.key("text", &in_line);
      w.str(t.lines[k].text);
      w.raw('}');
    }
    w.raw(']');
    w.raw('}');
  }
  w.raw(']');
}

void write_audio(text_writer& w, const audio_info& a) {
  // The sink that audio_members() writes through. An empty text and a negative number stand for a
  // value that is not known and are written as null, so the key is still there. Both calls report
  // true, as lack of memory leaves by an exception instead.
  struct sink {
    text_writer& w;
    bool first = true;
    bool text(const char* key, const std::string& s) {
      w.key(key, &first);
      if (s.empty()) {
        w.raw("null");
      } else {
        w.str(s);
      }
      return true;
    }
    bool number(const char* key, int64_t v) {
      w.key(key, &first);
      if (v < 0) {
        w.raw("null");
      } else {
        w.sint(v);
      }
      return true;
    }
  } out{w};
  w.raw('{');
  audio_members(a, out);
  w.raw('}');
}

}  // namespace

char* render_document(const document& doc) try {
  // A size estimate that saves regrowing the buffer; it need not be right, as room() grows the
  // text when it falls short. The 3 for each value covers its two quotes and a comma.
  size_t guess = 512;
  for (const field& f : doc.tags) guess += f.key.size() + 8 + [&] {
    size_t n = 0;
    for (const std::string& v : f.values) n += v.size() + 3;
    return n;
  }();
  text_writer w(guess + 64 * (doc.native.size() + doc.pictures.size()));
  // Belongs to the outermost object. "tag" is an object inside it and gets in_tag, so its members
  // do not affect the commas out here.
  bool first = true;
  w.raw('{');
  w.key("format", &first);
  w.str(doc.format);
  w.key("tag", &first);
  w.raw('{');
  bool in_tag = true;
  for (const tag_member& m : doc.tag) {
    w.key(m.name, &in_tag);
    if (m.k == tag_member::kind::number) {
      w.num(m.number);
    } else if (m.k == tag_member::kind::flag) {
      w.raw(m.flag ? "true" : "false");
    } else {
      w.str(m.text);
    }
  }
  w.raw('}');
  w.key("tags", &first);
  write_fields(w, doc.tags);
  w.key("native", &first);
  write_fields(w, doc.native);
  w.key("pictures", &first);
  write_pictures(w, doc.pictures);
  // The flag decides, not the list: a format that can hold chapters but has none shows an empty
  // array. "toc" is written within this branch alone and, like "synced_lyrics", is left out when
  // empty.
  if (doc.has_chapters) {
    w.key("chapters", &first);
    write_chapters(w, doc.chapters);
    if (!doc.toc.empty()) {
      w.key("toc", &first);
      write_toc(w, doc.toc);
    }
  }
  if (!doc.synced_lyrics.empty()) {
    w.key("synced_lyrics", &first);
    write_synced(w, doc.synced_lyrics);
  }
  if (doc.has_audio) {
    w.key("audio", &first);
    write_audio(w, doc.audio);
  }
  w.raw('}');
  // The text goes to the caller, who frees it with free(). When something throws before this
  // point, the writer's destructor has released the buffer by the time the handler below runs.
  return w.release();
} catch (const std::bad_alloc&) {
  id3_set_error("oom");
  return nullptr;
}

char* render_report(const update_report& rep, const char* changes_json, const char* path,
                    const char* error) {
  // Reports are built as a tree, unlike documents, because the options of the changes are copied
  // in from another parsed JSON document.
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  if (!d) {
    id3_set_error("oom");
    return nullptr;
  }
  renderer r(d);
  yyjson_mut_val* root = r.obj();
  // When the root could not be made, ok() is false, all the add() calls below do nothing, and
  // write_out() at the end reports it.
  if (root) yyjson_mut_doc_set_root(d, root);
  if (path) r.add(root, "path", r.copy(path));
  r.add(root, "tags", r.entries(rep.tags));
  r.add(root, "native", r.entries(rep.native));
  // Each of these sections needs both sides. A null on either one leaves the member out, which is
  // different from showing two empty lists.
  if (rep.pictures_before && rep.pictures_after) {
    yyjson_mut_val* pics = r.obj();
    r.add(pics, "old", r.pictures(*rep.pictures_before));
    r.add(pics, "new", r.pictures(*rep.pictures_after));
    r.add(root, "pictures", pics);
  }
  if (rep.chapters_before && rep.chapters_after) {
    yyjson_mut_val* o = r.obj();
    r.add(o, "old", r.chapters(*rep.chapters_before));
    r.add(o, "new", r.chapters(*rep.chapters_after));
    r.add(root, "chapters", o);
  }
  if (rep.toc_before && rep.toc_after) {
    yyjson_mut_val* o = r.obj();
    r.add(o, "old", r.toc(*rep.toc_before));
    r.add(o, "new", r.toc(*rep.toc_after));
    r.add(root, "toc", o);
  }
  if (rep.synced_before && rep.synced_after) {
    yyjson_mut_val* o = r.obj();
    r.add(o, "old", r.synced(*rep.synced_before));
    r.add(o, "new", r.synced(*rep.synced_after));
    r.add(root, "synced_lyrics", o);
  }
  // The options as given, so that a line of a batch says what was asked;
  // the dry run has a member of its own.
  yyjson_doc* given = changes_json ? yyjson_read(changes_json, std::strlen(changes_json), 0) : nullptr;
  // Frees the parsed changes on every return below. With no changes, or text that does not parse,
  // the pointer is null and the deleter is not called.
  std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)> given_owner(given, yyjson_doc_free);
  yyjson_val* options = given ? yyjson_obj_get(yyjson_doc_get_root(given), "options") : nullptr;
  // Missing changes, a root that is no object and an "options" member of another type all end as a
  // report without "options", not as an error.
  if (r.ok() && yyjson_is_obj(options)) {
    yyjson_mut_val* o = r.obj();
    size_t n = 0;
    yyjson_obj_iter it = yyjson_obj_iter_with(options);
    for (yyjson_val* k; r.ok() && (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      if (yyjson_equals_str(k, "dry_run")) continue;
      // Values of the parsed document cannot be linked into the mutable one, so key and value are
      // both copied into `d`.
      yyjson_mut_val* key = yyjson_val_mut_copy(d, k);
      yyjson_mut_val* val = yyjson_val_mut_copy(d, yyjson_obj_iter_get_val(k));
      if (!key || !val || !yyjson_mut_obj_add(o, key, val)) {
        // This return does not pass through write_out(), which otherwise frees the document, so it
        // has to be done here.
        yyjson_mut_doc_free(d);
        id3_set_error("oom");
        return nullptr;
      }
      n++;
    }
    // When "dry_run" was the only option given, nothing was copied and the member is left out.
    if (n) r.add(root, "options", o);
  }
  r.add(root, "changed", r.flag(rep.changed));
  r.add(root, "written", r.flag(rep.written));
  // rep.how is referenced and not copied, so it has to stay alive until write_out() has run.
  r.add(root, "how", r.lit(rep.how));
  r.add(root, "dry_run", r.flag(rep.dry_run));
  yyjson_mut_val* notes = r.arr();
  for (const std::string& n : rep.notes) {
    if (!r.ok()) break;
    r.push(notes, r.str(n));
  }
  r.add(root, "notes", notes);
  // The repaired text is a temporary that ends with this statement, so the document must take a
  // copy.
  if (error) r.add(root, "error", r.copy(utf8_clean(error).c_str()));
  return write_out(d, r.ok());
}


// ---- changes ---------------------------------------------------------------

int parse_changes(const char* json, change_set* out) {
  *out = change_set{};
  yyjson_read_err err;
  // Without YYJSON_READ_INSITU the text is only read. Strict JSON: no
  // comments, no trailing commas, no invalid UTF-8.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(json), std::strlen(json),
                                     YYJSON_READ_NOFLAG, nullptr, &err);
  // `out` was already reset, so it holds no earlier changes when the JSON does not parse. Lack of
  // memory gets the short message used everywhere else; a syntax error is reported with its byte
  // position in the input.
  if (!doc) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
      id3_set_error("oom");
    else
      id3_set_error("invalid changes JSON: %s (byte %zu)", err.msg, err.pos);
    return -1;
  }
  // The document is freed on every way out, an exception's included.
  std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)> owner(doc, yyjson_doc_free);
  change_parser p(out);
  // The parser writes into `out` while it checks, so a failure in a later member would leave the
  // earlier ones behind. Clearing it makes the result all or nothing: a caller sees either the
  // complete changes or none.
  if (p.root(yyjson_doc_get_root(doc)) != 0) {
    *out = change_set{};
    return -1;
  }
  return 0;
}

}  // namespace mirelune::lossless
