// The entry points of the lossless family: id3_read_all, id3_update,
// id3_extract_picture and id3_recover. They open the file, tell its format from the first
// bytes, let the format's code fetch, parse and plan, and do every file
// write themselves, through write_plan alone.
//
// An update is checked before anything is written: the new file is
// assembled as a sparse image (the new head, the kept bytes as zeros save
// for the stretches a reader looks at, the new trailer) and read back with
// the format's own reader; it must show exactly what was asked and
// everything else as it was.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <yyjson.h>

#include "base/codepage.h"
#include "base/errors.h"
#include "base/owners.h"
#include "base/text.h"
#include "io/file_io.h"
#include "formats/format.h"
#include "formats/registry/registry.h"
#include "lossless/read_back.h"
#include "io/group_write.h"
#include "io/side_files.h"
#include "model/document.h"
#include "model/picture_bytes.h"
#include "model/vocabulary.h"
#include "formats/aac/aac_file.h"
#include "formats/apev2_family.h"
#include "formats/dsdiff/dsdiff_file.h"
#include "formats/dsf/dsf_file.h"
#include "tags/apev2/apev2_tag.h"
#include "tags/id3v2/id3v2_header.h"
#include "mirelune_id3.h"

using namespace mirelune;
using namespace mirelune::lossless;
using namespace mirelune::lossless::checks;

namespace {

// ---- picture files ---------------------------------------------------------------

// Loads the files of the new pictures and settles every new picture's MIME
// type, the chapters' too.
int load_pictures(change_set& ch) {
  auto load = [](std::vector<picture_change>& list, const std::string& what) {
    for (size_t i = 0; i < list.size(); i++) {
      picture_change& p = list[i];
      if (p.keep) continue;
      if (!p.file.empty() && read_picture_file(p.file.c_str(), max_picture_bytes, &p.data) != 0)
        return -1;
      p.mime = settled_mime(p.mime, p.data);
      if (p.mime.empty()) {
        id3_set_error("%spicture %zu: unknown image format (give \"mime\")", what.c_str(), i);
        return -1;
      }
    }
    return 0;
  };
  if (load(ch.pictures, "") != 0) return -1;
  for (size_t i = 0; i < ch.chapters.size(); i++)
    if (load(ch.chapters[i].pictures, "chapter " + std::to_string(i) + " ") != 0) return -1;
  return 0;
}

// ---- chapters -------------------------------------------------------------------------

// Settles a new chapter list against the file's: an id for each chapter
// without one ("ch0", "ch1" ... as ffmpeg names them, none taken twice),
// and an end for each without one: the old chapter's of that id, else the
// next chapter's start, else, for the last, the audio's end.
int settle_chapters(file_source& src, const format_ops& ops, const document& old, change_set* ch) {
  if (!ch->has_chapters) return 0;
  std::unordered_set<std::string> taken;
  for (const chapter_change& c : ch->chapters) taken.insert(c.id);
  for (const toc_entry& t : ch->toc) taken.insert(t.id);

  size_t next = 0;
  for (chapter_change& c : ch->chapters) {
    if (!c.id.empty()) continue;
    while (taken.count("ch" + std::to_string(next))) next++;
    c.id = "ch" + std::to_string(next++);
    taken.insert(c.id);
  }
  std::stable_sort(ch->chapters.begin(), ch->chapters.end(),
                   [](const chapter_change& a, const chapter_change& b) { return a.start_ms < b.start_ms; });
  int64_t audio_end = -2;  // -2: not yet looked at, -1: unknown
  for (size_t i = 0; i < ch->chapters.size(); i++) {
    chapter_change& c = ch->chapters[i];
    if (c.end_ms >= 0) continue;
    for (const chapter& o : old.chapters)
      if (c.id_given && o.id == c.id && o.end_ms >= c.start_ms) c.end_ms = o.end_ms;
    if (c.end_ms >= 0) continue;
    if (i + 1 < ch->chapters.size()) {
      c.end_ms = ch->chapters[i + 1].start_ms;
      continue;
    }
    if (audio_end == -2) {
      audio_end = -1;
      audio_info a = old.audio;
      if (!old.has_audio && ops.audio && !ops.audio(src, &a)) return -1;
      if (a.duration_ms >= 0) audio_end = a.duration_ms;
    }
    c.end_ms = audio_end >= c.start_ms ? audio_end : c.start_ms;
  }
  return 0;
}

// ---- writing --------------------------------------------------------------------------

// Whether the plan leaves the file's length and the kept bytes where they
// are, so that only the bytes that differ need writing.
bool fits_in_place(const file_source& src, const head_plan& plan) {
  return head_size(plan) == plan.keep_from &&
         plan.keep_to + trailer_size(plan) == src.size();
}

// A plan that must rewrite the file gets the padding that puts the kept
// audio at its old place within a file system block, where the file system
// shares blocks: the audio is then cloned, not copied. Done before the
// read-back check, so that the check sees the bytes written.
// false when the plan would grow but cannot as it is, being kept spans of
// the file the format's grow cannot walk (MP4): the caller plans again
// over every byte.
bool align_for_sharing(const file_source& src, const format_ops& ops, head_plan* plan) {
  if (fits_in_place(src, *plan) || !ops.grow) return true;
  const uint64_t block = share_alignment(src);
  if (block == 0) return true;
  const uint64_t extra = (plan->keep_from % block + block - head_size(*plan) % block) % block;
  // A plan that cannot grow is written as it is.
  if (extra && !ops.grow(plan, extra)) return plan->kept.empty() && plan->trailer_kept.empty();
  return true;
}

// The one road by which an update reaches the disk: the new head, the old
// bytes [keep_from, keep_to) of the locked source, then the trailer, handed
// to a write group (a group of one for id3_update). In place, under the
// journal, when the plan fits the old file's layout; else the file is
// replaced atomically.
replace_parts parts_of(const head_plan& plan, bool keep_mtime) {
  replace_parts parts;
  parts.head = plan.head.data();
  parts.head_len = head_size(plan);
  parts.kept = plan.kept.data();
  parts.kept_n = plan.kept.size();
  parts.tail_off = plan.keep_from;
  parts.tail_len = plan.keep_to - plan.keep_from;
  parts.trailer = plan.trailer.data();
  parts.trailer_len = trailer_size(plan);
  parts.trailer_kept = plan.trailer_kept.data();
  parts.trailer_kept_n = plan.trailer_kept.size();
  parts.keep_mtime = keep_mtime;
  parts.lossless = true;
  return parts;
}

// ---- the three calls ----------------------------------------------------------------------

// The options of a read: {"latin1_as": PAGE, "id3v1_encoding": PAGE}.
int read_options(const char* json, std::string* latin1_as, std::string* id3v1_as) {
  change_set scratch;
  // The update's own option parser checks the names and the code pages.
  const std::string changes = std::string("{\"options\":") + json + "}";
  yyjson_doc* d = yyjson_read(json, std::strlen(json), 0);
  std::unique_ptr<yyjson_doc, void (*)(yyjson_doc*)> owner(d, yyjson_doc_free);
  yyjson_val* root = d ? yyjson_doc_get_root(d) : nullptr;
  if (!yyjson_is_obj(root)) {
    id3_set_error("read options must be a JSON object");
    return -1;
  }
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;)
    if (!yyjson_equals_str(k, "latin1_as") && !yyjson_equals_str(k, "id3v1_encoding")) {
      id3_set_error("unknown read option '%s' (use \"latin1_as\" or \"id3v1_encoding\")",
                    std::string(yyjson_get_str(k), yyjson_get_len(k)).substr(0, 200).c_str());
      return -1;
    }
  if (parse_changes(changes.c_str(), &scratch) != 0) return -1;
  *latin1_as = scratch.options.latin1_as;
  *id3v1_as = scratch.options.id3v1_encoding;
  return 0;
}

