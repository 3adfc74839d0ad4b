// Allocation-failure sweep over the path-level entry points, the lossless
// family's included, and its reads and updates of bytes in memory and
// served by callbacks. For each call on a representative MP3, FLAC and M4A
// file, allocation k = 1, 2, ... is made to fail (once, and from k on) until
// the call no longer reaches allocation k. Every run must end in success or in a failure value with a
// message, leak nothing, leave no temporary file, and leave the file it
// would have changed byte-identical when it fails.
//
// A success that a failed allocation has quietly changed (fewer tags read,
// or written) is counted apart and listed; such runs are faults of their
// own kind, told apart from crashes and leaks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "sample_files.h"
#include "testutil.h"

using testutil::bytes;

namespace {

const char* const update_json = R"({"title":"Swept Title","track":"9/9"})";
const char* const update_all_json =
    R"({"tags":{"title":["Swept Title"],"artist":["One","Two"],"tracknumber":["9"]}})";

// Whether a success that a failed allocation changed (a tag missing from
// the JSON, a tag or picture lost from a rewritten file, an update not
// applied) fails the test, or is only listed. Running out of memory fails
// the call, so any such success is a fault.
constexpr bool quiet_changes_fail = true;

// The files of one sweep, restored before every run.
class workspace {
 public:
  workspace() {
    files_["a.mp3"] = samples::sample_mp3();
    files_["b.mp3"] = samples::sample_mp3_v3_unsync();
    files_["c.mp3"] = samples::large_mp3();
    files_["b.flac"] = samples::large_flac();
    files_["b.m4a"] = samples::large_m4a();
    files_["a.flac"] = samples::sample_flac();
    files_["a.m4a"] = samples::sample_m4a();
    files_["cover.png"] = samples::png_picture();
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  void restore() const {
    for (const auto& [name, data] : files_) testutil::write_file(path(name), data);
    unlink(path("out.bin").c_str());
  }
  const bytes& original(const std::string& name) const { return files_.at(name); }
  // Names in the directory that are not ours: temporary files left behind.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const std::string& n : testutil::list_dir(dir_.path()))
      if (!files_.count(n) && n != "out.bin") out.push_back(n);
    return out;
  }

