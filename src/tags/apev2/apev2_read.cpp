// An APEv2 tag read into the document: text items to the common keys or
// to native, cover items to pictures, other binary items shown by their
// size; and the fields of a Lyrics3v2 tag into native.

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "tags/apev2/apev2_tag.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "base/text.h"

namespace mirelune::lossless::apev2 {
namespace {

// How much of a cover's image its dimensions are looked for in.
constexpr uint64_t picture_head = 64 * 1024;

std::string_view value_of(const uint8_t* d, const item& it) {
  return {reinterpret_cast<const char*>(d + it.value_off), size_t(it.value_len)};
}


}  // namespace

// ---- values ----------------------------------------------------------------------

std::vector<std::string> split_values(std::string_view v) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const size_t nul = v.find('\0', at);
    out.emplace_back(v.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  return out;
}

std::string value_text(std::string_view value, uint32_t version) {
  return version == 1000 ? utf8_or_latin1(value) : utf8_clean(value);
}

bool performer_role(std::string_view v, std::string* name, std::string* role) {
  const size_t open = v.rfind(" (");
  if (v.empty() || v.back() != ')' || open == std::string_view::npos || open == 0) return false;
  *name = std::string(v.substr(0, open));
  *role = std::string(v.substr(open + 2, v.size() - open - 3));
  return !role->empty();
}

bool is_performer(std::string_view key) { return same_key(key, "Performer"); }

// ---- the document ----------------------------------------------------------------

bool native_nocase(role r, std::string_view name) {
  return r == role::own || name.substr(0, native_prefix.size()) == native_prefix;
}

void to_document(const uint8_t* d, const tag& t, role r, document* doc, int want_picture) {
  if (!t.present) return;
  const std::string prefix = r == role::beside ? std::string(native_prefix) : "";
  // Values per key, grouped by the item that held them, so that a file
  // with both Year and DATE holding one date shows it once.
  struct keyed {
    std::string key;
    std::vector<std::vector<std::string>> groups;
  };
  // Found by hash, so that a tag of many items (or the many fields of the
  // ID3v2 tag beside it) reads in linear time.
  std::vector<keyed> keys;
  std::unordered_map<std::string, size_t> key_at;
  field_index native(&doc->native);
  auto add = [&](const std::string& key, std::vector<std::string> values, bool new_group) {
    auto [at, fresh] = key_at.emplace(key, keys.size());
    if (fresh) keys.push_back(keyed{key, {}});
    keyed& k = keys[at->second];
    if (new_group || k.groups.empty()) k.groups.emplace_back();
    auto& g = k.groups.back();
    g.insert(g.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  };
  auto native_text = [&](const item& it, std::vector<std::string> values) {
    field& f = native.at(prefix + utf8_clean(it.key));
    if (!f.binary) f.values.insert(f.values.end(), values.begin(), values.end());
  };

  // A total inside the number counts only when no total item exists.
  bool track_total = false, disc_total = false;
  for (size_t i = 0; i < t.items.size(); i++) {
    if (t.items[i].kind() != 0 || t.items[i].duplicate) continue;
    const std::string k = key_of(t.items[i].key);
    track_total |= k == "totaltracks";
    disc_total |= k == "totaldiscs";
  }

  int cover = 0;
  for (size_t i = 0; i < t.items.size(); i++) {
    const item& it = t.items[i];
    const bool dup = it.duplicate;
    const std::string_view raw = value_of(d, it);
    if (it.kind() == 1 || it.kind() == 3) {
      const bool is_cover = it.kind() == 1 && picture_type_of(it.key) >= 0;
      const int index = is_cover ? cover++ : -1;
      if (is_cover && r == role::own && !dup) {
        const auto* v = reinterpret_cast<const uint8_t*>(raw.data());
        const size_t at = cover_data_at(v, raw.size());
        picture_info pi;
        pi.type = picture_type_of(it.key);
        if (at) pi.description = utf8_clean(raw.substr(0, at - 1));
        pi.bytes = raw.size() - at;
        const size_t head = size_t(std::min<uint64_t>(pi.bytes, picture_head));
        pi.mime = sniff_mime(raw.substr(at, head));
        if (!image_size(v + at, head, &pi.width, &pi.height)) pi.width = pi.height = 0;
        if (index == want_picture) pi.data.assign(raw.substr(at));
        doc->pictures.push_back(std::move(pi));
        continue;
      }
      field& f = native.at(prefix + utf8_clean(it.key));
      f.values.clear();
      f.binary = true;
      f.binary_bytes += it.value_len;
      continue;
    }
    std::vector<std::string> values;
    for (const std::string& v : split_values(raw)) values.push_back(value_text(v, t.version));
    if (it.kind() == 2 || dup) {
      native_text(it, std::move(values));
      continue;
    }
    if (is_performer(it.key)) {
      // "Name (role)" values are performer:role; the others stay native.
      std::vector<std::string> plain;
      bool first = true;
      for (std::string& v : values) {
        std::string who, what;
        if (performer_role(v, &who, &what)) {
          add("performer:" + what, {who}, first);
          first = false;
        } else {
          plain.push_back(std::move(v));
        }
      }
      if (!plain.empty()) native_text(it, std::move(plain));
      continue;
    }
    const std::string key = key_of(it.key);
    if (key.empty()) {
      native_text(it, std::move(values));
      continue;
    }
    if ((key == "tracknumber" && !track_total) || (key == "discnumber" && !disc_total)) {
      // "3/12": the number, and the total for the view.
      std::vector<std::string> numbers, totals;
      for (const std::string& v : values) {
        const size_t slash = v.find('/');
        numbers.push_back(v.substr(0, slash));
        if (slash != std::string::npos && slash + 1 < v.size()) totals.push_back(v.substr(slash + 1));
      }
      add(key, std::move(numbers), true);
      if (!totals.empty()) add(key == "tracknumber" ? "totaltracks" : "totaldiscs", {totals[0]}, true);
      continue;
    }
    add(key, std::move(values), true);
  }

  // Beside another tag, a key that tag holds keeps its values. Each key
  // comes once, so one found is the other tag's.
  field_index tags(&doc->tags);
  for (const keyed& k : keys) {
    if (r == role::beside && tags.find(k.key)) continue;
    field& f = tags.at(k.key);
    std::vector<const std::vector<std::string>*> shown;
    for (const auto& g : k.groups) {
      if (std::any_of(shown.begin(), shown.end(), [&](auto* s) { return *s == g; })) continue;
      shown.push_back(&g);
      f.values.insert(f.values.end(), g.begin(), g.end());
    }
  }
}

// ---- Lyrics3v2 --------------------------------------------------------------------

void lyrics3_to_document(const uint8_t* d, const lyrics3& l, document* doc) {
  field_index native(&doc->native);
  for (const lyrics3_field& f : l.fields) {
    // Latin-1, as the format defines its texts.
    std::string text;
    for (uint64_t i = 0; i < f.len; i++) {
      const uint8_t b = d[f.off + i];
      if (b < 0x80) {
        text += char(b);
      } else {
        text += char(0xc0 | (b >> 6));
        text += char(0x80 | (b & 0x3f));
      }
    }
    native.at(std::string(lyrics3_prefix) + f.id).values.push_back(std::move(text));
  }
}

}  // namespace mirelune::lossless::apev2