// The document of an open source, whatever its backend.
char* read_all(file_source& src) {
  const format_ops* ops;
  if (known_format(src, &ops) != 0) return nullptr;
  document doc;
  if (read_document(src, *ops, fetch_scope::values, -1, &doc) != 0) return nullptr;
  if (!doc.has_audio && ops->audio) {
    if (!ops->audio(src, &doc.audio)) return nullptr;
    doc.has_audio = true;
  }
  return render_document(doc);
}

int extract_picture(const char* path, int index, const char* out_path) {
  file_source src;
  const format_ops* ops;
  if (open_source(path, src, &ops) != 0) return -1;
  if (index < 0) {
    id3_set_error("no such picture");
    return -1;
  }
  document doc;
  if (read_document(src, *ops, fetch_scope::values, index, &doc) != 0) return -1;
  if (size_t(index) >= doc.pictures.size()) {
    id3_set_error("no such picture");
    return -1;
  }
  const std::string& bytes = doc.pictures[size_t(index)].data;
  return write_picture_file(src.fd(), out_path, reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size(), "picture");
}

// An option that a format has nothing for changes nothing; the note says so.
const char* format_phrase(const document& doc) {
  const std::string& f = doc.format;
  static constexpr std::pair<std::string_view, const char*> phrases[] = {
      {"flac", "a FLAC file"},          {"mp4", "an MP4 file"},
      {"wav", "a WAV file"},            {"aiff", "an AIFF file"},
      {"dsf", "a DSF file"},            {"dsdiff", "a DSDIFF file"},
      {"asf", "an ASF file"},           {"ape", "a Monkey's Audio file"},
      {"wavpack", "a WavPack file"},    {"musepack", "a Musepack file"},
      {"tta", "a TrueAudio file"},      {"optimfrog", "an OptimFROG file"},
      {"aac", "a raw AAC stream"},      {"matroska", "a Matroska file"},
  };
  for (const auto& [name, phrase] : phrases)
    if (f == name) return phrase;
  if (f.rfind("ogg", 0) == 0) return "an Ogg file";
  return "this file";
}


