// APEv2 tags for the lossless family: the tags at the end of a file
// (APEv2, Lyrics3v2, ID3v1) located from the end, an APEv2 (or APEv1) tag
// read into the document, and the new tag an update writes, in which every
// item the changes leave alone is copied byte for byte in its place.
// Never installed.
//
// An APEv2 tag is its own format, carried by Monkey's Audio, WavPack,
// Musepack, TrueAudio and OptimFROG files as their tag, and by MP3 files
// (mp3gain's ReplayGain) beside the ID3v2 tag. Where it is the file's own
// tag its items that are not common keys show in native under their own
// key; where it sits beside another tag (MP3), under "APE:<key>".
#ifndef MIRELUNE_ID3_APEV2_TAG_H
#define MIRELUNE_ID3_APEV2_TAG_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "io/file_io.h"
#include "model/document.h"

namespace mirelune::lossless::apev2 {

// ---- the tag ---------------------------------------------------------------

// One item as stored. The key keeps the case it has in the file.
struct item {
  std::string key;
  uint32_t flags = 0;
  uint64_t off = 0;        // the item's first byte (its value size) in the image
  uint64_t value_off = 0;  // its value
  uint64_t value_len = 0;
  bool duplicate = false;  // an earlier item has this key, in another letter case
  uint64_t end() const { return value_off + value_len; }
  // 0 UTF-8 text, 1 binary, 2 external locator (a UTF-8 link), 3 reserved.
  int kind() const { return int((flags >> 1) & 3); }
};

struct tag {
  bool present = false;
  uint32_t version = 0;   // 2000 for APEv2, 1000 for APEv1
  uint64_t off = 0;       // the header, or the first item when there is none
  uint64_t end = 0;       // past the footer
  bool header = false;
  uint32_t flags = 0;     // the footer's tag flags
  uint32_t count = 0;     // the items the footer states
  uint64_t items_end = 0; // past the last item read
  std::vector<item> items;
  std::string damage;     // what ended the item walk early, or a size that lies
  bool located = false;   // its start is known: the footer's size holds
  uint64_t items_off() const { return off + (header ? 32 : 0); }
  uint64_t padding() const { return end - 32 - items_end; }
};

// A Lyrics3v2 tag: "LYRICSBEGIN", fields (id of 3 letters, size as 5
// digits, Latin-1 text), the tag's size as 6 digits, "LYRICS200".
struct lyrics3_field {
  std::string id;
  uint64_t off = 0, len = 0;  // the text
};
struct lyrics3 {
  bool present = false;
  uint64_t off = 0, end = 0;
  std::vector<lyrics3_field> fields;
  std::string damage;
  bool located = false;  // its start is known
};

// The tags at the end of a file, in file order: any of an APEv2 tag and a
// Lyrics3v2 tag (either first), then an ID3v1 tag, which is always last.
struct tail {
  uint64_t start = 0;  // where the first of them begins: the audio ends there
  tag ape;
  lyrics3 lyrics;
  bool ape_first = true;  // the APEv2 tag lies before the Lyrics3v2 tag
  bool v1 = false;
  uint64_t v1_off = 0;
  // A damage of the APEv2 tag or the Lyrics3v2 tag: their bounds are then
  // not known for sure, and what they hold may not be rewritten.
  std::string damage() const;
};

// Locates the tags at the end of the image, none of them starting before
// `floor` (the end of what the file holds before its audio: an ID3v2 tag,
// the container's headers). With `src`, each range is fetched before it is
// looked at: the footers, every item's header and text, a picture's first
// bytes (all of picture `want_picture`, counted among the cover items), or
// with `everything` all of the tags. false only when a fetch fails.
bool locate_tail(const uint8_t* d, uint64_t len, uint64_t floor, file_source* src,
                 fetch_scope scope, int want_picture, tail* out);

// Where the audio would end with every tag at the end gone: the tags
// locate_tail finds, again and again, for files that carry more than one
// (a second APEv2 tag, an ID3v1 tag before an APEv2 tag). `damage` names
// a tag whose bounds do not hold; *start is then where it ends. false only
// when a fetch fails.
bool tags_start(const uint8_t* d, uint64_t len, uint64_t floor, file_source* src, uint64_t* start,
                std::string* damage);

// ---- keys: shared by the reader and the writer --------------------------------

// Item keys compare without regard to letter case.
bool same_key(std::string_view a, std::string_view b);
// The common key an item's name stands for ("albumartist" for "Album
// Artist", "comment:rip" for "Comment:rip"), or "" for a native one. The
// Performer item holds "Name (role)" values and is read value by value.
std::string key_of(std::string_view name);
// The name a new item for a common key gets ("Year" for date).
std::string name_for(const std::string& key);
// A key an item may have: 2-255 bytes of 0x20-0x7E, and none of the names
// that mark other tags (ID3, TAG, OggS, MP+).
bool valid_key(std::string_view key);
// The picture type a "Cover Art (...)" key names (unknown names: 0), -1
// for any other key; and the key for a new picture of a type ("" past 20).
int picture_type_of(std::string_view key);
std::string picture_key(int type);
// Where the image starts in the first `n` bytes of a cover item's value:
// past the name and its NUL, or 0 for a bare JPEG or PNG.
size_t cover_data_at(const uint8_t* p, size_t n);
// A text item's values: its bytes apart at every NUL (an empty part is a
// value too).
std::vector<std::string> split_values(std::string_view value);
// One value of a text item as UTF-8. APEv2 defines its texts as UTF-8
// (an invalid sequence shows as U+FFFD); APEv1 (`version` 1000) leaves
// them undefined, and old Windows taggers wrote their code page there, so
// a value that is not UTF-8 is read in the legacy code page in force
// (Latin-1 without one).
std::string value_text(std::string_view value, uint32_t version);
// The Performer item holds "Name (role)" values, as Picard writes them.
bool is_performer(std::string_view key);
bool performer_role(std::string_view v, std::string* name, std::string* role);

// ---- the document ------------------------------------------------------------

// How an APEv2 tag sits in its file.
enum class role {
  own,     // the file's tag: native keys as stored, covers are pictures
  beside,  // beside an ID3v2 tag (MP3): native keys "APE:<key>", covers native
};

constexpr std::string_view native_prefix = "APE:";

// Adds the tag's items to the document: common keys to tags (for `beside`
// only the keys `doc` lacks), the rest to native, the cover items (`own`)
// to pictures, the bytes of picture `want_picture` copied. A second item
// whose key differs from another's only in letter case is damage, shown
// under its own key.
void to_document(const uint8_t* d, const tag& t, role r, document* doc, int want_picture);

// Whether a native name is an APEv2 item's and compares without regard to
// case: `own` every name, `beside` those under "APE:".
bool native_nocase(role r, std::string_view name);

// ---- updates -----------------------------------------------------------------

// The new tag for the changes: header, items, padding, footer. Every item
// the changes do not name is copied byte for byte in its order; a changed
// key takes the place of its first item, keeping its key's spelling and
// its flags; new items come last. `beside`: common keys change only items
// that exist; native changes name "APE:<key>" (others are not this tag's
// and are left alone). The tag keeps its room when the new items fit it
// within the padding band (for a file of `file_size` bytes), else it gets
// fresh padding; options.padding asks for an exact room instead. A strip
// (options.strip) starts from no item, the covers of an `own` tag left for
// a picture list to keep, and leaves no tag at all when nothing is set.
// `out` is empty when the file has no tag and none is needed, or when a
// strip leaves none. An APEv1 tag is written as APEv2, its texts in UTF-8
// as value_text() reads them; "reencode" with a code page rewrites it so
// even when nothing else changes. *changed says
// whether the tag differs from the old one. 0, or -1 with a message ("cannot
// update: ..."): a damaged tag, a native name that is a common key's, a
// key no APEv2 item can have, two pictures of one type.
int plan_tag(const uint8_t* d, const tag& old, role r, const change_set& changes,
             uint64_t file_size, std::vector<uint8_t>* out, bool* changed);

// Whether the changes name anything an APEv2 tag in role `r` holds or
// would hold: for `beside`, an "APE:" native name or a common key that one
// of the tag's items maps to; for an APEv1 tag also "reencode" with a code
// page.
bool touches(const uint8_t* d, const tag& t, role r, const change_set& changes);

// The tail tags as the plan's trailer, in their old order, the APEv2 tag
// replaced by `ape` (`ape_changed`; a tag added where there was none goes
// first) and the ID3v1 tag by `v1`: the file's new ID3v1 tag, last (an
// old one rewritten or kept, or one added), or none when empty (an old
// one goes). The trailer
// starts with the first tag that changes, or with the ID3v1 tag when none
// does; keep_to is where it starts (`len` for an empty trailer).
void put_tail(const uint8_t* d, uint64_t len, const tail& t, const std::vector<uint8_t>& ape,
              bool ape_changed, const std::vector<uint8_t>& lyrics, bool lyrics_changed,
              const std::vector<uint8_t>& v1, head_plan* plan);

// The Lyrics3v2 tag without the fields whose "LYRICS3:<id>" the changes
// remove (every field of that id): *changed when any goes, `out` then the
// new tag, empty when no field is left. Fields cannot be set: -1 with a
// message, as for a damaged tag that loses a field.
int plan_lyrics3(const uint8_t* d, const lyrics3& l, const change_set& changes, std::vector<uint8_t>* out,
                 bool* changed);

// The trailer of a file whose own tag is at its front (MP3; TrueAudio with
// an ID3v2 tag): the tags at the end in their order, the APEv2 tag
// following the "APE:" native changes and the common keys its items hold,
// the Lyrics3v2 tag losing the fields the changes remove, the ID3v1 tag
// `v1` as put_tail takes it. *same: the trailer is the file's old end. 0, or -1 with a message.
int plan_beside_tail(const uint8_t* d, uint64_t len, const tail& t, const change_set& changes,
                     const std::vector<uint8_t>& v1, head_plan* plan, bool* same);

// ---- files whose tag is an APEv2 tag at their end ----------------------------------
//
// Monkey's Audio, WavPack, Musepack, TrueAudio without an ID3v2 tag,
// OptimFROG. The container's code reads its own headers; the tags at the
// end are read and planned here, so the audio is never looked at, and an
// update is a new end of the file: written in place when the new tags fill
// the old ones' room, else the tail rewritten, the audio never moved.

struct own_file {
  uint64_t floor = 0;   // past the container's headers: no tag at the end starts before
  std::string damage;   // of the container's headers
  int id3_major = 0;    // an ID3v2 tag in front, kept as it is
  uint64_t id3_bytes = 0;
};

// Makes real what read_own (values) or plan_own (everything) looks at.
bool fetch_own_tail(file_source& src, uint64_t floor, fetch_scope scope, int want_picture);

// The tag members (kind "apev2", "apev1", "id3v1" for an ID3v1 tag alone,
// "none"; bytes, padding, id3v1, and where they apply lyrics3v2,
// read_only, id3 and id3_bytes, damage), the tags, native fields and
// pictures, the ID3v1 tag filling the keys the APEv2 tag lacks. *audio_end:
// where the tags at the end begin.
void read_own(const uint8_t* d, uint64_t len, const own_file& f, document* doc, int want_picture,
              uint64_t* audio_end);

// The new end of the file: head empty, the file kept up to its tags, the
// new tags as the trailer. Refused when the headers or the tags are
// damaged ("cannot update: damaged file: ...", "... damaged tag: ...").
int plan_own(const uint8_t* d, uint64_t len, const own_file& f, const change_set& changes,
             head_plan* plan);

// ---- Lyrics3v2 -----------------------------------------------------------------

// The Lyrics3v2 fields into native, each as "LYRICS3:<id>" with its text
// (Latin-1, lines as they are).
void lyrics3_to_document(const uint8_t* d, const lyrics3& l, document* doc);

constexpr std::string_view lyrics3_prefix = "LYRICS3:";

}  // namespace mirelune::lossless::apev2

#endif  // MIRELUNE_ID3_APEV2_TAG_H
