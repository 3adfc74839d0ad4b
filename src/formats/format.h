// What each container offers the lossless entry points: a fetch planner,
// a reader, an update planner, padding growth and audio properties, per
// format. The entry points reach them through the format table. Never
// installed.
#ifndef MIRELUNE_FORMATS_FORMAT_H
#define MIRELUNE_FORMATS_FORMAT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/file_io.h"
#include "model/document.h"
#include "tags/id3v2/id3v2_tag.h"  // MP3: the ID3 tags at both ends

namespace mirelune::lossless {

// Per format: fetch, parse, plan.
//  - *_fetch_all: makes real every byte the parser (and, for `everything`,
//    the planner) looks at, plus the whole of picture `want_picture` (-1:
//    none). false with a message when reading fails.
//  - *_read_all: walks the image (sparse: bytes not fetched read as
//    zeros) into `doc`, copying the bytes of picture `want_picture` into
//    its `data`. 0; -1 with a message when the image is not of the kind.
//  - *_plan_update: the new head for the changes, from an image fetched
//    with `everything`. 0, or -1 with a message ("cannot update: damaged
//    tag: ..." when the tag cannot be parsed safely, or a refused change);
//    nothing is written on -1.

// Adds `extra` bytes of padding to a planned head, so that the kept audio
// can land at its old place within a file system block and be shared, not
// copied. false when the head cannot take them (FLAC: fewer than 4 bytes
// with no PADDING block to grow); the plan is then as it was.
bool flac_grow_padding(head_plan* plan, uint64_t extra);

bool flac_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int flac_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int flac_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                     head_plan* plan);

bool mp4_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int mp4_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int mp4_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan);
bool mp4_grow_padding(head_plan* plan, uint64_t extra);

// The MP4 vocabulary the reader and the planner share: the common key an
// item type is the home of ("" none; trkn is "tracknumber", disk
// "discnumber", gnre "genre"), the key of a freeform item ("" for a native
// one), the item type a key is written to (the first of the reader's list:
// ©gen for "genre", trkn for "tracknumber"), and the freeform name a key is
// written under ("" when it has none).
std::string mp4_item_key(const char type[4]);
bool mp4_item_home(std::string_view key, char type[4]);
std::string mp4_freeform_key(std::string_view mean, std::string_view name);
std::string mp4_freeform_name(std::string_view key);

// WAV (RIFF; RF64 read only) and AIFF/AIFF-C, in formats/iff/. The
// reader fills the audio properties itself (from "fmt " or COMM) and sets
// has_audio; the ID3 chunk's tag goes through the ID3 code below.
bool riff_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int riff_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int riff_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                     head_plan* plan);
bool riff_grow_padding(head_plan* plan, uint64_t extra);
// The major version of the ID3 chunk's tag, 0 when there is none.
int riff_id3_major(const uint8_t* data, uint64_t len);

// ASF: WMA, and WMV's audio (formats/asf/). The attributes of the
// Content Description, Extended Content Description, Metadata and
// Metadata Library objects; the reader fills the audio properties itself
// (File Properties, Stream Properties) and sets has_audio. An update
// rebuilds the Header Object, every object it does not change byte for
// byte, and keeps the Data Object and what follows it; a Padding Object
// gives the room that keeps the header's size.
bool asf_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int asf_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int asf_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan);
bool asf_grow_padding(head_plan* plan, uint64_t extra);

// Ogg Vorbis, Opus and Speex (ogg_comments.cpp), Ogg FLAC (below): the
// comment header of the first stream of those kinds. An update rebuilds
// the comment packet (FLAC: the metadata block packets) and the header
// pages after the first; the later pages stay byte for byte when the
// header keeps its page count (the packet, or FLAC's PADDING block, is
// padded for that), else they are renumbered, which needs the whole file
// (whole_file).
bool ogg_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int ogg_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int ogg_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan);
// Ogg FLAC (formats/ogg/ogg_flac.cpp): the FLAC-in-Ogg mapping, whose
// header packets after the first are FLAC metadata blocks. ogg_read_all
// and ogg_plan_update hand a FLAC stream's headers, walked already, to
// these; the VORBIS_COMMENT and PICTURE blocks go through the FLAC and
// Vorbis-comment code, the pages through the page layer below.
namespace ogg {
struct headers;
}
int ogg_flac_read(const ogg::headers& h, document* doc, int want_picture);
int ogg_flac_plan(const uint8_t* data, uint64_t len, const ogg::headers& h,
                  const change_set& changes, head_plan* plan);

// Audio properties of an Ogg stream (ogg_audio.cpp), as the *_audio_fetch
// and *_audio_read pairs below do for the other formats: the
// identification header and the last page's granule position (one read of
// the file's last 64 KiB).
bool ogg_audio_fetch(file_source& src);
void ogg_audio_read(const uint8_t* data, uint64_t len, audio_info* out);

// Matroska and WebM (src/formats/matroska/): the Tags (Targets and
// SimpleTags), Info, the first audio track and the image attachments as
// pictures, found through the SeekHead, never by reading the clusters. An
// update rewrites the Tags and Attachments elements in the room of the
// Voids beside them, else voids them and writes them at the Segment's end,
// with every SeekHead entry following; the reader fills the audio itself.
bool mkv_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int mkv_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int mkv_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan);

// ---- audio properties --------------------------------------------------------

// Per format, beside its reader (formats/<container>/<container>_audio.cpp),
// for the formats whose tags say nothing of the audio. Each finds where
// the audio starts itself (past any ID3v2 tags, past the FLAC metadata
// blocks), so it needs nothing from the format's reader.
//  - *_audio_fetch: makes real the few headers *_audio_read looks at (a few
//    KiB: the first MPEG frames and the file's last bytes; STREAMINFO and
//    the block headers; the MP4 box headers down to "stsd"). false with a
//    message only when reading fails.
//  - *_audio_read: the properties from the image (sparse: bytes not fetched
//    read as zeros). Never fails: damage or an unknown stream leaves
//    members unknown; only running out of memory throws, as everywhere
//    behind the entry points.
bool mp3_audio_fetch(file_source& src);
void mp3_audio_read(const uint8_t* data, uint64_t len, audio_info* out);
bool flac_audio_fetch(file_source& src);
void flac_audio_read(const uint8_t* data, uint64_t len, audio_info* out);
bool mp4_audio_fetch(file_source& src);
void mp4_audio_read(const uint8_t* data, uint64_t len, audio_info* out);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_FORMATS_FORMAT_H