void note_idle_options(const file_source& src, const format_ops& ops, const document& old, change_set* ch,
                       std::vector<std::string>* notes) {
  update_options& o = ch->options;
  const std::string what = format_phrase(old);
  if (o.id3v1 != id3v1_mode::keep && !id3v1_tagged(ops)) {
    notes->push_back("id3v1: " + what + " has no ID3v1 tag; the option changes nothing");
    o.id3v1 = id3v1_mode::keep;
  }
  // A TrueAudio file has an MP3's tags only behind an ID3v2 tag.
  if (o.id3_version && (!id3_tagged(ops) || (&ops == &tta_ops && !id3_in_front(src, ops))))
    notes->push_back("id3_version: the tags of " + what + " are no ID3v2 tag; the option changes nothing");
  // WAV, AIFF, DSF and DSDIFF refuse it: their ID3 tag is their tag.
  if (o.strip_id3 && !id3v1_tagged(ops) && &ops != &flac_ops && &ops != &riff_ops && &ops != &dsf_ops &&
      &ops != &dsdiff_ops) {
    notes->push_back("strip_id3: " + what + " carries no ID3 tag; the option changes nothing");
    o.strip_id3 = false;
  }
}

// What an update found and made: the file's document before and, once
// planned and checked, after, and the report of it.
struct update_state {
  document old, now;
  change_set check;  // the changes as the read-back check saw them
  bool compared = false;  // `now` holds the file as the update leaves it
  update_report rep;
};

// One update up to its write: the file opened and locked, read, planned
// and checked. The source holds the lock until the update goes.
struct pending_update {
  update_state st;
  file_source src;
  head_plan plan;
  update_options o;
  bool writes = false;  // a write is planned (never in a dry run)
  bool* busy = nullptr;  // set when the lock was another writer's past the wait
};

// Plans the changes `ch` for the open source `src` and checks the plan by
// reading it back: 0 with `st.rep.changed` set and `*plan` ready to write,
// or 0 with it clear when the changes leave the file as it is; -1 with a
// message. Reads and plans only: whoever opened the source writes.
// `light`: a planner that keeps pictures as spans of the file is given the
// tag without the pictures' bytes, which are never read (the writer then
// takes them from the file); else every byte of the tags is read.
int plan_changes(file_source& src, change_set& ch, update_state& st, head_plan* plan_out, bool light = false) {
  // Texts stored as Latin-1 read in the code pages named, by the planner
  // and the read-back check alike.
  text::legacy_scope pages(ch.options.latin1_as, ch.options.id3v1_encoding);
  if (!pages.ok()) {
    id3_set_error("oom");
    return -1;
  }
  const format_ops* ops;
  if (detect(src, &ops) != 0) return -1;
  if (!ops || !ops->plan) {
    id3_set_error("unsupported format for write");
    return -1;
  }
  if (load_pictures(ch) != 0) return -1;
  document& old = st.old;
  const fetch_scope scope = light && ops->light ? fetch_scope::update : fetch_scope::everything;
  if (read_document(src, *ops, scope, -1, &old) != 0) return -1;
  settle_native_names(src, *ops, old, &ch);
  if (check_against(old, ch) != 0) return -1;
  if (settle_chapters(src, *ops, old, &ch) != 0) return -1;
  note_idle_options(src, *ops, old, &ch, &st.rep.notes);
  // Nothing to do means nothing written: no temporary file, the mtime kept.
  if (no_op(src, *ops, old, ch)) return 0;
  head_plan& plan = *plan_out;
  plan.everything = scope == fetch_scope::everything;
  if (ops->plan(src.data(), src.size(), ch, &plan) != 0) return -1;
  if (plan.needs_everything) {
    if (!ops->fetch(src, fetch_scope::everything, -1)) return -1;
    plan = head_plan();
    if (ops->plan(src.data(), src.size(), ch, &plan) != 0) return -1;
  }
  if (plan.needs_whole_file) {
    if (!src.fetch_all()) return -1;
    plan = head_plan();
    plan.whole_file = true;
    if (ops->plan(src.data(), src.size(), ch, &plan) != 0) return -1;
  }
  // A format without a place for them refuses chapters and synced lyrics
  // rather than drop them; an empty list where the file has none asks
  // for nothing.
  if ((ch.has_chapters || ch.has_toc) && !plan.chapters_written &&
      (!ch.chapters.empty() || !ch.toc.empty() || old.has_chapters)) {
    id3_set_error("cannot update: %s holds no chapters", format_phrase(old));
    return -1;
  }
  if (ch.has_synced && !plan.synced_written && (!ch.synced_lyrics.empty() || !old.synced_lyrics.empty())) {
    id3_set_error("cannot update: %s has no synced lyrics (SYLT is ID3's); lyrics with times in their text "
                  "go under tags.lyrics", format_phrase(old));
    return -1;
  }
  for (const head_plan::closer_form& c : plan.closer)
    if (!c.note.empty()) st.rep.notes.push_back(c.note);
  st.rep.notes.insert(st.rep.notes.end(), plan.notes.begin(), plan.notes.end());
  if (plan.unchanged) {
    st.check = spelt_out(src, *ops, old, std::move(ch));
    return verify(src, *ops, old, st.check, plan, &st.now, &st.rep.notes);
  }
  if (plan.keep_from > plan.keep_to || plan.keep_to > src.size()) {
    id3_set_error("internal: update plan out of the file");
    return -1;
  }
  // Padding asked for is what the file gets, even where more would let a
  // rewrite share the audio's blocks. A plan of spans that cannot be
  // aligned so is made again over every byte.
  if (ch.options.padding < 0 && !align_for_sharing(src, *ops, &plan)) {
    if (!ops->fetch(src, fetch_scope::everything, -1)) return -1;
    plan = head_plan();
    if (ops->plan(src.data(), src.size(), ch, &plan) != 0) return -1;
    align_for_sharing(src, *ops, &plan);
  }
  st.check = spelt_out(src, *ops, old, std::move(ch));
  if (verify(src, *ops, old, st.check, plan, &st.now, &st.rep.notes) != 0) return -1;
  st.compared = true;
  st.rep.changed = true;
  st.rep.how = fits_in_place(src, plan) ? "in_place" : "rewrite";
  return 0;
}

