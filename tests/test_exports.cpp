// The shared object exports exactly the 40 functions of the public
// interface (the 26 of the first release, the lossless family, the reads
// and updates of other sources, the vocabulary and batches), each declared in the public header, and nothing else: no
// private helper, no C++ runtime or yyjson symbol leaks out.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testutil.h"

namespace {

#ifdef MIRELUNE_LIB_FILE
const std::string lib_file = MIRELUNE_LIB_FILE;
#else
const std::string lib_file = MIRELUNE_BINARY_DIR "/libmirelune_id3.so";
#endif

const std::set<std::string> interface_functions = {
    // path-level operations
    "id3_read", "id3_extract_cover", "id3_write", "id3_set_cover", "id3_batch",
    // error channel and release
    "id3_set_error", "id3_has_error", "id3_clear_error", "id3_last_error", "id3_free_string",
    // tag record
    "id3_tags_init", "id3_tags_free", "id3_tags_set_str", "id3_tags_to_json",
    "id3_tags_from_json",
    // files
    "id3_slurp", "id3_detect_fmt", "id3_atomic_write",
    // containers
    "id3_mp3_read", "id3_mp3_write", "id3_flac_read", "id3_flac_write", "id3_mp4_read",
    // text
    "id3_decode_id3_text", "id3_utf16_to_utf8", "id3_utf8_to_latin1",
    // the lossless family
    "id3_read_all", "id3_update", "id3_extract_picture", "id3_recover", "id3_update_report",
    // other sources
    "id3_read_all_mem", "id3_read_mem", "id3_read_all_fd", "id3_read_all_source",
    "id3_update_mem", "id3_update_plan",
    // the vocabulary
    "id3_keys",
    // read options
    "id3_read_all_with",
    // batches
    "id3_update_many"};

std::string list(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += " " + n;
  return out;
}

// Symbols the dynamic symbol table defines, with their nm type letters.
std::set<std::string> defined_dynamic_symbols(std::set<std::string>* non_functions) {
  testutil::run_result r =
      testutil::run("nm -D --defined-only " + testutil::shell_quote(lib_file));
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    if (!(fields >> addr >> type >> name)) continue;
    name = name.substr(0, name.find('@'));  // a version suffix, if any
    names.insert(name);
    if (type != "T") non_functions->insert(name + " (" + type + ")");
  }
  return names;
}

TEST(Exports, SharedObjectExportsExactlyTheInterface) {
  ASSERT_EQ(interface_functions.size(), 40u);
  if (!testutil::require_tool("nm", "binutils")) return;
  std::set<std::string> not_text;
  std::set<std::string> got = defined_dynamic_symbols(&not_text);

  std::set<std::string> extra, missing;
  for (const std::string& n : got)
    if (!interface_functions.count(n)) extra.insert(n);
  for (const std::string& n : interface_functions)
    if (!got.count(n)) missing.insert(n);
  EXPECT_TRUE(extra.empty()) << "exported beyond the interface:" << list(extra);
  EXPECT_TRUE(missing.empty()) << "not exported:" << list(missing);
  EXPECT_TRUE(not_text.empty()) << "exported symbols that are not functions:" << list(not_text);
}

TEST(Exports, HeaderDeclaresExactlyTheInterface) {
  std::ifstream f(MIRELUNE_SOURCE_DIR "/include/mirelune_id3.h");
  ASSERT_TRUE(f) << "cannot read the public header";
  std::stringstream text;
  text << f.rdbuf();
  std::string header = text.str();
  std::set<std::string> declared;
  // Each declaration: the name before the first parenthesis after
  // "ID3_API", where no semicolon comes first (the macro's own definition
  // names __attribute__ there).
  for (size_t at = header.find("ID3_API"); at != std::string::npos; at = header.find("ID3_API", at + 7)) {
    const size_t open = header.find('(', at), semi = header.find(';', at);
    if (open == std::string::npos || semi < open || !std::isspace(uint8_t(header[at + 7]))) continue;
    size_t end = open;
    while (end > at && std::isspace(uint8_t(header[end - 1]))) end--;
    size_t begin = end;
    while (begin > at && (std::isalnum(uint8_t(header[begin - 1])) || header[begin - 1] == '_')) begin--;
    const std::string name = header.substr(begin, end - begin);
    if (name.rfind("id3_", 0) == 0) declared.insert(name);
  }
  EXPECT_EQ(declared, interface_functions)
      << "declared:" << list(declared) << "\nwanted:" << list(interface_functions);
}

TEST(Exports, SharedObjectCarriesItsSoname) {
  if (!testutil::require_tool("readelf", "binutils")) return;
  testutil::run_result r = testutil::run("readelf -d " + testutil::shell_quote(lib_file));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Library soname: [libmirelune_id3.so.0]"), std::string::npos) << r.out;
}

}  // namespace
