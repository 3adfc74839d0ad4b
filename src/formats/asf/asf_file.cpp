// ASF (WMA, and the audio of WMV) for the lossless family: the vocabulary
// of WM attribute names, the header's attributes read into the document,
// and the audio's properties from the File Properties and Stream
// Properties objects. The header walk is asf_header.cpp's; the update plan
// asf_update.cpp's.
//
// The document shows attributes in this order: the Content Description's
// texts, then the Extended Content Description's, the Metadata's and the
// Metadata Library's descriptors. Writers spread the values of one name
// over several of them (ffmpeg copies the title into a "title" descriptor
// beside the Content Description's, TagLib a description): a key shows the
// values of each place once, and a place that repeats another's values
// exactly is not shown again.
//
//   File Properties (after the object head): file id:16 file size:8
//     creation:8 packets:8 play duration:8 send duration:8 (100 ns units)
//     preroll:8 (ms) flags:4 min/max packet size:4+4 max bitrate:4
//   Stream Properties: stream type:16 error correction type:16
//     time offset:8 type-specific length:4 error correction length:4
//     flags:2 reserved:4 | type-specific data (audio: WAVEFORMATEX,
//     format tag:2 channels:2 rate:4 bytes per second:4 block align:2
//     bits:2 ...) | error correction data
//   Codec List: reserved:16 count:4 | count x (type:2 name length:2
//     (characters) name, description length:2 description, info length:2
//     info)

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "base/text.h"
#include "formats/asf/asf_layout.h"
#include "mirelune_id3.h"
#include "model/document.h"
#include "model/vocabulary.h"
#include "formats/format.h"
#include "io/file_io.h"
#include "base/bytes.h"

namespace mirelune::lossless {
namespace asf {
namespace {

// ---- the WM names of the common keys ----------------------------------------

// The WM names are the vocabulary table's asf column: the first is the one
// new attributes get, the others are read too. A new attribute is Unicode
// text but for these, whose readers expect a number. The data types are
// ASF's own encodings, which the model cannot name, and two keys do not
// earn the table a column, so they stay here.
struct typed_key {
  const char* key;
  uint16_t type;
};
constexpr typed_key typed_keys[] = {
    {"compilation", type_bool},
    {"rating", type_dword},
};

// Keys that carry a qualifier after a colon: stored as the prefix
// upper-cased and the qualifier as given ("COMMENT:rip notes").
constexpr const char* family_keys[] = {"comment:", "lyrics:", "performer:"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(uint8_t(c)));
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(uint8_t(c)));
  return out;
}

// The row of a key with a WM name, or NULL.
const vocabulary_row* home_of(std::string_view key) {
  const vocabulary_row* r = vocabulary_row_of(key);
  return r && r->asf[0] ? r : nullptr;
}

uint16_t new_type(std::string_view key) {
  for (const typed_key& t : typed_keys)
    if (key == t.key) return t.type;
  return type_unicode;
}

// A key stored under its own name: a common key without a WM name. The
// ambiguous MusicBrainz name is input only.
bool generic_key(const std::string& key) {
  return is_common_key(key) && !home_of(key) && key != "musicbrainz_trackid" &&
         key.find(':') == std::string::npos;
}

struct codec_name {
  uint16_t tag;  // WAVEFORMATEX's format tag
  const char* name;
};
constexpr codec_name codecs[] = {
    {0x0160, "wmav1"}, {0x0161, "wmav2"},       {0x0162, "wmapro"}, {0x0163, "wmalossless"},
    {0x000a, "wmavoice"}, {0x0001, "pcm"},      {0x0003, "pcm_float"}, {0x0055, "mp3"},
    {0x0050, "mp2"},   {0x2000, "ac3"}};

constexpr uint8_t audio_media[16] = {0x40, 0x9e, 0x69, 0xf8, 0x4d, 0x5b, 0xcf, 0x11,
                                     0xa8, 0xfd, 0x00, 0x80, 0x5f, 0x5c, 0x44, 0x2b};

uint32_t le16(cursor& c) {
  const uint8_t* p = c.pos();
  return c.skip(2) ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : 0;
}
uint64_t le64(cursor& c) {
  const uint64_t lo = c.le32();
  return lo | uint64_t{c.le32()} << 32;
}

int64_t rounded(uint64_t v, uint64_t den) { return int64_t((v + den / 2) / den); }

void read_audio(const uint8_t* d, const header& h, audio_info* out) {
  *out = audio_info();
  bool stream = false;
  for (const object& o : h.top) {
    cursor c(d + o.off + object_head, size_t(o.size - object_head));
    if (o.k == kind::file_properties) {
      c.skip(16 + 8 + 8 + 8);  // file id, file size, creation date, packets
      const uint64_t play = le64(c);
      le64(c);  // send duration
      const uint64_t preroll = le64(c);
      const uint32_t flags = c.le32();
      // A broadcast file states no duration; a preroll past the play
      // duration is damage.
      const uint64_t ms = play / 10000;
      if (c.ok() && !(flags & 1) && play && ms >= preroll && ms - preroll < (uint64_t{1} << 62))
        out->duration_ms = int64_t(ms - preroll);
    } else if (o.k == kind::stream_properties && !stream) {
      cursor type = c.sub(16);
      c.skip(16 + 8);  // error correction type, time offset
      const uint32_t specific = c.le32();
      c.skip(4 + 2 + 4);  // error correction length, flags, reserved
      cursor w = c.sub(specific);
      if (!c.ok() || std::memcmp(type.pos(), audio_media, 16) != 0) continue;
      stream = true;  // the first audio stream
      const uint32_t tag = le16(w);
      const uint32_t channels = le16(w);
      const uint32_t rate = w.le32();
      const uint32_t bytes_per_second = w.le32();
      le16(w);  // block align
      const uint32_t bits = le16(w);
      if (!w.ok()) continue;
      for (const codec_name& n : codecs)
        if (n.tag == tag) out->codec = n.name;
      if (channels) out->channels = int(channels);
      if (rate) out->sample_rate = rate;
      if (bytes_per_second) out->bitrate_kbps = rounded(uint64_t{bytes_per_second} * 8, 1000);
      // The bits a lossless stream was made of; a lossy one's field only
      // says what it decodes to.
      if (bits && (out->codec == "wmalossless" || out->codec == "pcm")) out->bits_per_sample = int(bits);
    }
  }
  // The codec list names the audio codec as its encoder does ("Windows
  // Media Audio 9 Standard").
  for (const object& o : h.top) {
    if (o.k != kind::codec_list) continue;
    cursor c(d + o.off + object_head, size_t(o.size - object_head));
    c.skip(16);
    const uint32_t count = c.le32();
    for (uint32_t i = 0; i < count && c.ok(); i++) {
      const uint32_t type = le16(c);
      const uint32_t name_chars = le16(c);
      cursor name = c.sub(uint64_t{name_chars} * 2);
      c.skip(uint64_t{le16(c)} * 2);  // description
      c.skip(le16(c));                // codec information
      if (!c.ok()) break;
      if (type != 2) continue;  // audio
      std::string s = text::utf16le_to_utf8(name.pos(), name.left());
      while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
      if (!s.empty()) out->profile = s;
      break;
    }
  }
}

// ---- the document --------------------------------------------------------------

// Native fields are matched without regard to case, under the spelling
// of their first attribute.
field& native_for(std::vector<field>& list, const std::string& key) {
  for (auto& f : list)
    if (same_name(f.key, key)) return f;
  list.push_back(field{key, {}, false, 0, -1});
  return list.back();
}

}  // namespace