// Everything an update does before it writes, with the changes already
// parsed. 0 (p.writes set when there is something to write), or -1 with a
// message and nothing written.
int prepare_update(const char* path, change_set ch, pending_update& p) {
  update_state& st = p.st;
  st.rep.dry_run = ch.options.dry_run;
  // Locked from here until the source goes: the read, the plan and the
  // replacement form one step for every writer of the file. A dry run
  // takes the same steps, so that it meets every refusal the update would,
  // and releases the lock when it returns, having written nothing.
  file_source& src = p.src;
  if (src.open_for_update(path, ch.options.lock_timeout_ms, p.busy) != 0) return -1;
  if (plan_changes(src, ch, st, &p.plan, true) != 0) return -1;
  if (!st.rep.changed) return 0;
  p.o = st.check.options;
  p.writes = !p.o.dry_run;
  return 0;
}

// Takes what the group made of a pending update's write into its report:
// 0, or -1 with the write's message.
int written(pending_update& p, const write_group::outcome& o) {
  if (o.rc != 0) {
    id3_set_error("%s", o.message.c_str());
    return -1;
  }
  p.st.rep.how = o.in_place ? "in_place" : "rewrite";
  p.st.rep.written = true;
  return 0;
}

// One update, as id3_update and id3_update_report make it: a group of one.
int update(const char* path, const char* changes_json, pending_update& p) {
  // The changes are checked before the file is opened: a refused change
  // never touches it.
  change_set ch;
  if (parse_changes(changes_json, &ch) != 0) return -1;
  if (prepare_update(path, std::move(ch), p) != 0) return -1;
  if (!p.writes) return 0;
  write_group g;
  g.add(p.src, parts_of(p.plan, p.o.keep_mtime), p.o.durability);
  g.commit();
  return written(p, g.at(0));
}

// The keys whose values differ between `before` and `after`: first those
// the changes name, in their order, then the others in file order.
void differing(const std::vector<field>& before, const std::vector<field>& after,
               const std::vector<field_change>& changes, std::vector<report_entry>* out) {
  std::unordered_map<std::string_view, const field*> b, a;
  for (const field& f : before) b.emplace(f.key, &f);
  for (const field& f : after) a.emplace(f.key, &f);
  std::unordered_set<std::string_view> done;
  auto consider = [&](std::string_view key) {
    if (!done.insert(key).second) return;
    auto i = b.find(key), j = a.find(key);
    const field* x = i == b.end() ? nullptr : i->second;
    const field* y = j == a.end() ? nullptr : j->second;
    if (!x && !y) return;
    if (x && y && same_field(*x, *y)) return;
    out->push_back(report_entry{std::string(key), x, y});
  };
  for (const field_change& c : changes) consider(c.key);
  for (const field& f : before) consider(f.key);
  for (const field& f : after) consider(f.key);
}

