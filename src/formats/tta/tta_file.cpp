// TrueAudio (.tta) for the lossless family. Its header gives the audio's
// properties. Its tags: an ID3v2 tag in front, which mutagen and TagLib
// write, makes the file read and written as an MP3's tags are (the ID3v2
// tag first, the APEv2 tag at the end beside it under "APE:", ID3v1
// following); without one the APEv2 tag at the end, which ffmpeg writes,
// is the file's tag, so a new tag never moves the audio.
//
// Header, numbers little-endian (22 bytes), after any ID3v2 tag:
//   "TTA1" | format (1 PCM, 2 encrypted) | channels (16) | bits (16)
//   | sample rate (32) | samples per channel (32) | CRC-32 of the above
// Then the seek table (a 32-bit size per frame of rate * 256 / 245
// samples, and a CRC), then the frames.

#include <algorithm>
#include <cstring>

#include "formats/apev2_family.h"
#include "tags/apev2/apev2_tag.h"
#include "model/document.h"
#include "formats/format.h"
#include "mirelune_id3.h"
#include "io/file_io.h"
#include "base/bytes.h"

namespace mirelune::lossless {
namespace {

constexpr uint64_t header_size = 22;

// start: of "TTA1"; floor: past the seek table.
using headers = container_headers;

void read_headers(const uint8_t* d, uint64_t len, headers* h, audio_info* a) {
  a->codec = "tta";
  const uint8_t* p = header_at(d, len, h, header_size, "TTA1", "no TrueAudio header");
  if (!p) return;
  const uint64_t at = h->start;
  const uint32_t channels = uint32_t{p[6]} | uint32_t{p[7]} << 8;
  const uint32_t bits = uint32_t{p[8]} | uint32_t{p[9]} << 8;
  const uint32_t rate = load_le32(p + 10), samples = load_le32(p + 14);
  if (uint32_t{p[4]} == 2) a->profile = "encrypted";
  if (channels) a->channels = int(channels);
  if (bits) a->bits_per_sample = int(bits);
  if (rate) a->sample_rate = rate;
  set_duration(a, samples, rate);
  const uint64_t frame = uint64_t{rate} * 256 / 245;
  const uint64_t frames = frame ? (samples + frame - 1) / frame : 0;
  const uint64_t table = frames * 4 + 4;
  h->floor = at + header_size;
  if (table > len - h->floor) {
    h->damage = "TrueAudio seek table runs past the end of the file";
    h->floor = len;
    return;
  }
  // The frames the table counts end where the tags at the end may begin:
  // a file that ends before them is cut short.
  uint64_t audio = 0;
  for (uint64_t i = 0; i < frames; i++) audio += load_le32(d + h->floor + i * 4);
  h->floor += table;
  if (audio > len - h->floor) h->damage = "TrueAudio frames run past the end of the file";
}

bool is_tta(const uint8_t* d, uint64_t len) { return magic_or_id3(d, len, "TTA1"); }

bool id3_in_front(const uint8_t* d, uint64_t len) { return front_id3_end(d, len) != 0; }

int refuse(const std::string& why) {
  id3_set_error("cannot update: %s", why.c_str());
  return -1;
}

}  // namespace

bool tta_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  if (!src.fetch(0, file_source::head_bytes)) return false;
  const uint64_t start = front_id3_end(src.data(), src.size());
  if (!src.fetch(start, header_size)) return false;
  // The seek table, four bytes a frame of about a second.
  const uint8_t* p = src.data() + start;
  if (src.size() - start >= header_size && std::memcmp(p, "TTA1", 4) == 0) {
    const uint64_t rate = load_le32(p + 10), frame = rate * 256 / 245;
    const uint64_t frames = frame ? (uint64_t(load_le32(p + 14)) + frame - 1) / frame : 0;
    if (!src.fetch(start + header_size, std::min(frames * 4 + 4, src.size() - start - header_size))) return false;
  }
  headers h;
  audio_info a;
  read_headers(src.data(), src.size(), &h, &a);
  if (id3_in_front(src.data(), src.size())) return mp3_fetch_all(src, scope, want_picture);
  return apev2::fetch_own_tail(src, h.floor, scope, want_picture);
}

int tta_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  if (!doc || !is_tta(data, len)) {
    id3_set_error("not a TrueAudio file");
    return -1;
  }
  headers h;
  audio_info a;
  read_headers(data, len, &h, &a);
  uint64_t audio_end = len;
  if (id3_in_front(data, len)) {
    if (mp3_read_all(data, len, doc, want_picture) != 0) return -1;
    // The end of the audio: where the tags at the end begin.
    apev2::tail t;
    apev2::locate_tail(data, len, h.floor, nullptr, fetch_scope::values, -1, &t);
    audio_end = t.start;
    if (!h.damage.empty()) {
      auto m = std::find_if(doc->tag.begin(), doc->tag.end(), [](const tag_member& x) { return x.name == "damage"; });
      if (m == doc->tag.end()) tag_writer{doc}.text("damage", h.damage);
    }
  } else {
    apev2::read_own(data, len, own_tags(data, len, h), doc, want_picture, &audio_end);
  }
  doc->format = "tta";
  set_bitrate(&a, audio_end > h.floor ? audio_end - h.start : 0);
  doc->audio = a;
  doc->has_audio = true;
  return 0;
}

int tta_plan_update(const uint8_t* data, uint64_t len, const change_set& changes, head_plan* plan) {
  if (!plan || !is_tta(data, len)) {
    id3_set_error("not a TrueAudio file");
    return -1;
  }
  headers h;
  audio_info a;
  read_headers(data, len, &h, &a);
  if (!h.damage.empty()) {
    id3_set_error("cannot update: damaged file: %s", h.damage.c_str());
    return -1;
  }
  if (id3_in_front(data, len)) {
    // Without the ID3v2 tag the APEv2 tag would be the file's own, its
    // items shown under other names: only a strip of both is offered.
    const update_options& o = changes.options;
    if (o.strip_id3 && !o.strip) {
      apev2::tail t;
      apev2::locate_tail(data, len, h.floor, nullptr, fetch_scope::values, -1, &t);
      if (t.ape.present)
        return refuse("strip_id3 would leave the APEv2 tag as the TrueAudio file's own tag, which shows "
                      "its items under other names (options.strip removes every tag)");
    }
    return front_id3_plan_update(data, len, changes, plan);
  }
  return apev2::plan_own(data, len, own_tags(data, len, h), changes, plan);
}

}  // namespace mirelune::lossless
