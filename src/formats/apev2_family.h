// The containers whose tag is an APEv2 tag at their end, for the lossless
// family: Monkey's Audio (.ape), WavPack (.wv), Musepack (.mpc), TrueAudio
// (.tta) and OptimFROG (.ofr, .ofs). Each reads its own headers for the
// audio's properties and where its audio starts, and leaves the tags at
// the end to the APEv2 code (tags/apev2/apev2_tag.h). Never installed.
//
// Per format, as the other formats of formats/format.h: fetch_all makes real
// the headers (a few KiB, never the audio) and the tags at the end;
// read_all fills the document, the audio included (has_audio); plan_update
// plans the new end of the file. A file whose headers are damaged reads
// with "damage" as far as they go and is refused for update.
#ifndef MIRELUNE_ID3_APEV2_FAMILY_H
#define MIRELUNE_ID3_APEV2_FAMILY_H

#include <cstdint>
#include <string>

#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"
#include "tags/apev2/apev2_tag.h"

namespace mirelune::lossless {

bool ape_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int ape_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int ape_plan_update(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan);

bool wavpack_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int wavpack_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int wavpack_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                        head_plan* plan);

// SV7 and SV8 read and written; SV4-SV6, which have no magic and are told
// by their header bits and a .mpc/.mp+/.mpp name, read only.
bool musepack_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int musepack_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int musepack_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                         head_plan* plan);

// TrueAudio with an ID3v2 tag in front is read and written as an MP3's
// tags are (the ID3v2 tag, with the APEv2 items under "APE:"); without
// one, its APEv2 tag at the end is its tag.
bool tta_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int tta_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int tta_plan_update(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan);

bool optimfrog_fetch_all(file_source& src, fetch_scope scope, int want_picture);
int optimfrog_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture);
int optimfrog_plan_update(const uint8_t* data, uint64_t len, const change_set& changes,
                          head_plan* plan);

// ---- shared by them ------------------------------------------------------------

// The end of an ID3v2 tag at the start of the bytes (header, body, a v2.4
// footer), 0 when there is none; its major version in *major. Some taggers
// put one in front of Monkey's Audio, WavPack, Musepack and OptimFROG
// files too.
uint64_t front_id3_end(const uint8_t* d, uint64_t len, int* major = nullptr);

enum class apev2_container { none, ape, wavpack, musepack, tta, optimfrog };

// Which of them begins at `p` (its magic: "MAC ", "wvpk", "MP+" SV7 or
// "MPCK", "TTA1", "OFR "), from `n` bytes.
apev2_container container_at(const uint8_t* p, uint64_t n);

// A Musepack SV4-SV6 header at `p`: no magic, so the caller asks for a
// .mpc, .mp+ or .mpp file name too.
bool musepack_old_at(const uint8_t* p, uint64_t n);

// Duration and sample count from `samples` at `rate` (nothing when the
// rate is unknown), and the average bitrate of `bytes` of audio over it.
void set_duration(audio_info* a, uint64_t samples, uint64_t rate);
void set_bitrate(audio_info* a, uint64_t bytes);

// What a container's headers tell the tags at its end: where the
// container begins (past any ID3v2 tag in front), the floor no tag at the
// end starts below, and what is damaged in them.
struct container_headers {
  uint64_t start = 0;
  uint64_t floor = 0;
  std::string damage;
};

// Where the container's headers begin, past any ID3v2 tag in front:
// h->start there and h->floor no further than the file; nullptr, with
// `none` as the damage, when fewer than `min` bytes or no `magic` stand
// there.
const uint8_t* header_at(const uint8_t* d, uint64_t len, container_headers* h, uint64_t min, const char* magic,
                         const char* none);

// Bytes that begin with the container's four-byte `magic`, or with an
// ID3v2 tag that may stand in front of it.
bool magic_or_id3(const uint8_t* d, uint64_t len, const char* magic);

// One of them whose tags are all at its end and whose headers `read`
// fills from memory: its name in the document, its magic, and the error
// for bytes that are not one.
struct end_tagged {
  const char* format;
  const char* magic;
  const char* not_it;
  void (*read)(const uint8_t* d, uint64_t len, container_headers* h, audio_info* a);
};

// Its fetch_all, for headers that lie within `head` bytes past any ID3v2
// tag in front; its read_all and plan_update: the headers, then the tags
// at the end above their floor, beside the ID3v2 tag in front (which only
// a strip removes).
bool fetch_end_tagged(const end_tagged& c, uint64_t head, file_source& src, fetch_scope scope,
                      int want_picture);
int read_end_tagged(const end_tagged& c, const uint8_t* data, uint64_t len, document* doc, int want_picture);
int plan_end_tagged(const end_tagged& c, const uint8_t* data, uint64_t len, const change_set& changes,
                    head_plan* plan);

// The file as the APEv2 code sees it: the floor and damage of `h`, and
// the ID3v2 tag in front, kept unless a strip removes it.
apev2::own_file own_tags(const uint8_t* d, uint64_t len, const container_headers& h);

// The document of a file whose tags are all at its end, once doc->audio
// holds what the headers gave: the tags of `f`, the format's name, and the
// bitrate over the bytes from the container's start to the tags.
void read_end_tags(const uint8_t* d, uint64_t len, const container_headers& h, const apev2::own_file& f,
                   const char* format, document* doc, int want_picture);

}  // namespace mirelune::lossless

#endif  // MIRELUNE_ID3_APEV2_FAMILY_H