bool same_pictures(const std::vector<picture_info>& a, const std::vector<picture_info>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!same_picture(a[i], b[i].type, b[i].mime, b[i].bytes) || a[i].description != b[i].description ||
        a[i].width != b[i].width || a[i].height != b[i].height)
      return false;
  return true;
}

// Fills the report's differences from the documents an update compared.
void fill_differences(update_state& st) {
  if (!st.compared) return;
  differing(st.old.tags, st.now.tags, st.check.tags, &st.rep.tags);
  differing(st.old.native, st.now.native, st.check.native, &st.rep.native);
  if (!same_pictures(st.old.pictures, st.now.pictures)) {
    st.rep.pictures_before = &st.old.pictures;
    st.rep.pictures_after = &st.now.pictures;
  }
  if (!same_chapters(st.old.chapters, st.now.chapters)) {
    st.rep.chapters_before = &st.old.chapters;
    st.rep.chapters_after = &st.now.chapters;
  }
  if (!same_toc(st.old.toc, st.now.toc)) {
    st.rep.toc_before = &st.old.toc;
    st.rep.toc_after = &st.now.toc;
  }
  if (!same_synced(st.old.synced_lyrics, st.now.synced_lyrics)) {
    st.rep.synced_before = &st.old.synced_lyrics;
    st.rep.synced_after = &st.now.synced_lyrics;
  }
}

// The update and its report, as id3_update_report returns it.
char* update_with_report(const char* path, const char* changes_json) {
  pending_update p;
  if (update(path, changes_json, p) != 0) return nullptr;
  fill_differences(p.st);
  return render_report(p.st.rep, changes_json);
}

// ---- many files ---------------------------------------------------------------------------

// A group is written once it holds this many updates, or plans of this many
// bytes: enough to share the syncs widely, few enough that the locks it holds
// and the memory of its plans stay small.
constexpr size_t max_group = 64;
constexpr uint64_t max_group_bytes = uint64_t{64} << 20;

// What id3_update_many was given, checked before any file is touched: the
// paths, and for each the changes text it is updated with (the group's
// options merged into its own) and that text parsed.
struct many_args {
  std::vector<std::string> paths;
  std::vector<std::string> texts;  // one for all, or one per path
  std::vector<change_set> parsed;
  const std::string& text_of(size_t i) const { return texts[texts.size() == 1 ? 0 : i]; }
  const change_set& changes_of(size_t i) const { return parsed[parsed.size() == 1 ? 0 : i]; }
};

struct doc_owner {
  yyjson_doc* d;
  ~doc_owner() { yyjson_doc_free(d); }
};
struct mut_doc_owner {
  yyjson_mut_doc* d;
  ~mut_doc_owner() { yyjson_mut_doc_free(d); }
};

yyjson_doc* read_json(const char* text, const char* what) {
  yyjson_read_err err;
  yyjson_doc* d = yyjson_read_opts(const_cast<char*>(text), std::strlen(text), 0, nullptr, &err);
  if (!d) id3_set_error("invalid %s JSON at byte %zu: %s", what, err.pos, err.msg);
  return d;
}

// The changes object `changes` as a text, with every member of `options`
// it does not give itself added to its "options". false when memory ran out.
bool merged_text(yyjson_val* changes, yyjson_val* options, std::string* out) {
  mut_doc_owner m{yyjson_mut_doc_new(nullptr)};
  if (!m.d) return false;
  yyjson_mut_val* root = yyjson_val_mut_copy(m.d, changes);
  if (!root) return false;
  yyjson_mut_doc_set_root(m.d, root);
  if (options && yyjson_obj_size(options)) {
    yyjson_mut_val* own = yyjson_mut_obj_get(root, "options");
    if (!own) {
      own = yyjson_mut_obj(m.d);
      if (!own || !yyjson_mut_obj_add(root, yyjson_mut_str(m.d, "options"), own)) return false;
    }
    // An "options" that is no object is left as it is, and refused by the
    // parser like any other.
    if (yyjson_mut_is_obj(own)) {
      yyjson_obj_iter it = yyjson_obj_iter_with(options);
      for (yyjson_val* k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
        if (yyjson_mut_obj_getn(own, yyjson_get_str(k), yyjson_get_len(k))) continue;
        yyjson_mut_val* key = yyjson_val_mut_copy(m.d, k);
        yyjson_mut_val* val = yyjson_val_mut_copy(m.d, yyjson_obj_iter_get_val(k));
        if (!key || !val || !yyjson_mut_obj_add(own, key, val)) return false;
      }
    }
  }
  size_t n = 0;
  char* text = yyjson_mut_write(m.d, 0, &n);
  if (!text) return false;
  out->assign(text, n);
  std::free(text);
  return true;
}

