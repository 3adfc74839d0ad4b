// The six-tag view made from a full document (six_view.h).
#include "six_view.h"

namespace mirelune_cli {
namespace {

// A null `tags`, a missing key, an empty list or a first item that is not a string all give "", so
// callers need no checks of their own.
std::string first_value(const jvalue* tags, const char* key) {
  const jvalue* v = tags ? tags->get(key) : nullptr;
  return v && !v->items.empty() && v->items[0].kind == jvalue::string_v ? v->items[0].text : "";
}

}  // namespace

int cover_index(const jvalue& doc) {
  const jvalue* pictures = doc.get("pictures");
  if (!pictures || pictures->items.empty()) return -1;
  for (size_t i = 0; i < pictures->items.size(); i++) {
    // The type is compared as text; a picture without one is passed over here but can still be
    // picked by the fallback to index 0.
    const jvalue* type = pictures->items[i].get("type");
    if (type && type->text == "3") return int(i);
  }
  return 0;
}

std::string six_tags_of(const jvalue& doc) {
  const jvalue* tags = doc.get("tags");
  std::string out = "{";
  for (const char* key : {"title", "artist", "album", "genre", "date"}) {
    append_json_string(out, key);
    out += ':';
    append_json_string(out, first_value(tags, key));
    // The comma is left trailing because "track" always follows.
    out += ',';
  }
  std::string track = first_value(tags, "tracknumber");
  const std::string total = first_value(tags, "totaltracks");
  // "3" and "12" give "3/12"; a total without a number is dropped, leaving "".
  if (!track.empty() && !total.empty()) track += "/" + total;
  out += "\"track\":";
  append_json_string(out, track);
  const jvalue* format = doc.get("format");
  out += ",\"format\":";
  append_json_string(out, format ? format->text : "unknown");
  const int cover = cover_index(doc);
  out += cover < 0 ? ",\"has_cover\":false" : ",\"has_cover\":true";
  if (cover >= 0) {
    // An index of 0 or more means cover_index found a non-empty "pictures", so this dereference
    // needs no null check.
    const jvalue* mime = doc.get("pictures")->items[size_t(cover)].get("mime");
    if (mime && !mime->text.empty()) {
      out += ",\"cover_mime\":";
      append_json_string(out, mime->text);
    }
  }
  return out + "}";
}

}  // namespace mirelune_cli
