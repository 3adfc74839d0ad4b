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

#include "io/file_io.h"
#include "formats/format.h"
#include "model/document.h"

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

}  // namespace mirelune::lossless

#endif  // MIRELUNE_ID3_APEV2_FAMILY_H
