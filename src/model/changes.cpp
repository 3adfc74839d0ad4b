// The changes object of an update, parsed and checked: every member, key
// and value named before anything is read from the file.

#include <yyjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/codepage.h"
#include "base/text.h"
#include "base/bytes.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "mirelune_id3.h"

namespace mirelune::lossless {

namespace {

// ---- changes ---------------------------------------------------------------

// Checks met while walking the changes object; the first failure keeps
// its message and ends the walk.
class change_parser {
 public:
  // The parser only borrows `out` and fills it as it walks, so the set must outlive the parser and
  // start out empty, as parse_changes makes it.
  explicit change_parser(change_set* out) : out_(out) {}

  // Formats the message and returns -1, so a check can end with `return fail(...)`. The finished
  // text goes on through "%s", so a percent sign in a quoted key is not read as a directive. More
  // than 511 bytes are cut.
  int fail(const char* fmt, ...) ID3_PRINTF(2, 3) {
    va_list ap;
    va_start(ap, fmt);
    char msg[512];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    id3_set_error("%s", msg);
    return -1;
  }

  // Walks the top-level members in the order the text gives them, so no member's parser may count
  // on another having run. Checks that span several members of one object wait until that object's
  // loop is over.
  int root(yyjson_val* v) {
    if (!yyjson_is_obj(v)) return fail("changes must be a JSON object");
    // One flag for each entry of `members`, by the same index, so the two sizes must change
    // together.
    bool seen[7] = {};
    static constexpr std::string_view members[] = {"tags",     "native", "pictures",     "options",
                                                   "chapters", "toc",    "synced_lyrics"};
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
      yyjson_val* val = yyjson_obj_iter_get_val(k);
      // The position found here picks the parser below: "options" gives 3, and an unknown name
      // gives 7, the size of the list.
      size_t m = std::find(std::begin(members), std::end(members), name) - std::begin(members);
      if (m == std::size(members))
        return fail("unknown member '%s' (use \"tags\", \"native\", \"pictures\", \"chapters\", "
                    "\"toc\", \"synced_lyrics\" or \"options\")",
                    printable(name).c_str());
      if (seen[m]) return fail("member '%s' given twice", printable(name).c_str());
      seen[m] = true;
      // These numbers are positions in `members`. Reordering that list without this chain would
      // hand a value to the wrong parser.
      int rc = m == 0   ? fields(val, "tags", true, &out_->tags)
               : m == 1 ? fields(val, "native", false, &out_->native)
               : m == 2 ? pictures(val)
               : m == 3 ? options(val)
               : m == 4 ? chapters(val)
               : m == 5 ? toc(val)
                        : synced(val);
      if (rc != 0) return rc;
    }
    return 0;
  }

  // ---- chapters, the table of contents, synced lyrics ----

  // The members of an object, each checked against the names it may have
  // and given once; `each(name, value)` reads one.
  template <class Each>
  int members_of(yyjson_val* v, const std::string& what, std::initializer_list<std::string_view> allowed,
                 Each&& each) {
    // `each` runs only for a name that is allowed and new, so a caller's lambda may treat its last
    // branch as the one name left over. It must set the message itself before returning non-zero.
    // Required members are the caller's to check afterwards, as nothing here reports a missing
    // one.
    if (!yyjson_is_obj(v)) return fail("%s must be an object", what.c_str());
    std::vector<std::string_view> seen;
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
        return fail("%s: unknown member '%s'", what.c_str(), printable(name).c_str());
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return fail("%s: '%s' given twice", what.c_str(), printable(name).c_str());
      seen.push_back(name);
      if (each(name, yyjson_obj_iter_get_val(k)) != 0) return -1;
    }
    return 0;
  }

  // A time in milliseconds: a whole number that an ID3 CHAP frame's 32
  // bits and every other store hold.
  int millis(yyjson_val* v, const std::string& what, int64_t* out) {
    // Only JSON integers pass: 1500 is taken, while 1500.0 is a real to yyjson and is refused, as
    // is -1.
    if (!yyjson_is_uint(v) && !(yyjson_is_sint(v) && yyjson_get_sint(v) >= 0))
      return fail("%s takes a whole number of milliseconds", what.c_str());
    const uint64_t n = yyjson_get_uint(v);
    // The limit is one below the largest 32-bit value, so 4294967294 passes and 4294967295 does
    // not. Testing before the cast also keeps huge numbers from turning negative in `*out`.
    if (n > 0xFFFFFFFEu) return fail("%s: at most 4294967294 milliseconds", what.c_str());
    *out = int64_t(n);
    return 0;
  }