// Checks and parses the three arguments. 0, or -1 with a message.
int parse_many(const char* paths_json, const char* changes_json, const char* options_json,
               many_args* a) {
  doc_owner paths{read_json(paths_json, "paths")};
  if (!paths.d) return -1;
  yyjson_val* list = yyjson_doc_get_root(paths.d);
  if (!yyjson_is_arr(list)) {
    id3_set_error("paths must be a JSON array of paths");
    return -1;
  }
  yyjson_arr_iter pit = yyjson_arr_iter_with(list);
  for (yyjson_val* v; (v = yyjson_arr_iter_next(&pit)) != nullptr;) {
    const size_t i = a->paths.size();
    if (!yyjson_is_str(v)) {
      id3_set_error("paths[%zu] is not a text", i);
      return -1;
    }
    std::string p(yyjson_get_str(v), yyjson_get_len(v));
    if (p.empty() || p.find('\0') != std::string::npos) {
      id3_set_error(p.empty() ? "paths[%zu] is empty" : "paths[%zu] holds a NUL", i);
      return -1;
    }
    a->paths.push_back(std::move(p));
  }
  doc_owner options{nullptr};
  yyjson_val* opts = nullptr;
  if (options_json) {
    options.d = read_json(options_json, "options");
    if (!options.d) return -1;
    opts = yyjson_doc_get_root(options.d);
    if (!yyjson_is_obj(opts)) {
      id3_set_error("options must be a JSON object");
      return -1;
    }
  }
  doc_owner changes{read_json(changes_json, "changes")};
  if (!changes.d) return -1;
  yyjson_val* root = yyjson_doc_get_root(changes.d);
  std::vector<yyjson_val*> each;
  if (yyjson_is_obj(root)) {
    each.push_back(root);
  } else if (yyjson_is_arr(root)) {
    if (yyjson_arr_size(root) != a->paths.size()) {
      id3_set_error("changes: %zu changes for %zu paths", yyjson_arr_size(root), a->paths.size());
      return -1;
    }
    yyjson_arr_iter cit = yyjson_arr_iter_with(root);
    for (yyjson_val* v; (v = yyjson_arr_iter_next(&cit)) != nullptr;) each.push_back(v);
  } else {
    id3_set_error("changes must be a JSON object, or an array of one per path");
    return -1;
  }
  const bool per_path = yyjson_is_arr(root);
  for (size_t i = 0; i < each.size(); i++) {
    std::string text;
    if (!merged_text(each[i], opts, &text)) throw std::bad_alloc();
    change_set ch;
    if (parse_changes(text.c_str(), &ch) != 0) {
      if (per_path) {
        const std::string why = id3_last_error();
        id3_set_error("changes[%zu]: %s", i, why.c_str());
      }
      return -1;
    }
    a->texts.push_back(std::move(text));
    a->parsed.push_back(std::move(ch));
  }
  return 0;
}

// The result of one file of a batch: its report with "path" first, and on
// failure "error" last, nothing of the update shown.
std::string result_of(const std::string& path, pending_update& p, const char* text,
                      const char* error) {
  char* out;
  if (error) {
    update_report failed;
    failed.dry_run = p.st.rep.dry_run;
    failed.notes = std::move(p.st.rep.notes);
    out = render_report(failed, text, path.c_str(), error);
  } else {
    fill_differences(p.st);
    out = render_report(p.st.rep, text, path.c_str(), nullptr);
  }
  if (!out) throw std::bad_alloc();
  std::string s(out);
  std::free(out);
  return s;
}

struct file_key {
  dev_t dev;
  ino_t ino;
  bool operator==(const file_key& o) const { return dev == o.dev && ino == o.ino; }
};