 private:
  testutil::scratch_dir dir_;
  std::map<std::string, bytes> files_;
};

// What one call did, taken after the hook is disarmed.
struct outcome {
  bool ok = false;          // the call's own verdict
  int value = 0;            // int result (batch count)
  std::string json;         // id3_read's text
  std::string message;      // id3_last_error() after the call
  size_t leaked = 0;
  unsigned long allocations = 0;
  unsigned long failures = 0;
};

// Makes one call with the hook armed. The call returns how many blocks
// it hands to the caller (only id3_read hands one over), which are freed
// after disarming and are no leak.
outcome armed_call(unsigned long k, bool persistent, const std::function<int(outcome&)>& call) {
  outcome o;
  id3_clear_error();
  alloc_hook_arm(k, persistent);
  size_t held = size_t(call(o));
  size_t live = alloc_hook_disarm();
  o.allocations = alloc_hook_count();
  o.failures = alloc_hook_failures();
  o.leaked = live >= held ? live - held : 0;
  o.message = id3_last_error();
  return o;
}

// Builds the read case; the JSON text is copied and freed once disarmed.
std::function<outcome(const workspace&, unsigned long, bool)> read_call(std::string file) {
  return [file](const workspace& w, unsigned long k, bool persistent) {
    char* json = nullptr;
    std::string p = w.path(file);
    outcome o = armed_call(k, persistent, [&](outcome& r) {
      json = id3_read(p.c_str());
      r.ok = json != nullptr;
      return json ? 1 : 0;
    });
    if (json) o.json = json;
    id3_free_string(json);
    return o;
  };
}

struct named_call {
  std::string name;
  std::vector<std::string> changed;
  std::function<outcome(const workspace&, unsigned long, bool)> call;
};

std::vector<named_call> all_calls() {
  std::vector<named_call> calls;
  for (std::string f : {"a.mp3", "b.mp3", "c.mp3", "a.flac", "b.flac", "a.m4a", "b.m4a"}) {
    calls.push_back({"id3_read " + f, {}, read_call(f)});
    calls.push_back({"id3_extract_cover " + f, {"out.bin"},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       std::string p = w.path(f), out = w.path("out.bin");
                       return armed_call(k, pers, [&](outcome& r) {
                         r.ok = id3_extract_cover(p.c_str(), out.c_str()) == 0;
                         return 0;
                       });
                     }});
    calls.push_back({"id3_write " + f, {f},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       std::string p = w.path(f);
                       return armed_call(k, pers, [&](outcome& r) {
                         r.ok = id3_write(p.c_str(), update_json) == 0;
                         return 0;
                       });
                     }});
    calls.push_back({"id3_set_cover " + f, {f},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       std::string p = w.path(f), pic = w.path("cover.png");
                       return armed_call(k, pers, [&](outcome& r) {
                         r.ok = id3_set_cover(p.c_str(), pic.c_str()) == 0;
                         return 0;
                       });
                     }});
  }
  // The lossless family: the document, the first picture, an update of the
  // texts (written in place under a journal where it fits) and one that
  // adds a picture (the tag grows past its room on the small files).
  for (std::string f : {"a.mp3", "b.mp3", "c.mp3", "a.flac", "b.flac", "a.m4a", "b.m4a"}) {
    calls.push_back({"id3_read_all " + f, {},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       char* json = nullptr;
                       std::string p = w.path(f);
                       outcome o = armed_call(k, pers, [&](outcome& r) {
                         json = id3_read_all(p.c_str());
                         r.ok = json != nullptr;
                         return json ? 1 : 0;
                       });
                       if (json) o.json = json;
                       id3_free_string(json);
                       return o;
                     }});
    calls.push_back({"id3_extract_picture " + f, {"out.bin"},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       std::string p = w.path(f), out = w.path("out.bin");
                       return armed_call(k, pers, [&](outcome& r) {
                         r.ok = id3_extract_picture(p.c_str(), 0, out.c_str()) == 0;
                         return 0;
                       });
                     }});
    calls.push_back({"id3_update texts " + f, {f},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       std::string p = w.path(f);
                       return armed_call(k, pers, [&](outcome& r) {
                         r.ok = id3_update(p.c_str(), update_all_json) == 0;
                         return 0;
                       });
                     }});
    calls.push_back({"id3_update pictures " + f, {f},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       std::string p = w.path(f);
                       std::string changes = R"({"tags":{"title":["Swept Title"]},)"
                                             R"("pictures":[{"keep":0},{"file":")" +
                                             w.path("cover.png") + R"(","type":4}]})";
                       return armed_call(k, pers, [&](outcome& r) {
                         r.ok = id3_update(p.c_str(), changes.c_str()) == 0;
                         return 0;
                       });
                     }});
  }
  // The same reads and updates of the bytes in memory and through
  // callbacks: the document, or the new file's bytes as the JSON compared.
  for (std::string f : {"a.mp3", "c.mp3", "a.flac", "b.flac", "a.m4a", "b.m4a"}) {
    calls.push_back({"id3_read_all_mem " + f, {},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       const bytes& data = w.original(f);
                       char* json = nullptr;
                       outcome o = armed_call(k, pers, [&](outcome& r) {
                         json = id3_read_all_mem(data.data(), data.size());
                         r.ok = json != nullptr;
                         return json ? 1 : 0;
                       });
                       if (json) o.json = json;
                       id3_free_string(json);
                       return o;
                     }});
    calls.push_back({"id3_read_all_source " + f, {},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       struct served {
                         const bytes* data;
                       } s{&w.original(f)};
                       const id3_source src = {
                           &s, [](void* c) { return int64_t(static_cast<served*>(c)->data->size()); },
                           [](void* c, uint64_t off, void* buf, size_t n) {
                             const bytes& d = *static_cast<served*>(c)->data;
                             const size_t k = off >= d.size() ? 0 : std::min(n, size_t(d.size() - off));
                             if (k) std::memcpy(buf, d.data() + off, k);
                             return int64_t(k);
                           }};
                       char* json = nullptr;
                       outcome o = armed_call(k, pers, [&](outcome& r) {
                         json = id3_read_all_source(&src);
                         r.ok = json != nullptr;
                         return json ? 1 : 0;
                       });
                       if (json) o.json = json;
                       id3_free_string(json);
                       return o;
                     }});
    calls.push_back({"id3_update_mem " + f, {},
                     [f](const workspace& w, unsigned long k, bool pers) {
                       const bytes& data = w.original(f);
                       void* out = nullptr;
                       size_t n = 0;
                       outcome o = armed_call(k, pers, [&](outcome& r) {
                         r.ok = id3_update_mem(data.data(), data.size(), update_all_json, &out, &n) == 0;
                         return r.ok ? 1 : 0;
                       });
                       if (out) o.json = testutil::sha256_hex(bytes(static_cast<uint8_t*>(out),
                                                                    static_cast<uint8_t*>(out) + n));
                       std::free(out);
                       return o;
                     }});
  }
  calls.push_back({"id3_batch", {"a.mp3", "a.flac"},
                   [](const workspace& w, unsigned long k, bool pers) {
                     std::string list = "[\"" + w.path("a.mp3") + "\",\"" + w.path("a.m4a") +
                                        "\",\"" + w.path("a.flac") + "\"]";
                     return armed_call(k, pers, [&](outcome& r) {
                       r.value = id3_batch(list.c_str(), update_json);
                       r.ok = r.value >= 0;
                       return 0;
                     });
                   }});
  return calls;
}

