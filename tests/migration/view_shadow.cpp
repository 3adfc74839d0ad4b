// The check build's shadow (MIRELUNE_VIEW_CHECK): the library's own names
// of the migrated readers run the view and then the old reader over the
// same bytes, from the same record, and compare what they leave (see
// view_check.h), so that every image any test reads - the builders'
// fixtures, the sample files, the files real tools make - goes through
// both. The view's result is the one returned.
//
// A read that follows its own fetch (the path-level road) runs the view
// over the bytes its fetch made real, then the old reader over those and
// what its own fetch adds. With MIRELUNE_VIEW_CORPUS naming a directory, every image
// read (up to 1 MiB) is saved there, named by its hash, to seed the
// fuzzers.
#include <sys/stat.h>

#include <new>
#include <string>

#include "old_six_tag.h"
#include "view_check.h"

namespace mirelune {

bool view_mp4_fetch(file_source& src, cover_mode mode);
int view_mp4_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode);

bool view_flac_fetch(file_source& src, cover_mode mode);
int view_flac_read_image(const uint8_t* data, uint64_t len, id3_tags* tags, cover_mode mode);
int view_flac_plan_write(file_source& src, const id3_tags* tags, int force_cover,
                         rewrite_plan* plan);

bool view_mp3_fetch(file_source& src, cover_mode mode);
int view_mp3_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode);
int view_mp3_check_tag_end(file_source& src);
int view_mp3_plan_write(file_source& src, const id3_tags* tags, rewrite_plan* plan);

}  // namespace mirelune

namespace {

using mirelune::cover_mode;
using mirelune::file_source;

// The source the last fetch of this thread made real, for the read that
// follows it.
thread_local file_source* fetched = nullptr;

file_source* take_fetched(const uint8_t* data) {
  file_source* src = fetched;
  fetched = nullptr;
  return src && data && src->data() == data ? src : nullptr;
}

void keep_for_corpus(const char* fmt, const uint8_t* data, size_t n) {
  const char* dir = std::getenv("MIRELUNE_VIEW_CORPUS");
  if (!dir || !data || n > (size_t{1} << 20)) return;
  const std::string sub = std::string(dir) + "/" + fmt;
  ::mkdir(dir, 0777);
  ::mkdir(sub.c_str(), 0777);
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx",
                static_cast<unsigned long long>(view_check::hash(data, n)));
  view_check::save(sub + name, data, n);
}

bool copy_record(const id3_tags& from, id3_tags* to) {
  id3_tags_init(to);
  const char* const src[] = {from.title, from.artist, from.album, from.genre, from.date, from.track};
  char** dst[] = {&to->title, &to->artist, &to->album, &to->genre, &to->date, &to->track};
  for (int i = 0; i < 6; i++)
    if (src[i] && id3_tags_set_str(dst[i], src[i]) != 0) return false;
  if (from.cover) {
    to->cover = static_cast<uint8_t*>(std::malloc(from.cover_len ? size_t(from.cover_len) : 1));
    if (!to->cover) return false;
    if (from.cover_len) std::memcpy(to->cover, from.cover, size_t(from.cover_len));
  }
  to->cover_len = from.cover_len;
  to->has_cover = from.has_cover;
  to->format = from.format;
  std::memcpy(to->cover_mime, from.cover_mime, sizeof to->cover_mime);
  return true;
}

// Runs the view into `tags` and the old reader into a copy of it.
template <class View, class Old, class OldFetch>
int shadow_read(const char* fmt, const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode,
                View&& view, Old&& old, OldFetch&& old_fetch) {
  file_source* src = take_fetched(data);
  if (!tags) return view(data, len, tags, mode);
  char before_message[512];
  std::snprintf(before_message, sizeof before_message, "%s", id3_last_error());
  id3_tags before;
  const bool copied = copy_record(*tags, &before);
  const int rc = view(data, len, tags, mode);
  char message[512];
  std::snprintf(message, sizeof message, "%s", id3_last_error());
  // The comparison's own allocations failing (under the allocation sweep)
  // leave the call as the view made it.
  if (copied) try {
    const view_check::record new_r = view_check::take(*tags, rc, message);
    if (src) {
      old_fetch(*src, mode);
      if (std::getenv("MIRELUNE_VIEW_CORPUS")) src->fetch_all();
    }
    id3_set_error("%s", before_message);
    const int old_rc = old(data, len, &before, mode);
    const view_check::record old_r = view_check::take(before, old_rc, id3_last_error());
    // Running out of memory ends either read early; nothing to compare.
    if (rc != -2 && old_rc != -2 && !(old_r == new_r)) {
      const std::string what = std::string(fmt) + (src ? " read after fetch" : " image read") +
                               (mode == cover_mode::copy ? ", copy" : ", probe");
      view_check::differ(what.c_str(), data, len, old_r, new_r);
    }
    keep_for_corpus(fmt, data, len);
  } catch (const std::bad_alloc&) {
  }
  id3_tags_free(&before);
  id3_set_error("%s", message);
  return rc;
}

