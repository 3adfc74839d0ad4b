// Matroska and WebM for the lossless family: the Segment-level index of a
// file (which top-level elements are where, found through the SeekHead
// and never by reading the clusters' contents), the readers of the
// elements the document shows, and the Segment-level rewrite an update is
// planned with. Never installed.
//
//   EBML header (DocType "matroska" or "webm")
//   Segment
//     SeekHead   ID -> position (from the Segment's data) of the others
//     Void       room a writer left for later
//     Info       timestamp scale, duration, title, muxing and writing apps
//     Tracks     TrackEntry: UID, type, codec, Audio (rate, channels, bits)
//     Chapters   EditionEntry / ChapterAtom
//     Attachments AttachedFile: name, media type, description, data, UID
//     Tags       Tag: Targets (level, UIDs) and SimpleTags, nested
//     Cluster... the media, never read
//     Cues       the seek index into the clusters
//
// Muxers put the metadata in front of the clusters (ffmpeg, and
// mkvmerge's reserved room), behind them (mkvmerge's Tags and Cues,
// whatever mkvpropedit appends), or, rarely, among them. The index knows
// three stretches: the front (the elements one after another from the
// Segment's start to the first Cluster), the tail (the elements one after
// another that end the Segment) and, between them, what the SeekHead or a
// bounded scan of the top-level headers found.
#ifndef MIRELUNE_ID3_MATROSKA_LAYOUT_H
#define MIRELUNE_ID3_MATROSKA_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "io/file_io.h"
#include "model/document.h"
#include "ebml.h"

namespace mirelune::lossless::mkv {

// ---- element IDs ---------------------------------------------------------------

namespace id {
constexpr uint32_t ebml = 0x1A45DFA3, doctype = 0x4282, doctype_version = 0x4287,
                   doctype_read_version = 0x4285, max_id_length = 0x42F2,
                   max_size_length = 0x42F3;
constexpr uint32_t segment = 0x18538067, seekhead = 0x114D9B74, seek = 0x4DBB,
                   seek_id = 0x53AB, seek_position = 0x53AC;
constexpr uint32_t info = 0x1549A966, timestamp_scale = 0x2AD7B1, duration = 0x4489,
                   title = 0x7BA9, muxing_app = 0x4D80, writing_app = 0x5741;
constexpr uint32_t tracks = 0x1654AE6B, track_entry = 0xAE, track_number = 0xD7,
                   track_uid = 0x73C5, track_type = 0x83, codec_id = 0x86,
                   codec_private = 0x63A2, codec_delay = 0x56AA, audio = 0xE1,
                   sampling_frequency = 0xB5, output_sampling_frequency = 0x78B5,
                   channels = 0x9F, bit_depth = 0x6264;
constexpr uint32_t cluster = 0x1F43B675, cues = 0x1C53BB6B, chapters = 0x1043A770;
constexpr uint32_t attachments = 0x1941A469, attached_file = 0x61A7,
                   file_description = 0x467E, file_name = 0x466E, file_media_type = 0x4660,
                   file_data = 0x465C, file_uid = 0x46AE;
constexpr uint32_t tags = 0x1254C367, tag = 0x7373, targets = 0x63C0,
                   target_type_value = 0x68CA, target_type = 0x63CA, tag_track_uid = 0x63C5,
                   tag_edition_uid = 0x63C9, tag_chapter_uid = 0x63C4,
                   tag_attachment_uid = 0x63C6, simple_tag = 0x67C8, tag_name = 0x45A3,
                   tag_language = 0x447A, tag_string = 0x4487, tag_binary = 0x4485;
}  // namespace id

// ---- the index -------------------------------------------------------------------

// A SeekHead entry: the element `id` at `pos` bytes into the Segment's data.
struct seek_entry {
  uint32_t id = 0;
  uint64_t pos = 0;
};

struct layout {
  bool ebml = false;                // the file starts with an EBML header
  std::string doctype;              // "matroska", "webm", or what the file says
  uint64_t doctype_version = 0, doctype_read_version = 0;
  int max_id = 4, max_size = 8;     // from the EBML header
  ebml::element segment;
  bool has_segment = false;
  uint64_t seg_data = 0;            // where the Segment's children start
  uint64_t seg_end = 0;             // where they end (the file's end for an unknown size)
  bool live = false;                // the Segment's size is unknown
  // Every top-level element found but the clusters, by offset.
  std::vector<ebml::element> elements;
  uint64_t front_end = 0;           // where the front run stops: the first Cluster
  bool cluster_seen = false;        // a Cluster was met
  uint64_t tail_start = 0;          // where the tail run starts (seg_end: no tail)
  std::vector<seek_entry> seeks;    // every entry of every SeekHead read
  int seekheads = 0;
  bool scanned = false;             // the clusters' headers were walked for the Tags
  bool end_known = false;           // an element is known to end where the Segment does
  bool unknown_sized = false;       // a top-level element other than the Segment has no size
  std::string damage;               // the first damage met, "" when none

