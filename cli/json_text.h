// JSON text for mirelune-tag: strings escaped as the library escapes its
// own, and a small reader for the library's documents and the JSON texts
// given on the command line.
#ifndef MIRELUNE_CLI_JSON_TEXT_H
#define MIRELUNE_CLI_JSON_TEXT_H

#include <string>
#include <string_view>
#include <vector>

namespace mirelune_cli {

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped, every other byte as it is (a path that is not UTF-8 keeps its
// exact bytes).
void append_json_string(std::string& out, std::string_view s);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), which the library's strict JSON reader demands.
bool valid_utf8(std::string_view s);

// A JSON value as the tool needs it: the library's documents and the
// texts given with --json and --changes. Strings are decoded; numbers are
// kept as written.
struct jvalue {
  enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v } kind = null_v;
  std::string text;                  // a string's bytes, a number's or literal's text
  std::vector<jvalue> items;         // array elements, object values
  std::vector<std::string> keys;     // object member names, one per item
  const jvalue* get(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] == key) return &items[i];
    return nullptr;
  }
};

// Reads `s` whole into `*v`; false when it does not hold together.
bool parse_json(std::string_view s, jvalue* v);
void append_json(std::string& out, const jvalue& v);
bool same_json(const jvalue& a, const jvalue& b);

}  // namespace mirelune_cli

#endif