view_check::plan_record plan_of(int rc, const mirelune::rewrite_plan& p, const char* message) {
  view_check::plan_record r;
  r.rc = rc;
  r.message = message;
  if (rc == 0 && p.head) {
    r.head.assign(reinterpret_cast<const char*>(p.head.get()), size_t(p.head_len));
    r.keep_from = p.keep_from;
    r.keep_to = p.keep_to;
  }
  return r;
}

// Runs the view's planner, then the old one over the same source.
template <class View, class Old>
int shadow_plan(const char* fmt, file_source& src, const id3_tags* tags, int force_cover,
                mirelune::rewrite_plan* plan, View&& view, Old&& old) {
  char before_message[512], message[512];
  std::snprintf(before_message, sizeof before_message, "%s", id3_last_error());
  const int rc = view(src, tags, force_cover, plan);
  std::snprintf(message, sizeof message, "%s", id3_last_error());
  try {
    const view_check::plan_record new_r = plan_of(rc, *plan, message);
    id3_set_error("%s", before_message);
    mirelune::rewrite_plan old_plan;
    const int old_rc = old(src, tags, force_cover, &old_plan);
    const view_check::plan_record old_r = plan_of(old_rc, old_plan, id3_last_error());
    if (new_r.message != "oom" && old_r.message != "oom" && !(old_r == new_r)) {
      const std::string what = std::string(fmt) + " write plan";
      src.fetch_all();
      view_check::differ(what.c_str(), src.data(), size_t(src.size()), old_r, new_r);
    }
  } catch (const std::bad_alloc&) {
  }
  id3_set_error("%s", message);
  return rc;
}

}  // namespace

namespace mirelune {

bool flac_fetch(file_source& src, cover_mode mode) {
  fetched = &src;
  return view_flac_fetch(src, mode);
}

int flac_read_image(const uint8_t* data, uint64_t len, id3_tags* tags, cover_mode mode) {
  auto view = [](const uint8_t* d, size_t n, id3_tags* t, cover_mode m) {
    return view_flac_read_image(d, n, t, m);
  };
  auto old = [](const uint8_t* d, size_t n, id3_tags* t, cover_mode m) {
    return old_six_tag::flac_read_image(d, n, t, m);
  };
  return shadow_read("flac", data, size_t(len), tags, mode, view, old, old_six_tag::flac_fetch);
}

int flac_plan_write(file_source& src, const id3_tags* tags, int force_cover, rewrite_plan* plan) {
  return shadow_plan("flac", src, tags, force_cover, plan, view_flac_plan_write,
                     old_six_tag::flac_plan_write);
}

bool mp4_fetch(file_source& src, cover_mode mode) {
  fetched = &src;
  return view_mp4_fetch(src, mode);
}

int mp4_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode) {
  return shadow_read("mp4", data, len, tags, mode, view_mp4_read_image,
                     old_six_tag::mp4_read_image, old_six_tag::mp4_fetch);
}

bool mp3_fetch(file_source& src, cover_mode mode) {
  fetched = &src;
  return view_mp3_fetch(src, mode);
}

int mp3_read_image(const uint8_t* data, size_t len, id3_tags* tags, cover_mode mode) {
  return shadow_read("id3", data, len, tags, mode, view_mp3_read_image,
                     old_six_tag::mp3_read_image, old_six_tag::mp3_fetch);
}

int mp3_check_tag_end(file_source& src) {
  auto view = [](file_source& s, const id3_tags*, int, rewrite_plan*) { return view_mp3_check_tag_end(s); };
  auto old = [](file_source& s, const id3_tags*, int, rewrite_plan*) {
    return old_six_tag::mp3_check_tag_end(s);
  };
  rewrite_plan none;
  return shadow_plan("id3 tag end", src, nullptr, 0, &none, view, old);
}

int mp3_plan_write(file_source& src, const id3_tags* tags, rewrite_plan* plan) {
  auto view = [](file_source& s, const id3_tags* t, int, rewrite_plan* p) {
    return view_mp3_plan_write(s, t, p);
  };
  auto old = [](file_source& s, const id3_tags* t, int, rewrite_plan* p) {
    return old_six_tag::mp3_plan_write(s, t, p);
  };
  return shadow_plan("id3", src, tags, 0, plan, view, old);
}

}  // namespace mirelune