std::string quote(const std::string& s) { return "\"" + s + "\""; }

class AllocSweep : public ::testing::TestWithParam<bool> {};

TEST_P(AllocSweep, EveryFailureIsCleanAndReported) {
  const bool persistent = GetParam();
  workspace w;
  std::vector<std::string> degraded;
  size_t runs = 0;

  for (const named_call& c : all_calls()) {
    SCOPED_TRACE(c.name);
    // A warm-up run lets the C library set up what it keeps for good
    // (stdio, locale texts), then a clean run is the reference.
    w.restore();
    c.call(w, 0, false);
    w.restore();
    outcome clean = c.call(w, 0, false);
    ASSERT_EQ(clean.leaked, 0u) << "leak without any failure";
    // An update refused outright would sweep nothing but its refusal.
    if (c.name.rfind("id3_update", 0) == 0 && c.name.find(".m4a") == std::string::npos) {
      ASSERT_TRUE(clean.ok) << clean.message;
    }
    ASSERT_FALSE(alloc_hook_overflowed());
    std::map<std::string, bytes> after_clean;
    for (const std::string& f : c.changed) after_clean[f] = testutil::read_file(w.path(f));

    for (unsigned long k = 1;; k++) {
      w.restore();
      outcome o = c.call(w, k, persistent);
      runs++;
      SCOPED_TRACE("failing allocation " + std::to_string(k));
      ASSERT_FALSE(alloc_hook_overflowed());
      EXPECT_EQ(o.leaked, 0u) << "blocks leaked";
      EXPECT_TRUE(w.strays().empty()) << "left behind: " << w.strays().front();

      bool batch = c.name == "id3_batch";
      if (!o.ok) {
        EXPECT_FALSE(o.message.empty()) << "failure without a message";
        for (const std::string& f : c.changed) {
          if (f == "out.bin") {
            EXPECT_FALSE(testutil::file_exists(w.path(f))) << "cover output made on failure";
          } else {
            EXPECT_EQ(testutil::read_file(w.path(f)), w.original(f)) << f << " changed on failure";
          }
        }
      } else if (batch) {
        // Each listed file is either untouched or written; the count
        // says how many were written.
        int written = 0;
        for (const std::string& f : c.changed) {
          bytes now = testutil::read_file(w.path(f));
          if (now == w.original(f)) continue;
          written++;
          if (now != after_clean[f])
            degraded.push_back(c.name + " k=" + std::to_string(k) + ": " + f +
                               " written differently, result counted as success");
        }
        EXPECT_EQ(o.value, written) << "batch count disagrees with the files";
        if (testutil::read_file(w.path("a.flac")) == w.original("a.flac")) {
          EXPECT_FALSE(o.message.empty()) << "last path failed without a message";
        }
      } else {
        for (const std::string& f : c.changed) {
          if (testutil::read_file(w.path(f)) != after_clean[f])
            degraded.push_back(c.name + " k=" + std::to_string(k) + ": " + f +
                               " written differently, reported as success");
        }
        if (o.json != clean.json)
          degraded.push_back(c.name + " k=" + std::to_string(k) + ": JSON " + quote(o.json) +
                             " instead of " + quote(clean.json));
      }
      if (o.failures == 0) {
        // Allocation k was never reached: the call ran as the clean one did.
        EXPECT_EQ(o.ok, clean.ok);
        EXPECT_EQ(o.json, clean.json);
        break;
      }
      if (::testing::Test::HasFailure()) break;  // one report per call is enough
    }
  }
  w.restore();

  std::ostringstream list;
  for (const std::string& d : degraded) list << "  " << d << "\n";
  if (quiet_changes_fail)
    for (const std::string& d : degraded) ADD_FAILURE() << "quietly changed success: " << d;
  RecordProperty("runs", int(runs));
  RecordProperty("quietly_changed_successes", int(degraded.size()));
  std::printf("%zu runs; %zu successes changed by a failed allocation%s\n%s", runs,
              degraded.size(), degraded.empty() ? "" : ":", list.str().c_str());
}

