// The Tags of a Matroska or WebM file for the lossless family: each Tag
// with its Targets and SimpleTags (nested ones included) read into the
// common keys and native fields, edited so that every SimpleTag, Tag and
// Targets a change does not touch keeps its bytes, and written back as a
// new Tags element. Never installed.
//
// Which Tags speak for the file: those whose Targets name no edition,
// chapter or attachment, and no track but the first audio track (or 0,
// all tracks). Their level is the TargetTypeValue (30 track, 50 album, 60
// the set of discs); a Tag without one is read as track level, as ffmpeg
// means it, unless the file also has a Tag that says 30, in which case it
// is the album level, Matroska's default (mkvpropedit drops an explicit
// 50).
//
// Native names: the TagName upper-cased, the names of nested SimpleTags
// after their parent's, joined with "/" ("ARTIST/URL"); before them the
// Tag's TargetTypeValue and ":" when it states one ("50:LABEL_CODE"), and
// the UIDs it is bound to ("track=UID,chapter=UID:"), so that
// "chapter=2:TITLE" is the TITLE tag of chapter 2 and "DURATION" a tag
// without Targets.
#ifndef MIRELUNE_ID3_MATROSKA_TAGS_H
#define MIRELUNE_ID3_MATROSKA_TAGS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "matroska_layout.h"
#include "model/document.h"

namespace mirelune::lossless::mkv {

struct simple_tag {
  ebml::element e;          // in the image, unless `fresh`
  bool fresh = false;
  std::vector<ebml::element> parts;  // its children in order, as read
  std::string name;         // TagName as stored
  bool has_string = false, has_binary = false;
  std::string value;        // TagString
  uint64_t binary_bytes = 0;
  std::vector<simple_tag> kids;      // nested SimpleTags, as read

  // Edits.
  bool removed = false;
  bool dirty = false;                // the value changed
  std::vector<simple_tag> new_kids;  // nested ones added, after the others
  std::vector<simple_tag> after;     // SimpleTags added right after this one
};

struct tag_entry {
  ebml::element e;
  bool fresh = false;
  std::vector<ebml::element> parts;
  bool level_given = false;
  uint64_t level = 50;
  std::vector<uint64_t> uids[4];     // track, edition, chapter, attachment
  std::vector<simple_tag> simples;
  std::vector<simple_tag> appended;  // SimpleTags added at its end

  // Set by classify().
  bool file_scope = false;
  uint64_t level_read = 50;
};

struct tags_model {
  uint64_t audio_uid = 0;         // the first audio track's UID, 0 when none
  int elements = 0;               // Tags elements in the file
  ebml::element e;                // the first
  std::vector<ebml::element> parts;  // its children, as read
  bool crc = false;               // it holds a CRC-32 element
  std::vector<tag_entry> tags;    // of every Tags element, in order
  std::vector<tag_entry> added_front, added_back;  // new Tags
  std::string damage;
};

// Reads the Tags elements of the index from the image (each fetched
// whole) and tells which Tags speak for the file, the first audio track
// being `audio_uid` (0 when there is none).
void read_tags(const uint8_t* d, const layout& l, uint64_t audio_uid, tags_model* out);

// Adds the model's keys and native fields to `doc`. `info_title`, the
// Segment's title, is `title` when no Tag gives one.
void tags_to_document(const tags_model& m, const std::string& info_title, document* doc);

// Whether the document's `title` is the Segment's title alone.
bool title_from_info(const tags_model& m);

// Applies the tag and native changes (native names of attachments aside).
// 0, or -1 with a message for a refused native name.
int apply_tag_changes(tags_model* m, const change_set& ch);

// Where a new value of a common key goes, as id3_keys lists it: the
// level and the SimpleTag's name, a nested one after its parent's
// ("30:TITLE", "50:LABEL", "50:ORIGINAL/DATE_RELEASED"). A sort key is
// the flat name TagLib writes ("50:ALBUMSORT"), as it is when set alone;
// where the file holds the key it sorts, it nests under it as SORT_WITH.
std::string key_home(std::string_view key);

// Whether the edits changed anything.
bool tags_changed(const tags_model& m);

// The new Tags element: its old size width kept where it fits, a CRC-32
// made anew when it had one; empty when no Tag is left.
ebml::bytes serialise_tags(const uint8_t* d, const tags_model& m);

}  // namespace mirelune::lossless::mkv

#endif  // MIRELUNE_ID3_MATROSKA_TAGS_H