  // The first element with this ID, or NULL.
  const ebml::element* first(uint32_t id) const;
  // How many elements with this ID were found.
  int count(uint32_t id) const;
};

// Builds the index of an image. With `src`, each header and each SeekHead
// is fetched before it is looked at; false only when a fetch fails. A file
// that is not EBML leaves `ebml` false; damage ends a walk and is named in
// `damage`, keeping what was found before it. With `find_end` (an update,
// which may move what lies behind the clusters), the clusters' headers are
// walked too, at most 65536 of them, so that every element is known to
// be where the SeekHead says and the Segment to end where an element does.
bool build_layout(const uint8_t* d, uint64_t len, file_source* src, layout* out,
                  bool find_end = false);

// Whether an element lies in the front run, in the tail run, or neither.
enum class stretch { front, tail, middle };
stretch where(const layout& l, const ebml::element& e);

// ---- pictures and attachments ------------------------------------------------------

struct attachment {
  ebml::element e;            // the AttachedFile
  std::string name, mime, description;
  uint64_t uid = 0;
  bool has_data = false;
  ebml::element data;         // FileData
  bool image() const { return mime.compare(0, 6, "image/") == 0; }
};

// The AttachedFile elements of an Attachments element, in order; `damage`
// names what ended the walk early.
std::vector<attachment> read_attachments(const uint8_t* d, const ebml::element& atts,
                                         std::string* damage);

// The picture type an attachment's file name stands for: cover.*,
// cover_land.*, small_cover.*, small_cover_land.* are front covers (3);
// the names new pictures are given (back.*, leaflet.*, ...) their type; any
// other image 0.
int picture_type_of_name(const std::string& name);
// The name a new picture of that type is given, before its extension.
const char* picture_type_name(int type);

// ---- the Segment-level rewrite ------------------------------------------------------

// One top-level element an update writes anew.
struct rewrite {
  uint32_t id = 0;
  const ebml::element* old = nullptr;  // the element in the file; NULL for a new one
  ebml::bytes bytes;                   // the new element; empty to remove it
  bool optional = false;               // written only where it fits in place (Info)
  int64_t padding = -1;                // bytes of Void right after it, when asked (2 or more, or 0)
  bool done = false;                   // out: it was written (an optional one may not be)
};

// Plans an update of the Segment that writes `rewrites`, keeping every
// other element byte for byte:
//  - an element is rewritten in its room (itself and the Voids around it),
//    the rest of the room a Void, so that the file keeps its length and the
//    update is made in place; a new one goes into a Void before the
//    clusters that can take it;
//  - one that does not fit becomes a Void where it was and is written at
//    the Segment's end with fresh padding (a Void after it); in the tail,
//    the tail is laid out again instead, the following elements moved;
//  - every SeekHead entry follows the element it points to; an element
//    that leaves the front gets an entry if it had none (refused when no
//    SeekHead can take it: "cannot update: the SeekHead has no room for
//    another entry");
//  - an element with its `padding` asked for is followed by a Void of
//    exactly that size (none for 0): in its room before the clusters,
//    what is left of the room a Void in front of it; else at the end;
//    in the tail, which is laid out again, the file shrinks or grows;
//  - the Segment's size is written anew in the width it had.
// `plan` gets the front of the file (up to the first Cluster) as its head,
// the clusters as the kept range and the tail (and what follows the
// Segment) as its trailer. An element among the clusters makes the plan
// ask for the whole file (needs_whole_file) when the clusters before or
// after it are small, else it is refused. 0, or -1 with a message.
int plan_segment(const uint8_t* d, uint64_t len, const layout& l, std::vector<rewrite>& rewrites,
                 head_plan* plan);

}  // namespace mirelune::lossless::mkv

#endif  // MIRELUNE_ID3_MATROSKA_LAYOUT_H