// ---- the vocabulary ----------------------------------------------------------------

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

std::string key_of_name(std::string_view name) {
  for (const vocabulary_row& r : vocabulary_table())
    for (const char* n : r.asf)
      if (n && same_name(name, n)) return std::string(r.key);
  const std::string low = lower(name);
  if (generic_key(low)) return low;
  for (const char* f : family_keys) {
    const size_t fl = std::strlen(f);
    if (low.size() > fl && low.compare(0, fl, f) == 0) return std::string(f) + std::string(name.substr(fl));
  }
  return "";
}

std::string new_name(const std::string& key, uint16_t* type) {
  *type = type_unicode;
  if (const vocabulary_row* r = home_of(key)) {
    *type = new_type(key);
    return r->asf[0];
  }
  std::string name;
  for (const char* f : family_keys) {
    const size_t fl = std::strlen(f);
    if (key.size() > fl && key.compare(0, fl, f) == 0) name = upper(key.substr(0, fl)) + key.substr(fl);
  }
  if (name.empty() && generic_key(key)) name = upper(key);
  // A name that would read back as another key (DESCRIPTION is the
  // Content Description's comment) has no place.
  return !name.empty() && key_of_name(name) == key ? name : "";
}

std::string key_home(const std::string& key) {
  uint16_t type = 0;
  return new_name(key == "totaldiscs" ? "discnumber" : key, &type);
}

std::string change_key(std::string_view key) {
  std::string k = lower(key);
  if (k == "musicbrainz_trackid") return "musicbrainz_recordingid";
  if (k.find(':') != std::string::npos) return k.substr(0, k.find(':')) + std::string(key.substr(k.find(':')));
  return k;
}

int cd_field_of(const std::string& key) {
  static const char* const keys[4] = {"title", "artist", "copyright", "comment"};
  for (int i = 0; i < 4; i++)
    if (key == keys[i]) return i;
  return -1;
}

std::string native_key(const attribute& a) {
  if (!qualified(a)) return a.name;
  std::string k = a.name + "[";
  if (a.stream) k += "stream=" + std::to_string(a.stream);
  if (a.stream && a.lang) k += ",";
  if (a.lang) k += "lang=" + std::to_string(a.lang);
  return k + "]";
}

