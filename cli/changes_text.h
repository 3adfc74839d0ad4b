// The changes object mirelune-tag hands id3_update: built from the tag
// options and merged into the text of --changes, checked once before any
// file is touched.
#ifndef MIRELUNE_CLI_CHANGES_TEXT_H
#define MIRELUNE_CLI_CHANGES_TEXT_H

#include <map>
#include <string>
#include <vector>

#include "json_text.h"

namespace mirelune_cli {

// A --set or --delete, in the order given.
struct key_edit {
  std::string key;
  bool remove = false;
  std::string value;
};

// A picture to add: the file and its picture type (3, front cover, unless
// given after a colon).
struct picture_add {
  std::string file;
  int type = 3;
};

// The options that say what an update changes.
struct edit_options {
  bool has_json = false;  // --json
  std::string json;
  std::map<std::string, std::string> six;  // --title ... --track, last wins
  std::vector<key_edit> edits;             // --set, --delete
  std::vector<picture_add> add_pictures;   // --add-picture
  bool remove_pictures = false;
  bool has_changes = false;  // --changes
  std::string changes;
  bool strip = false;        // the strip command: every tag goes
  long padding = -1;         // --padding N; -1: not given
  std::string id3v1;         // --id3v1 keep|remove|add; "": not given
  std::string id3_version;   // --id3-version 2.3|2.4; "": not given
  bool has_chapters = false;  // --chapters
  std::string chapters;       // the members it gives: "chapters":[...] (and "toc")
  // Whether anything beyond the six tags is asked for.
  bool beyond_six() const {
    return !edits.empty() || !add_pictures.empty() || remove_pictures || has_changes || padding >= 0 ||
           !id3v1.empty() || !id3_version.empty() || has_chapters;
  }
};

// The six tags by their option names, in the order of the tags object.
extern const char* const six_names[6];

// The common keys, as the library lists them (id3_keys).
struct vocabulary {
  std::vector<std::string> keys;      // plain keys, sorted
  std::vector<std::string> families;  // "comment", "lyrics", "performer"
  bool has(const std::string& key) const;
};
const vocabulary& common_vocabulary();

// Whether a key given on the command line names a common key rather than
// a native field: common keys are lower case ("title", "comment:live"; a
// lower-case name with "-" or a space is a misspelt one), native names a
// format's own spelling ("TXXX:MY FIELD", "REPLAYGAIN_X", "----:mean:name").
// "native:" in front forces a native name.
bool names_common_key(const std::string& key);

// The message for a common-looking key the vocabulary lacks, with the
// nearest keys or, without any, how to name a field of a format's own.
std::string unknown_key_message(const std::string& key);

// The changes for one file, as the options ask. Made once: bad usage (a
// key given twice, set and deleted, unknown, an option both in --changes
// and as a flag) throws usage_error here, before any file.
class changes_text {
 public:
  explicit changes_text(const edit_options& o);
  // The text for `file`, which it needs only to keep its pictures beside
  // one added; -1 with the library's message when they cannot be counted.
  int for_file(const std::string& file, std::string* out) const;

 private:
  const edit_options& o_;
  bool as_given_ = false;   // --changes alone, handed on as it stands
  jvalue root_;             // the merged object, without a per-file picture list
  bool file_pictures_ = false;  // the list keeps the file's pictures, then adds
};

}  // namespace mirelune_cli

#endif
