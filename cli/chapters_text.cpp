// Chapter texts for mirelune-tag (chapters_text.h).

#include "chapters_text.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "json_text.h"

namespace mirelune_cli {
namespace {

// Turns chapter lists in three text forms into JSON members for an update, and renders the
// chapters of a JSON document back as lines of text. chapters_members picks the form from how the
// text begins: JSON is passed on, while FFMETADATA and plain time lines are first gathered as
// entries, with times in milliseconds, and then written out by members_of. An end of -1 means none
// was given. chapter_lines goes the other way, and read_text_file fetches raw text for a caller.
struct entry {
  long long start = 0, end = -1;
  std::string title;
};

// "HH:MM:SS.mmm", "H:MM:SS", "MM:SS.mmm" in milliseconds; false otherwise.
bool clock(const std::string& t, long long* ms) {
  // "1:02:03.5" fills parts with 1, 2, 3 and gives 3723500. With two parts, the last two slots
  // used are still minutes and seconds, hence the n - 2 and n - 1 below.
  long long parts[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  while (n < 3) {
    const size_t from = i;
    long long v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && i - from < 9) v = v * 10 + (t[i++] - '0');
    if (i == from) return false;
    parts[n++] = v;
    if (i < t.size() && t[i] == ':') {
      i++;
      continue;
    }
    break;
  }
  if (n < 2) return false;
  long long frac = 0, scale = 100;
  if (i < t.size() && t[i] == '.') {
    const size_t from = ++i;
    // The scale runs 100, 10, 1, then 0, so ".5" is 500 ms and digits after the third add nothing.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; i++, scale /= 10) frac += (t[i] - '0') * scale;
    if (i == from) return false;
  }
  if (i != t.size()) return false;
  const long long h = n == 3 ? parts[0] : 0, m = parts[n - 2], s = parts[n - 1];
  // Minutes are capped even without hours: "75:00" is refused and has to be written "1:15:00".
  if (m > 59 || s > 59) return false;
  *ms = ((h * 60 + m) * 60 + s) * 1000 + frac;
  return true;
}

std::string clock_text(long long ms) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return buf;
}

// Gives bare members without the outer braces; changes_text adds those before it parses them.
std::string members_of(const std::vector<entry>& list) {
  std::string j = "\"chapters\":[";
  for (size_t i = 0; i < list.size(); i++) {
    if (i) j += ',';
    j += "{\"start_ms\":" + std::to_string(list[i].start);
    if (list[i].end >= 0) j += ",\"end_ms\":" + std::to_string(list[i].end);
    j += ",\"title\":";
    append_json_string(j, list[i].title);
    j += '}';
  }
  return j + "]";
}

// FFMETADATA: [CHAPTER] sections, values escaped with a backslash.
bool ffmetadata(const std::string& text, std::vector<entry>* out, std::string* error) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); i++) {
    // Escapes are resolved while splitting, so an escaped newline stays inside its value instead
    // of ending the line.
    if (text[i] == '\\' && i + 1 < text.size()) {
      cur += text[++i];
      continue;
    }
    if (text[i] == '\n') {
      lines.push_back(cur);
      cur.clear();
      continue;
    }
    if (text[i] != '\r') cur += text[i];
  }
  lines.push_back(cur);
  bool in_chapter = false;
  long long num = 1, den = 1000;
  bool has_start = false;
  // Finishes the open section. Times are scaled only here because TIMEBASE may follow START: with
  // 1/44100, a START of 441000 becomes 10000 ms.
  auto close = [&]() -> bool {
    if (!in_chapter) return true;
    if (!has_start) {
      *error = "a [CHAPTER] section without START";
      return false;
    }
    entry& e = out->back();
    e.start = e.start * num * 1000 / den;
    if (e.end >= 0) e.end = e.end * num * 1000 / den;
    return true;
  };
  for (const std::string& l : lines) {
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    if (l[0] == '[') {
      if (!close()) return false;
      in_chapter = l == "[CHAPTER]";
      // The timebase goes back to milliseconds for each chapter, so one section's TIMEBASE doesn't
      // carry over to the next.
      if (in_chapter) out->emplace_back(), num = 1, den = 1000, has_start = false;
      continue;
    }
    if (!in_chapter) continue;
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = l.substr(0, eq), v = l.substr(eq + 1);
    if (k == "TIMEBASE") {
      // A zero den would make close divide by zero.
      if (std::sscanf(v.c_str(), "%lld/%lld", &num, &den) != 2 || num <= 0 || den <= 0) {
        *error = "a TIMEBASE that is not N/D: " + v;
        return false;
      }
    } else if (k == "START" || k == "END") {
      char* end = nullptr;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      // The empty check is needed because strtoll on "" also stops at the terminator. Negatives
      // are refused, which keeps -1 free to mean no end.
      if (v.empty() || *end || n < 0) {
        *error = k + " is not a whole number: " + v;
        return false;
      }
      (k == "START" ? out->back().start : out->back().end) = n;
      has_start = has_start || k == "START";
    } else if (k == "title") {
      out->back().title = v;
    }
  }
  return close();
}

}  // namespace

