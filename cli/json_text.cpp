// JSON text for mirelune-tag (json_text.h).
#include "json_text.h"

#include <cstdint>
#include <cstring>

namespace mirelune_cli {

// Appends `s` as a JSON string, escaped as the library escapes its own
// texts. Control characters are escaped; other
// bytes pass through unchanged, as in the library's own output, so a path
// that is not valid UTF-8 keeps its exact bytes.
void append_json_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  out += '"';
  // The unsigned loop variable keeps bytes from 0x80 up out of the control-character test below,
  // where a signed char would be negative.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF), which the library's strict JSON reader demands.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, cp = c & 0x07;
    } else {
      // A stray continuation byte (0x80 to 0xbf), 0xc0 or 0xc1, which could only begin overlong
      // forms, or a lead past 0xf4.
      return false;
    }
    // The sequence needs `extra` bytes after its lead; since i < s.size(), the subtraction cannot
    // wrap.
    if (s.size() - i <= size_t(extra)) return false;
    for (int k = 1; k <= extra; k++) {
      const unsigned char d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = cp << 6 | (d & 0x3f);
    }
    // The lead byte alone does not rule these out: E0 80 80 is overlong and F4 90 80 80 is past
    // U+10FFFF. Two-byte forms need no test, as 0xc2 already starts at U+0080.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += size_t(extra) + 1;
  }
  return true;
}

namespace {

// Appends `cp` in one to four bytes. A surrogate is not refused: 0xD800 gives ED A0 80, which
// valid_utf8 rejects.
void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | cp >> 6);
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3f));
    out += char(0x80 | (cp >> 6 & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

// A plain recursive reader. It is only handed texts the library has
// already accepted or written, so it tells only whether the text held
// together, not why not.
class json_reader {
 public:
  explicit json_reader(std::string_view s) : s_(s) {}
  // Only whitespace may follow the one value, so "{} x" fails although its object was read.
  bool read(jvalue* v) {
    if (!value(v, 0)) return false;
    space();
    return i_ == s_.size();
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      i_++;
  }
  // Skips whitespace even when `c` is not found, but consumes nothing else then, so a caller can
  // go on to try another character.
  bool eat(char c) {
    space();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  bool hex4(unsigned* v) {
    if (s_.size() - i_ < 4) return false;
    *v = 0;
    for (int k = 0; k < 4; k++) {
      const char c = s_[i_++];
      // Setting bit 0x20 folds A-F onto a-f, so both cases are taken.
      int d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
      if (d < 0) return false;
      *v = *v * 16 + unsigned(d);
    }
    return true;
  }
  // Appends to `*out`, which must therefore start empty, and leaves i_ just past the closing
  // quote.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case '"': case '\\': case '/': *out += e; break;
        case 'u': {
          unsigned cp;
          if (!hex4(&cp)) return false;
          // A lone surrogate is kept as its code; a high one followed by a
          // low one is the pair's character.
          unsigned low;
          if (cp >= 0xd800 && cp < 0xdc00 && s_.substr(i_, 2) == "\\u") {
            // Remembers the second backslash. If no low surrogate follows, i_ returns here and the
            // next round reads that escape by itself. A real pair joins: D83D and DE00 give
            // 0x1F600.
            const size_t at = i_;
            i_ += 2;
            if (hex4(&low) && low >= 0xdc00 && low < 0xe000)
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            else
              i_ = at;
          }
          put_utf8(*out, cp);
          break;
        }
        default: return false;
      }
    }
  }
  bool value(jvalue* v, int depth) {
    // Bounds the recursion, and so the stack, on deeply nested text; the outermost value has depth
    // 0.
    if (depth > 64) return false;
    space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      v->kind = jvalue::string_v;
      return string(&v->text);
    }
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      v->kind = object ? jvalue::object_v : jvalue::array_v;
      i_++;
      // Only an empty container may close here. After a comma another member or element must
      // follow, so "[1,]" fails.
      if (eat(object ? '}' : ']')) return true;
      do {
        if (object) {
          // Each key is pushed along with its item, so the two share an index. Duplicate names are
          // all kept, and get() returns the first.
          v->keys.emplace_back();
          if (!string(&v->keys.back()) || !eat(':')) return false;
        }
        v->items.emplace_back();
        if (!value(&v->items.back(), depth + 1)) return false;
      } while (eat(','));
      return eat(object ? '}' : ']');
    }
    const size_t from = i_;
    while (i_ < s_.size() && std::strchr("+-.0123456789eEtruefalsn", s_[i_])) i_++;
    v->text = std::string(s_.substr(from, i_ - from));
    // The kind is not set because a fresh jvalue is already null_v. The text is cleared since
    // same_json compares it too.
    if (v->text == "null") {
      v->text.clear();  // as a null made here
      return true;
    }
    if (v->text == "true" || v->text == "false") {
      v->kind = jvalue::bool_v;
      return true;
    }
    v->kind = jvalue::number_v;
    return !v->text.empty() && v->text.find_first_of("truefalsn") == std::string::npos;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// Resets `*v` first, as the reader appends to its members. After a false return it may hold a
// partly read value.
bool parse_json(std::string_view s, jvalue* v) {
  *v = jvalue{};
  return json_reader(s).read(v);
}

// Writes without whitespace, recursing into containers. Literals and numbers go out verbatim, so
// their text must already be valid JSON, and an object needs a key for every item.
void append_json(std::string& out, const jvalue& v) {
  switch (v.kind) {
    case jvalue::null_v: out += "null"; break;
    case jvalue::string_v: append_json_string(out, v.text); break;
    case jvalue::bool_v:
    case jvalue::number_v: out += v.text; break;
    case jvalue::array_v:
    case jvalue::object_v: {
      const bool object = v.kind == jvalue::object_v;
      out += object ? '{' : '[';
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i) out += ',';
        if (object) {
          append_json_string(out, v.keys[i]);
          out += ':';
        }
        append_json(out, v.items[i]);
      }
      out += object ? '}' : ']';
    }
  }
}

// Compares structure and spelling, not meaning: 1 and 1.0 differ, and so do objects with the same
// members in another order.
bool same_json(const jvalue& a, const jvalue& b) {
  if (a.kind != b.kind || a.text != b.text || a.keys != b.keys || a.items.size() != b.items.size())
    return false;
  for (size_t i = 0; i < a.items.size(); i++)
    if (!same_json(a.items[i], b.items[i])) return false;
  return true;
}

}  // namespace mirelune_cli