  int string_member(yyjson_val* v, const std::string& what, std::string* out) {
    // text() relies on this check: for another type yyjson_get_str gives NULL, which must not
    // reach it as if it were a string.
    if (!yyjson_is_str(v)) return fail("%s takes a string", what.c_str());
    return text(v, what, out);
  }

  int chapters(yyjson_val* v) {
    if (!yyjson_is_arr(v)) return fail("\"chapters\" must be an array");
    // Set before the loop, so that an empty array still counts as a list that was given, unlike a
    // missing member.
    out_->has_chapters = true;
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) {
      const std::string what = "chapter " + std::to_string(i);
      chapter_change c;
      // Members may come in any order, so whether the start was given, and whether the end lies
      // after it, can only be judged once the whole object has been read.
      bool has_start = false;
      const int rc = members_of(
          e, what, {"id", "start_ms", "end_ms", "title", "url", "subtitle", "pictures"},
          [&](std::string_view name, yyjson_val* val) -> int {
            // The comma expression notes that the member was present and then returns the result
            // of reading it. The flag tells an empty string that was given from a member left out.
            if (name == "id") return c.id_given = true, string_member(val, what + " id", &c.id);
            if (name == "start_ms") {
              has_start = true;
              return millis(val, what + " start_ms", &c.start_ms);
            }
            // A null end leaves `end_ms` as it was initialised, the same as leaving the member
            // out.
            if (name == "end_ms") return yyjson_is_null(val) ? 0 : millis(val, what + " end_ms", &c.end_ms);
            if (name == "title") return c.has_title = true, string_member(val, what + " title", &c.title);
            if (name == "url") return c.has_url = true, string_member(val, what + " url", &c.url);
            if (name == "subtitle")
              return c.has_subtitle = true, string_member(val, what + " subtitle", &c.subtitle);
            // Only "pictures" is left here, since members_of has refused every name outside its
            // list.
            return chapter_pictures(val, what, &c);
          });
      if (rc != 0) return rc;
      if (!has_start) return fail("%s needs \"start_ms\"", what.c_str());
      // A negative end is not compared. A chapter of no length is allowed: start 5000 with end
      // 5000 passes, end 4999 does not.
      if (c.end_ms >= 0 && c.end_ms < c.start_ms)
        return fail("%s ends before it starts", what.c_str());
      out_->chapters.push_back(std::move(c));
    }
    // Ids name chapters across the list, the table of contents and the
    // file's old chapters: each at most once.
    std::unordered_set<std::string> ids;
    // Chapters with an empty id are skipped, so several of them may stand in one list.
    for (const chapter_change& c : out_->chapters)
      if (!c.id.empty() && !ids.insert(c.id).second)
        return fail("chapter id '%s' given twice", printable(c.id).c_str());
    return 0;
  }

  // A chapter's pictures: entries as "pictures" takes them, or as the
  // document shows them, which keep the old picture they match.
  int chapter_pictures(yyjson_val* v, const std::string& what, chapter_change* c) {
    if (!yyjson_is_arr(v)) return fail("%s pictures must be an array", what.c_str());
    // `pictures` and `as_read` grow in step, one entry each per element, so the same index in both
    // speaks of the same picture. Every path through the loop that goes on must add to both.
    c->has_pictures = true;
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) {
      const std::string pw = what + " picture " + std::to_string(i);
      // An object with none of the three source keys is taken as the form the document shows.
      // Presence alone decides, so "keep": null still goes to picture(), which then refuses the
      // value. Elements that are not objects go there too and get its message.
      if (yyjson_is_obj(e) && !yyjson_obj_get(e, "keep") && !yyjson_obj_get(e, "file") &&
          !yyjson_obj_get(e, "data")) {
        picture_info as_read;
        bool has_bytes = false;
        const int rc = members_of(e, pw, {"type", "mime", "description", "bytes", "width", "height"},
                                  [&](std::string_view name, yyjson_val* val) -> int {
                                    if (name == "mime") return string_member(val, pw + " mime", &as_read.mime);
                                    if (name == "description")
                                      return string_member(val, pw + " description", &as_read.description);
                                    // The names left are the four numeric ones. "width" and
                                    // "height" are checked for their kind but not stored.
                                    if (!yyjson_is_uint(val))
                                      return fail("%s: '%s' takes a whole number", pw.c_str(),
                                                  std::string(name).c_str());
                                    // Capped before narrowing to int: 4294967299 becomes 255,
                                    // where a plain narrowing to 32 bits would give 3, a different
                                    // valid type.
                                    if (name == "type") as_read.type = int(std::min<uint64_t>(yyjson_get_uint(val), 255));
                                    if (name == "bytes") as_read.bytes = yyjson_get_uint(val), has_bytes = true;
                                    return 0;
                                  });
        if (rc != 0) return rc;
        // "bytes" is what marks the shown form as complete. Without it the entry is reported as
        // one that names no source.
        if (!has_bytes) return fail("%s needs one of \"keep\", \"file\" or \"data\"", pw.c_str());
        picture_change p;
        p.keep = true;
        // No index is known at this point, so this marker stands in its place and the details in
        // `as_read` identify the picture.
        p.index = unmatched_picture;
        c->pictures.push_back(std::move(p));
        c->as_read.push_back(std::move(as_read));
        continue;
      }
      // The top-level parser, on a list of one, then taken over.
      std::vector<picture_change> saved;
      // picture() appends to the top-level list, so that list is set aside and an empty one lent
      // for the call. Entries already read from a "pictures" member survive this way, whichever
      // member came first. Since picture() leaves `has_pictures` alone, a chapter's pictures do
      // not make the top-level list count as given.
      saved.swap(out_->pictures);
      const int rc = picture(e, i);
      if (rc == 0) c->pictures.push_back(std::move(out_->pictures.back()));
      // Swapped back before `rc` is looked at, so the top-level list is restored on failure as
      // well.
      saved.swap(out_->pictures);
      if (rc != 0) return rc;
      // An empty record holds the place of a picture given by "keep", "file" or "data", so the two
      // lists stay aligned.
      c->as_read.emplace_back();
    }
    return 0;
  }

  int toc(yyjson_val* v) {
    if (!yyjson_is_arr(v)) return fail("\"toc\" must be an array");
    out_->has_toc = true;
    size_t i, n;
    yyjson_val* e;
    std::unordered_set<std::string> ids;
    yyjson_arr_foreach(v, i, n, e) {
      const std::string what = "toc entry " + std::to_string(i);
      toc_entry t;
      const int rc = members_of(
          e, what, {"id", "top_level", "ordered", "children", "title"},
          [&](std::string_view name, yyjson_val* val) -> int {
            if (name == "id") return string_member(val, what + " id", &t.id);
            if (name == "title") return string_member(val, what + " title", &t.title);
            if (name == "top_level" || name == "ordered") {
              if (!yyjson_is_bool(val)) return fail("%s: '%s' takes true or false", what.c_str(), std::string(name).c_str());
              (name == "ordered" ? t.ordered : t.top_level) = yyjson_get_bool(val);
              return 0;
            }
            // Only "children" reaches this point. The ids are stored in the order given.
            if (!yyjson_is_arr(val)) return fail("%s children must be an array of ids", what.c_str());
            size_t j, m;
            yyjson_val* k;
            yyjson_arr_foreach(val, j, m, k) {
              t.children.emplace_back();
              if (string_member(k, what + " child", &t.children.back()) != 0) return -1;
            }
            return 0;
          });
      if (rc != 0) return rc;
      // A missing id and an empty one look alike here, and both are refused.
      if (t.id.empty()) return fail("%s needs an \"id\"", what.c_str());
      if (!ids.insert(t.id).second) return fail("toc id '%s' given twice", printable(t.id).c_str());
      out_->toc.push_back(std::move(t));
    }
    return 0;
  }

  int synced(yyjson_val* v) {
    if (!yyjson_is_arr(v)) return fail("\"synced_lyrics\" must be an array");
    out_->has_synced = true;
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) {
      const std::string what = "synced_lyrics " + std::to_string(i);
      synced_text t;
      bool has_lines = false;
      const int rc = members_of(
          e, what, {"lang", "description", "content_type", "timestamp_format", "lines"},
          [&](std::string_view name, yyjson_val* val) -> int {
            if (name == "lang") {
              if (string_member(val, what + " lang", &t.lang) != 0) return -1;
              // The size counts bytes, and each must be printable ASCII: "eng" passes, while "en"
              // or a three-letter word with an accented letter does not. Letter case is kept as
              // given.
              if (t.lang.size() != 3 || !std::all_of(t.lang.begin(), t.lang.end(), [](char c) {
                    return c >= 0x20 && c <= 0x7e;
                  }))
                return fail("%s: lang takes a three-letter language code", what.c_str());
              return 0;
            }
            if (name == "description") return string_member(val, what + " description", &t.description);
            if (name == "content_type") {
              if (!yyjson_is_uint(val) || yyjson_get_uint(val) > 255)
                return fail("%s: content_type takes a number from 0 to 255", what.c_str());
              t.content_type = int(yyjson_get_uint(val));
              return 0;
            }
            if (name == "timestamp_format") {
              if (!yyjson_is_uint(val) || (yyjson_get_uint(val) != 1 && yyjson_get_uint(val) != 2))
                return fail("%s: timestamp_format takes 1 (MPEG frames) or 2 (milliseconds)", what.c_str());
              t.timestamp_format = int(yyjson_get_uint(val));
              return 0;
            }
            // Only "lines" is left. The flag records that the member was given, so an empty array
            // is accepted while a missing one is refused below.
            has_lines = true;
            if (!yyjson_is_arr(val)) return fail("%s lines must be an array", what.c_str());
            size_t j, m;
            yyjson_val* l;
            yyjson_arr_foreach(val, j, m, l) {
              const std::string lw = what + " line " + std::to_string(j);
              synced_text::line line;
              bool has_time = false;
              // The inner walk has already set a message naming the line, so its failure is only
              // passed on.
              if (members_of(l, lw, {"time_ms", "text"}, [&](std::string_view ln, yyjson_val* lv) -> int {
                    if (ln == "text") return string_member(lv, lw + " text", &line.text);
                    has_time = true;
                    // This limit is one higher than the one in millis(): the full 32-bit range is
                    // taken, whichever unit `timestamp_format` names. Lines keep their given
                    // order, and their times are not compared.
                    if (!yyjson_is_uint(lv) || yyjson_get_uint(lv) > 0xFFFFFFFFu)
                      return fail("%s: time_ms takes a whole number up to 4294967295", lw.c_str());
                    line.time = yyjson_get_uint(lv);
                    return 0;
                  }) != 0)
                return -1;
              if (!has_time) return fail("%s needs \"time_ms\"", lw.c_str());
              t.lines.push_back(std::move(line));
            }
            return 0;
          });
      if (rc != 0) return rc;
      if (!has_lines) return fail("%s needs \"lines\"", what.c_str());
      out_->synced_lyrics.push_back(std::move(t));
    }
    return 0;
  }

 private:
  // A key or text as it may appear in a message: NUL shown as \0, cut to a
  // length that leaves room for the rest of the message.
  static std::string printable(std::string_view s) {
    // The cut counts input bytes. Even 200 NULs, shown as two characters each, with the dots after
    // them make 403 bytes, which leaves over 100 of the 511 that fail() can hold.
    std::string out;
    for (char c : s.substr(0, 200)) {
      // A raw NUL would end the text early when it is passed on through c_str() and "%s".
      if (c == '\0')
        out += "\\0";
      else
        out += c;
    }
    if (s.size() > 200) out += "...";
    return out;
  }

  // A JSON string's text, checked: valid UTF-8 without NUL. `what` names
  // it in the message.
  int text(yyjson_val* v, const std::string& what, std::string* out) {
    std::string_view s(yyjson_get_str(v), yyjson_get_len(v));
    if (!utf8_valid(s)) return fail("%s is not valid UTF-8", what.c_str());
    if (s.find('\0') != std::string_view::npos) return fail("%s holds a NUL", what.c_str());
    out->assign(s);
    return 0;
  }

  // "tags" or "native": key -> array of strings, one string, or null.
  int fields(yyjson_val* v, const char* member, bool common, std::vector<field_change>* out) {
    // `common` chooses between the two rule sets: "tags" takes only keys from the common
    // vocabulary, while "native" takes any key that is not empty. Both share the value forms and
    // the check for repeats.
    if (!yyjson_is_obj(v)) return fail("\"%s\" must be an object", member);
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view raw(yyjson_get_str(k), yyjson_get_len(k));
      yyjson_val* val = yyjson_obj_iter_get_val(k);
      const std::string shown = printable(raw);
      field_change c;
      if (text(k, std::string(member) + " key '" + shown + "'", &c.key) != 0) return -1;
      if (c.key.empty()) return fail("empty key in \"%s\"", member);
      if (common) {
        if (!is_common_key(c.key))
          return fail("unknown tag key '%s' (use \"native\" for format fields)", shown.c_str());
        // The alias is replaced before the check for repeats, so giving both the alias and the key
        // it stands for counts as giving one key twice. Messages still show the key as it was
        // written.
        if (c.key == trackid_alias) c.key = recordingid;
      }
      // Each member has its own set, so the same key may appear once in "tags" and once in
      // "native".
      if (!(common ? tag_keys_ : native_keys_).insert(c.key).second)
        return fail("key '%s' given twice", shown.c_str());
      const std::string what = "value of '" + shown + "'";
      if (yyjson_is_null(val)) {
        c.remove = true;
      } else if (yyjson_is_str(val)) {
        c.values.emplace_back();
        if (text(val, what, &c.values.back()) != 0) return -1;
      } else if (yyjson_is_arr(val)) {
        size_t i, n;
        yyjson_val* e;
        yyjson_arr_foreach(val, i, n, e) {
          if (!yyjson_is_str(e))
            return fail("'%s' takes an array of strings, one string or null", shown.c_str());
          c.values.emplace_back();
          if (text(e, what, &c.values.back()) != 0) return -1;
        }
        // An empty array therefore means the same as null, while [""] keeps the key with one empty
        // value.
        c.remove = c.values.empty();  // no values left is no key
      } else {
        return fail("'%s' takes an array of strings, one string or null", shown.c_str());
      }
      out->push_back(std::move(c));
    }
    return 0;
  }

  int pictures(yyjson_val* v) {
    if (!yyjson_is_arr(v)) return fail("\"pictures\" must be an array");
    out_->has_pictures = true;
    size_t i, n;
    yyjson_val* e;
    yyjson_arr_foreach(v, i, n, e) {
      if (picture(e, i) != 0) return -1;
    }
    return 0;
  }

  // Adds exactly one entry to `out_->pictures` on success and none on failure; chapter_pictures
  // relies on this when it takes the last entry. `index` serves the messages only.
  int picture(yyjson_val* v, size_t index) {
    if (!yyjson_is_obj(v)) return fail("picture %zu must be an object", index);
    picture_change p;
    // Counts the source keys met. Repeated names are refused first, so a count of 2 means two
    // different sources, such as "keep" along with "file".
    int sources = 0;
    bool has_extra = false;
    std::vector<std::string_view> seen;
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
      yyjson_val* val = yyjson_obj_iter_get_val(k);
      const std::string shown = printable(name);
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return fail("picture %zu: '%s' given twice", index, shown.c_str());
      seen.push_back(name);
      if (name == "keep") {
        // Only the kind of number is checked. Whether a picture with that index exists depends on
        // the file, which has not been read yet.
        if (!yyjson_is_uint(val))
          return fail("picture %zu: \"keep\" takes a picture index", index);
        p.keep = true;
        p.index = size_t(yyjson_get_uint(val));
        sources++;
      } else if (name == "file") {
        if (!yyjson_is_str(val)) return fail("picture %zu: \"file\" takes a path", index);
        if (text(val, "picture " + std::to_string(index) + " file", &p.file) != 0) return -1;
        if (p.file.empty()) return fail("picture %zu: empty file path", index);
        sources++;
      } else if (name == "data") {
        if (!yyjson_is_str(val))
          return fail("picture %zu: \"data\" takes base64 text", index);
        std::string_view b64(yyjson_get_str(val), yyjson_get_len(val));
        if (!base64_decode(b64, &p.data))
          return fail("picture %zu: \"data\" is not valid base64", index);
        if (p.data.empty()) return fail("picture %zu: empty picture", index);
        // The limit applies to the decoded bytes, not to the base64 text, which is about a third
        // longer.
        if (p.data.size() > max_picture_bytes)
          return fail("picture %zu: larger than 16 MiB", index);
        sources++;
      } else if (name == "type") {
        // A number beyond the signed 64-bit range comes out of yyjson_get_sint negative, so the
        // test for less than zero refuses it too.
        if (!yyjson_is_int(val) || yyjson_get_sint(val) < 0 || yyjson_get_sint(val) > 20)
          return fail("picture %zu: \"type\" takes a number from 0 to 20", index);
        p.type = int(yyjson_get_sint(val));
        has_extra = true;
      } else if (name == "mime") {
        if (!yyjson_is_str(val)) return fail("picture %zu: \"mime\" takes a string", index);
        // text() is not needed here, because the printable ASCII range already rules out NUL and
        // bytes above 0x7e.
        std::string_view m(yyjson_get_str(val), yyjson_get_len(val));
        // Containers store the MIME type as printable ASCII.
        if (m.empty() || std::any_of(m.begin(), m.end(),
                                     [](char c) { return c < 0x20 || c > 0x7e; }))
          return fail("picture %zu: \"mime\" must be printable ASCII", index);
        p.mime.assign(m);
        has_extra = true;
      } else if (name == "description") {
        if (!yyjson_is_str(val))
          return fail("picture %zu: \"description\" takes a string", index);
        if (text(val, "picture " + std::to_string(index) + " description", &p.description) != 0)
          return -1;
        has_extra = true;
      } else {
        return fail("picture %zu: unknown member '%s'", index, shown.c_str());
      }
    }
    // Judged after the loop because the source may stand anywhere among the members. The same
    // holds for the "keep" rule below.
    if (sources != 1)
      return fail("picture %zu needs one of \"keep\", \"file\" or \"data\"", index);
    // A kept picture stays byte for byte, its type and description included.
    if (p.keep && has_extra)
      return fail("picture %zu: \"keep\" takes no other member", index);
    out_->pictures.push_back(std::move(p));
    return 0;
  }

  int options(yyjson_val* v) {
    if (!yyjson_is_obj(v)) return fail("\"options\" must be an object");
    // Options are written straight into the set, so one that is not named keeps the default
    // parse_changes gave it.
    update_options& o = out_->options;
    std::vector<std::string_view> seen;
    yyjson_obj_iter it = yyjson_obj_iter_with(v);
    for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
      std::string_view name(yyjson_get_str(k), yyjson_get_len(k));
      yyjson_val* val = yyjson_obj_iter_get_val(k);
      const std::string shown = printable(name);
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return fail("option '%s' given twice", shown.c_str());
      seen.push_back(name);
      if (name == "keep_mtime" || name == "strip_id3") {
        if (!yyjson_is_bool(val)) return fail("option '%s' takes true or false", shown.c_str());
        (name == "keep_mtime" ? o.keep_mtime : o.strip_id3) = yyjson_get_bool(val);
      } else if (name == "dry_run" || name == "strip") {
        if (!yyjson_is_bool(val)) return fail("option '%s' takes true or false", shown.c_str());
        (name == "dry_run" ? o.dry_run : o.strip) = yyjson_get_bool(val);
      } else if (name == "id3v1") {
        // A value that is not a string becomes an empty view, which matches none of the names and
        // so ends in the same message as a wrong name.
        const std::string_view s = yyjson_is_str(val) ? std::string_view(yyjson_get_str(val), yyjson_get_len(val))
                                                      : std::string_view();
        if (s == "keep") o.id3v1 = id3v1_mode::keep;
        else if (s == "remove") o.id3v1 = id3v1_mode::remove;
        else if (s == "add") o.id3v1 = id3v1_mode::add;
        else return fail("option 'id3v1' takes \"keep\", \"remove\" or \"add\"");
      } else if (name == "padding") {
        if (!yyjson_is_int(val) || yyjson_get_sint(val) < 0 || yyjson_get_sint(val) > max_padding)
          return fail("option 'padding' takes a number of bytes from 0 to %lld", (long long)max_padding);
        o.padding = yyjson_get_sint(val);
      } else if (name == "id3_version") {
        const char* s = yyjson_get_str(val);
        if (s && std::strcmp(s, "2.3") == 0 && yyjson_get_len(val) == 3) {
          o.id3_version = 3;
        } else if (s && std::strcmp(s, "2.4") == 0 && yyjson_get_len(val) == 3) {
          o.id3_version = 4;
        } else {
          return fail("option 'id3_version' takes \"2.3\" or \"2.4\"");
        }
      } else if (name == "durability") {
        const std::string_view s = yyjson_is_str(val) ? std::string_view(yyjson_get_str(val), yyjson_get_len(val))
                                                      : std::string_view();
        if (s == "full") o.durability = mirelune::durability::full;
        else if (s == "process") o.durability = mirelune::durability::process;
        else return fail("option 'durability' takes \"full\" or \"process\"");
      } else if (name == "latin1_as" || name == "id3v1_encoding") {
        std::string page;
        // The order matters: text() fills `page` before codepage_known() looks at it. Any message
        // text() has set is replaced by the one below, so every refusal of this option reads the
        // same.
        if (!yyjson_is_str(val) || text(val, "option " + shown, &page) != 0 || !mirelune::text::codepage_known(page))
          return fail("option '%s' takes the iconv name of a code page that keeps ASCII (\"cp1251\", "
                      "\"cp932\" ...)", shown.c_str());
        (name == "latin1_as" ? o.latin1_as : o.id3v1_encoding) = page;
      } else if (name == "reencode") {
        if (!yyjson_is_bool(val)) return fail("option 'reencode' takes true or false");
        o.reencode = yyjson_get_bool(val);
      } else if (name == "lock_timeout_ms") {
        // A whole number of milliseconds, at most a day.
        if (!yyjson_is_uint(val) || yyjson_get_uint(val) > 86400000)
          return fail("option 'lock_timeout_ms' takes a number of milliseconds from 0 to 86400000");
        o.lock_timeout_ms = int(yyjson_get_uint(val));
      } else {
        return fail("unknown option '%s'", shown.c_str());
      }
    }
    // Checked after the loop, since "reencode" may come before the option that names the code
    // page. Either of the two code page options satisfies it.
    if (o.reencode && o.latin1_as.empty() && o.id3v1_encoding.empty())
      return fail("option 'reencode' needs the code page the texts are in: give 'latin1_as'");
    return 0;
  }

  change_set* out_;
  // The keys met so far in "tags" and in "native": a document fed back
  // holds as many as the file has fields.
  std::unordered_set<std::string> tag_keys_, native_keys_;
};

}  // namespace

// ---- changes ---------------------------------------------------------------

int parse_changes(const char* json, change_set* out) {
  *out = change_set{};
  // `json` must be a NUL-terminated string, as its length is taken with strlen. `err` supplies the
  // reason and byte offset for the message.
  yyjson_read_err err;
  // Without YYJSON_READ_INSITU the text is only read. Strict JSON: no
  // comments, no trailing commas, no invalid UTF-8.
  yyjson_doc* doc = yyjson_read_opts(const_cast<char*>(json), std::strlen(json),
                                     YYJSON_READ_NOFLAG, nullptr, &err);
  if (!doc) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
      id3_set_error("oom");
    else
      id3_set_error("invalid changes JSON: %s (byte %zu)", err.msg, err.pos);
    return -1;
  }
  // The document is freed on every way out, an exception's included.
  std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)> owner(doc, yyjson_doc_free);
  change_parser p(out);
  // On failure the set is cleared again, so a caller never sees the members read before the faulty
  // one; the message from the first failed check stays.
  if (p.root(yyjson_doc_get_root(doc)) != 0) {
    *out = change_set{};
    return -1;
  }
  // The texts were copied into the set's own strings, so it stays valid after `owner` frees the
  // document.
  return 0;
}

}  // namespace mirelune::lossless