char* update_many(const many_args& a) {
  std::vector<std::string> results(a.paths.size());
  struct held {
    size_t index;
    std::unique_ptr<pending_update> p;
    file_key key;
  };
  std::vector<held> group;
  uint64_t group_bytes = 0;

  // Writes the group's updates as one, then lets their files go.
  auto flush = [&] {
    if (group.empty()) return;
    write_group g;
    for (held& h : group) g.add(h.p->src, parts_of(h.p->plan, h.p->o.keep_mtime), h.p->o.durability);
    g.commit();
    for (size_t k = 0; k < group.size(); k++) {
      held& h = group[k];
      const bool ok = written(*h.p, g.at(k)) == 0;
      results[h.index] = result_of(a.paths[h.index], *h.p, a.text_of(h.index).c_str(),
                                   ok ? nullptr : g.at(k).message.c_str());
    }
    group.clear();
    group_bytes = 0;
  };

  for (size_t i = 0; i < a.paths.size(); i++) {
    const std::string& path = a.paths[i];
    // A file already in the group (by another name too) is written first:
    // its next update must see the first one's bytes, and its lock is ours.
    struct stat st;
    file_key key{0, 0};
    if (::stat(path.c_str(), &st) == 0) {
      key = {st.st_dev, st.st_ino};
      if (std::any_of(group.begin(), group.end(), [&](const held& h) { return h.key == key; })) flush();
    }
    auto p = std::make_unique<pending_update>();
    change_set ch = a.changes_of(i);
    // A group never waits for a lock while it holds others (two batches
    // over the same files in another order would wait for each other):
    // the group is written first, then the lock is waited for.
    bool busy = false;
    int rc;
    if (!group.empty()) {
      change_set now = ch;
      now.options.lock_timeout_ms = 0;
      p->busy = &busy;
      rc = prepare_update(path.c_str(), std::move(now), *p);
      if (rc != 0 && busy) {
        flush();
        p = std::make_unique<pending_update>();
        rc = prepare_update(path.c_str(), std::move(ch), *p);
      }
    } else {
      rc = prepare_update(path.c_str(), std::move(ch), *p);
    }
    if (rc != 0) {
      const std::string why = id3_last_error();
      results[i] = result_of(path, *p, a.text_of(i).c_str(), why.c_str());
      continue;
    }
    if (!p->writes) {
      results[i] = result_of(path, *p, a.text_of(i).c_str(), nullptr);
      continue;
    }
    group_bytes += p->plan.head.size() + p->plan.trailer.size();
    group.push_back(held{i, std::move(p), key});
    if (group.size() >= max_group || group_bytes >= max_group_bytes) flush();
  }
  flush();

  size_t total = 2;
  for (const std::string& r : results) total += r.size() + 1;
  std::string out;
  out.reserve(total);
  out += '[';
  for (size_t i = 0; i < results.size(); i++) {
    if (i) out += ',';
    out += results[i];
  }
  out += ']';
  char* text = static_cast<char*>(std::malloc(out.size() + 1));
  if (!text) throw std::bad_alloc();
  std::memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

// ---- sources other than paths ----------------------------------------------------------

// Plans an update of a source opened by `open`, which has no path: the
// changes are checked first, so that refused changes never read the file.
// 0 with `*changed` telling whether the plan changes anything.
template <class Open>
int plan_elsewhere(const char* changes_json, file_source& src, Open&& open, head_plan* plan,
                   bool* changed) {
  change_set ch;
  if (parse_changes(changes_json, &ch) != 0 || open() != 0) return -1;
  update_state st;
  if (plan_changes(src, ch, st, plan) != 0) return -1;
  *changed = st.rep.changed;
  return 0;
}

// A copy of `n` bytes in a new malloc block (NULL for none), or NULL with
// "oom" set and `*failed`.
uint8_t* malloc_copy(const std::vector<uint8_t>& bytes, bool* failed) {
  if (bytes.empty()) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!p) {
    id3_set_error("oom");
    *failed = true;
    return nullptr;
  }
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

int update_mem(const void* data, size_t len, const char* changes_json, void** out,
               size_t* out_len) {
  file_source src;
  head_plan plan;
  bool changed = false;
  if (plan_elsewhere(changes_json, src, [&] { return src.open_memory(data, len); }, &plan,
                     &changed) != 0)
    return -1;
  const auto* in = static_cast<const uint8_t*>(data);
  const uint64_t kept = plan.keep_to - plan.keep_from;
  const uint64_t n = changed ? plan.head.size() + kept + plan.trailer.size() : len;
  mptr<uint8_t> block(static_cast<uint8_t*>(std::malloc(n ? size_t(n) : 1)));
  if (!block) {
    id3_set_error("oom");
    return -1;
  }
  uint8_t* p = block.get();
  if (!changed) {
    if (len) std::memcpy(p, in, len);
  } else {
    if (!plan.head.empty()) std::memcpy(p, plan.head.data(), plan.head.size());
    if (kept) std::memcpy(p + plan.head.size(), in + plan.keep_from, size_t(kept));
    if (!plan.trailer.empty())
      std::memcpy(p + plan.head.size() + kept, plan.trailer.data(), plan.trailer.size());
  }
  *out = block.release();
  *out_len = size_t(n);
  return 0;
}

int update_plan(const id3_source& callbacks, const char* changes_json, id3_plan* out) {
  file_source src;
  head_plan plan;
  bool changed = false;
  if (plan_elsewhere(changes_json, src, [&] { return src.open_callbacks(callbacks); }, &plan,
                     &changed) != 0)
    return -1;
  if (!changed) {
    out->keep_to = src.size();
    return 0;
  }
  bool failed = false;
  mptr<uint8_t> head(malloc_copy(plan.head, &failed));
  mptr<uint8_t> trailer(malloc_copy(plan.trailer, &failed));
  if (failed) return -1;
  out->head = head.release();
  out->head_len = plan.head.size();
  out->keep_from = plan.keep_from;
  out->keep_to = plan.keep_to;
  out->trailer = trailer.release();
  out->trailer_len = plan.trailer.size();
  out->changed = 1;
  out->in_place = fits_in_place(src, plan) ? 1 : 0;
  return 0;
}

}  // namespace

