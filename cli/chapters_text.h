// Chapter lists for mirelune-tag: the texts --chapters reads (the
// library's JSON, ffmpeg's FFMETADATA, the plain "HH:MM:SS.mmm Title"
// lines ffmpeg's and mp4chaps' users write) turned into the "chapters"
// member of a changes object, and a document's chapters printed as lines.
#ifndef MIRELUNE_CLI_CHAPTERS_TEXT_H
#define MIRELUNE_CLI_CHAPTERS_TEXT_H

#include <string>

namespace mirelune_cli {

// The changes members ("chapters", and "toc" when the text gives one) for
// a chapter text: a JSON array of chapters, or an object with "chapters"
// (a document or a "show" line); an FFMETADATA text (";FFMETADATA1",
// [CHAPTER] sections with TIMEBASE, START, END and title); or one chapter
// a line, "HH:MM:SS.mmm Title" (hours and the fraction optional, "#" lines
// and blank ones skipped). false with the reason in *error.
bool chapters_members(const std::string& text, std::string* members, std::string* error);

// The chapters of a document (id3_read_all's JSON) as "HH:MM:SS.mmm Title"
// lines, the form chapters_members reads back. false when the text is not
// a document.
bool chapter_lines(const std::string& document, std::string* out);

// The whole of a text file ("-": standard input); false when it cannot be
// read.
bool read_text_file(const std::string& path, std::string* out);

}  // namespace mirelune_cli

#endif