// Whichever allocation of a container writer fails, the call either fails
// with "oom" and the file stays as it was, or - where the allocation served
// only a best-effort step, such as listing the directory for stale
// temporary files - succeeds with the file fully written.
TEST(AllocSweepWriters, EveryAllocationFailureSaysOom) {
  workspace w;
  id3_tags tags;
  id3_tags_init(&tags);
  id3_tags_set_str(&tags.title, "Swept Title");
  id3_tags_set_str(&tags.album, "Album");
  const bytes png = samples::png_picture();
  tags.cover = static_cast<uint8_t*>(std::malloc(png.size()));
  std::memcpy(tags.cover, png.data(), png.size());
  tags.cover_len = png.size();
  std::snprintf(tags.cover_mime, sizeof tags.cover_mime, "image/png");
  for (const char* f : {"a.mp3", "b.mp3", "a.flac", "b.flac"}) {
    SCOPED_TRACE(f);
    const bool mp3 = std::string(f).find(".mp3") != std::string::npos;
    const std::string p = w.path(f);
    auto write = [&] {
      return (mp3 ? id3_mp3_write(p.c_str(), &tags, 1) : id3_flac_write(p.c_str(), &tags, 1)) == 0;
    };
    // A warm-up run lets the C library set up what it keeps for good.
    w.restore();
    write();
    for (bool persistent : {false, true}) {
      for (unsigned long k = 1;; k++) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        w.restore();
        outcome o = armed_call(k, persistent, [&](outcome& r) {
          r.ok = write();
          return 0;
        });
        EXPECT_EQ(o.leaked, 0u);
        if (o.failures == 0) {
          EXPECT_TRUE(o.ok) << o.message;
          break;
        }
        if (o.ok) {
          char* json = id3_read(p.c_str());
          ASSERT_NE(json, nullptr) << id3_last_error();
          EXPECT_NE(std::string(json).find("\"title\":\"Swept Title\""), std::string::npos) << json;
          id3_free_string(json);
        } else {
          EXPECT_EQ(o.message, "oom");
          EXPECT_EQ(testutil::read_file(p), w.original(f));
        }
        if (::testing::Test::HasFailure()) break;
      }
    }
  }
  id3_tags_free(&tags);
  w.restore();
}

INSTANTIATE_TEST_SUITE_P(Modes, AllocSweep, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FromKOn" : "KthOnly"; });

}  // namespace