extern "C" {

// ---- exported -------------------------------------------------------------------------------

char* id3_read_all(const char* path) {
  id3_clear_error();
  if (!path) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  return at_edge<char*>(nullptr, [&]() -> char* {
    file_source src;
    return src.open(path) == 0 ? read_all(src) : nullptr;
  });
}

char* id3_read_all_with(const char* path, const char* options_json) {
  id3_clear_error();
  if (!path) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  return at_edge<char*>(nullptr, [&]() -> char* {
    std::string latin1_as, id3v1_as;
    if (options_json && read_options(options_json, &latin1_as, &id3v1_as) != 0) return nullptr;
    text::legacy_scope pages(latin1_as, id3v1_as);
    if (!pages.ok()) {
      id3_set_error("oom");
      return nullptr;
    }
    file_source src;
    return src.open(path) == 0 ? read_all(src) : nullptr;
  });
}

int id3_update(const char* path, const char* changes_json) {
  id3_clear_error();
  if (!path || !changes_json) {
    id3_set_error("NULL argument");
    return -1;
  }
  return at_edge(-1, [&]() -> int {
    pending_update p;
    return update(path, changes_json, p);
  });
}

char* id3_update_report(const char* path, const char* changes_json) {
  id3_clear_error();
  if (!path || !changes_json) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  return at_edge<char*>(nullptr, [&]() -> char* {
    return update_with_report(path, changes_json);
  });
}

char* id3_update_many(const char* paths_json, const char* changes_json, const char* options_json) {
  id3_clear_error();
  if (!paths_json || !changes_json) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  return at_edge<char*>(nullptr, [&]() -> char* {
    many_args a;
    if (parse_many(paths_json, changes_json, options_json, &a) != 0) return nullptr;
    char* out = update_many(a);
    // Each file's failure is told in its result.
    id3_clear_error();
    return out;
  });
}

int id3_extract_picture(const char* path, int index, const char* out_path) {
  id3_clear_error();
  if (!path || !out_path) {
    id3_set_error("NULL argument");
    return -1;
  }
  return at_edge(-1, [&]() -> int {
    return extract_picture(path, index, out_path);
  });
}

int id3_recover(const char* path) {
  id3_clear_error();
  if (!path) {
    id3_set_error("NULL argument");
    return -1;
  }
  return at_edge(-1, [&]() -> int {
    return recover_journal(path);
  });
}

char* id3_read_all_mem(const void* data, size_t len) {
  id3_clear_error();
  if (!data && len) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  return at_edge<char*>(nullptr, [&] {
    file_source src;
    return src.open_memory(data, len) == 0 ? read_all(src) : nullptr;
  });
}

char* id3_read_all_fd(int fd) {
  id3_clear_error();
  return at_edge<char*>(nullptr, [&] {
    file_source src;
    return src.open_descriptor(fd) == 0 ? read_all(src) : nullptr;
  });
}

char* id3_read_all_source(const id3_source* callbacks) {
  id3_clear_error();
  if (!callbacks || !callbacks->size || !callbacks->read_at) {
    id3_set_error("NULL argument");
    return nullptr;
  }
  return at_edge<char*>(nullptr, [&] {
    file_source src;
    return src.open_callbacks(*callbacks) == 0 ? read_all(src) : nullptr;
  });
}

int id3_update_mem(const void* data, size_t len, const char* changes_json, void** out,
                   size_t* out_len) {
  id3_clear_error();
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if ((!data && len) || !changes_json || !out || !out_len) {
    id3_set_error("NULL argument");
    return -1;
  }
  return at_edge(-1, [&] { return update_mem(data, len, changes_json, out, out_len); });
}

int id3_update_plan(const id3_source* callbacks, const char* changes_json, id3_plan* plan) {
  id3_clear_error();
  if (plan) *plan = id3_plan{};
  if (!callbacks || !callbacks->size || !callbacks->read_at || !changes_json || !plan) {
    id3_set_error("NULL argument");
    return -1;
  }
  return at_edge(-1, [&] { return update_plan(*callbacks, changes_json, plan); });
}

}  // extern "C"