std::string shown_key(const uint8_t* d, const attribute& a, bool track_number, std::string* value,
                      bool* text) {
  *text = value_text(d, a, value);
  if (qualified(a) || !*text) return "";
  std::string key = key_of_name(a.name);
  if (key.empty() && !track_number && same_name(a.name, legacy_track) && !value->empty() &&
      value->size() <= 9 &&
      std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Zero-based: the first track is 0.
    key = "tracknumber";
    *value = std::to_string(std::stoul(*value) + 1);
  }
  return key;
}

bool has_track_number(const header& h) {
  return std::any_of(h.attrs.begin(), h.attrs.end(), [](const attribute& a) {
    return !qualified(a) && key_of_name(a.name) == "tracknumber";
  });
}

}  // namespace asf

// ---- fetching ------------------------------------------------------------------------

bool asf_fetch_all(file_source& src, fetch_scope scope, int want_picture) {
  return asf::fetch_header(src, scope, want_picture);
}

// ---- reading -------------------------------------------------------------------------

int asf_read_all(const uint8_t* data, uint64_t len, document* doc, int want_picture) {
  using namespace asf;
  header h;
  if (!walk_header(data, len, &h)) {
    id3_set_error("not ASF");
    return -1;
  }
  doc->format = "asf";

  // Values per key, grouped by the place and spelling that held them.
  struct group {
    where at;
    std::string spelling;
    std::vector<std::string> values;
  };
  struct keyed {
    std::string key;
    std::vector<group> groups;
  };
  std::vector<keyed> keys;
  std::unordered_map<std::string, size_t> key_at;  // a key's place in `keys`
  auto add = [&](const std::string& key, where at, const std::string& spelling, std::string value) {
    const auto [at_key, fresh] = key_at.try_emplace(key, keys.size());
    if (fresh) keys.push_back(keyed{key, {}});
    keyed* k = &keys[at_key->second];
    auto g = std::find_if(k->groups.begin(), k->groups.end(), [&](const group& x) {
      return x.at == at && same_name(x.spelling, spelling);
    });
    if (g == k->groups.end()) g = k->groups.insert(k->groups.end(), group{at, spelling, {}});
    g->values.push_back(std::move(value));
  };

  // A total inside the number counts only when no total of its own is
  // there; WM/Track only when no WM/TrackNumber is.
  bool track_total = false, disc_total = false;
  for (const attribute& a : h.attrs) {
    if (qualified(a)) continue;
    const std::string key = key_of_name(a.name);
    track_total |= key == "totaltracks";
    disc_total |= key == "totaldiscs";
  }
  const bool track_number = has_track_number(h);

  uint64_t padding = 0;
  for (const object& o : h.top)
    if (o.k == kind::padding) padding += o.size - object_head;
  for (const object& o : h.inner)
    if (o.k == kind::padding) padding += o.size - object_head;

  for (const attribute& a : h.attrs) {
    if (is_picture(a)) {
      picture_info pic;
      uint64_t at;
      const bool copy = want_picture >= 0 && doc->pictures.size() == size_t(want_picture);
      if (read_picture(data + a.value_off, a.value_len, &pic, copy, &at)) {
        doc->pictures.push_back(std::move(pic));
        continue;
      }
    }
    std::string value;
    bool text;
    const std::string key = shown_key(data, a, track_number, &value, &text);
    if (key.empty()) {
      field& f = native_for(doc->native, native_key(a));
      if (!text) {
        f.binary = true;
        f.binary_bytes += a.value_len;
      } else if (!f.binary) {
        f.values.push_back(std::move(value));
      }
      continue;
    }
    std::string number, total;
    if ((key == "tracknumber" || key == "discnumber") && split_total(value, &number, &total)) {
      add(key, a.at, a.name, number);
      const bool tracks = key == "tracknumber";
      if (!(tracks ? track_total : disc_total) && !total.empty())
        add(tracks ? "totaltracks" : "totaldiscs", a.at, a.name + "/", total);
      continue;
    }
    add(key, a.at, a.name, std::move(value));
  }
  field_index tags(&doc->tags);
  for (const auto& k : keys) {
    field& f = tags.at(k.key);
    std::vector<const std::vector<std::string>*> shown;
    for (const auto& g : k.groups) {
      if (std::any_of(shown.begin(), shown.end(), [&](auto* s) { return *s == g.values; })) continue;
      shown.push_back(&g.values);
      f.values.insert(f.values.end(), g.values.begin(), g.values.end());
    }
  }

  const tag_writer tag{doc};
  tag.text("kind", "asf");
  tag.number("bytes", h.size);
  tag.number("padding", padding);
  tag.number("objects", h.top.size());
  if (h.damage) tag.text("damage", h.damage);

  read_audio(data, h, &doc->audio);
  doc->has_audio = true;
  return 0;
}

}  // namespace mirelune::lossless