bool chapters_members(const std::string& text, std::string* members, std::string* error) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (text[first] == '[' || text[first] == '{')) {
    jvalue v;
    if (!parse_json(text, &v)) {
      *error = "not valid JSON";
      return false;
    }
    // A bare array is taken as the chapter list itself; its entries aren't checked here.
    const jvalue* list = v.kind == jvalue::array_v ? &v : v.get("chapters");
    if (!list || list->kind != jvalue::array_v) {
      *error = "JSON without a \"chapters\" array";
      return false;
    }
    *members = "\"chapters\":";
    append_json(*members, *list);
    if (v.kind == jvalue::object_v)
      if (const jvalue* toc = v.get("toc")) {
        *members += ",\"toc\":";
        append_json(*members, *toc);
      }
    return true;
  }
  if (!valid_utf8(text)) {
    *error = "not UTF-8 text";
    return false;
  }
  std::vector<entry> list;
  if (text.rfind(";FFMETADATA", 0) == 0) {
    if (!ffmetadata(text, &list, error)) return false;
    *members = members_of(list);
    return true;
  }
  size_t at = 0;
  int line_no = 0;
  // The last pass sets at to size + 1, which ends the loop. After a final newline it sees one
  // empty line, which is skipped.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    line_no++;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    const size_t sp = line.find_first_of(" \t");
    entry e;
    if (!clock(line.substr(0, sp), &e.start)) {
      *error = "line " + std::to_string(line_no) + " does not start with a time (HH:MM:SS.mmm): " + line;
      return false;
    }
    // A time followed only by blanks gets an empty title.
    if (sp != std::string::npos) e.title = line.substr(line.find_first_not_of(" \t", sp) == std::string::npos ? line.size() : line.find_first_not_of(" \t", sp));
    list.push_back(std::move(e));
  }
  *members = members_of(list);
  return true;
}

// "-" reads standard input, which is left open. After a read error the result is false, though out
// may hold part of the text.
bool read_text_file(const std::string& path, std::string* out) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  const bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

// End times and the toc are left out. A document without chapters succeeds with empty text; false
// means it isn't a JSON object.
bool chapter_lines(const std::string& document, std::string* out) {
  jvalue doc;
  if (!parse_json(document, &doc) || doc.kind != jvalue::object_v) return false;
  out->clear();
  const jvalue* list = doc.get("chapters");
  if (!list) return true;
  for (const jvalue& c : list->items) {
    const jvalue* start = c.get("start_ms");
    const jvalue* title = c.get("title");
    if (!start) continue;
    *out += clock_text(std::atoll(start->text.c_str()));
    if (title && !title->text.empty()) *out += " " + title->text;
    *out += '\n';
  }
  return true;
}

}  // namespace mirelune_cli
