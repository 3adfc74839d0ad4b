// The help texts of mirelune-tag (help_text.h). Each option is described
// once; a command's help takes the descriptions of the options it has, and
// the tool's help all of them, so the two never disagree.
#include "help_text.h"

#include <cstring>

namespace mirelune_cli {
namespace {

// Builds the usage texts printed by --help and the help command from static tables of string
// literals. One table holds option descriptions under short ids, the other holds the commands,
// each naming the ids it shows and whether the shared TAGS and WALK blocks belong to it. tool_help
// runs through both tables in full, while command_help picks one command and looks its ids up
// through option(). Nothing here is changed after start-up, so each call assembles a fresh string.
// The parser in mirelune_tag.cpp has its own table of commands and accepted options, and the two
// have to be kept in step by hand.
struct option_text {
  // The key that option() matches, not what the user types: "keys-json" stands for the --json of
  // keys, which would otherwise clash in meaning with the --json TEXT described in tags_text.
  const char* id;
  const char* text;  // lines of "  NAMES  what it does", each ending in \n
};

// The order here is the order of the option list in the tool's help; a command's help follows its
// own id list instead. Ids have to be unique, since option() stops at the first match.
const option_text options[] = {
    {"jobs", "  -j N, --jobs N   work on N files at once (default: the number of processors);\n"
             "                   the output keeps the input order\n"},
    {"audio", "  --audio          add the duration (ms) and the codec\n"},
    {"dry-run",
     "  --dry-run        change nothing; print one JSON line per file of what would\n"
     "                   change: {\"path\":...,\"tags\":{KEY:{\"old\":[...],\"new\":[...]}},\n"
     "                   \"native\":{...} (null: absent), \"pictures\":{\"old\":[...],\n"
     "                   \"new\":[...]} when they would change, ...,\"how\":\"in_place\"|\n"
     "                   \"rewrite\"|\"none\",\"notes\":[...]}; a file the update would\n"
     "                   refuse fails as it would\n"},
    {"padding", "  --padding N      leave N bytes of room in the new tag for the next change;\n"
                "                   0 leaves none, so the file shrinks to its tags (default:\n"
                "                   the room the tag has, or 4 KiB and more)\n"},
    {"id3v1", "  --id3v1 MODE     the ID3v1 tag of an MP3, AAC or APEv2-tagged file: keep (the\n"
              "                   default), remove, or add one where there is none\n"},
    {"id3-version", "  --id3-version V  write the ID3v2 tag (MP3, WAV, AIFF, DSF, DSDIFF, AAC) as\n"
                    "                   version 2.3 or 2.4, every frame converted; the same as\n"
                    "                   \"options\":{\"id3_version\":V} in --changes\n"},
    {"status", "  --status         print failures on stdout as {\"path\":...,\"error\":...} lines\n"
               "                   in their place; write, batch, strip and recover also print\n"
               "                   {\"path\":...,\"ok\":true} for each file done, so a script\n"
               "                   reads one stream\n"},
    {"all", "  --all DIR        save every picture into DIR (made when missing), named by\n"
            "                   index, type and MIME type: 00-front.jpg, 01-back.png, ...\n"},
    {"keys-json", "  --json           print the list as the library gives it (id3_keys)\n"},
    {"keys-man", "  --man            print the list as a manual page section\n"},
    {"quiet", "  -q, --quiet      no progress line (shown on standard error when it is a\n"
              "                   terminal and the run takes more than a moment)\n"},
    {"encoding", "  --encoding NAME  read the texts a file stores as Latin-1 (ID3v1, ID3v2 texts\n"
                 "                   of encoding 0, RIFF INFO, APEv1) in code page NAME, an\n"
                 "                   iconv name such as cp1251, cp1252 or cp932\n"},
    {"help", "  -h, --help       print this help and exit\n"},
};

// Explains the word TAGS in the command forms, so it goes with the commands whose tags flag is
// set. It is plain text that nothing checks against parse(): a tag option added there has to be
// described here too. It ends in a newline and has no blank line before it, because the callers
// put that in.
const char tags_text[] =
    "TAGS is any of these, each TEXT in UTF-8 (an empty TEXT stores an empty tag);\n"
    "tags not named keep the file's values, and pictures are kept:\n"
    "  --title TEXT  --artist TEXT  --album TEXT\n"
    "  --genre TEXT  --date TEXT    --track TEXT (N or N/TOTAL)\n"
    "  --json TEXT   a tags JSON object of those six (and \"year\") as strings,\n"
    "                such as '{\"title\":\"Intro\",\"track\":\"1/9\"}'\n"
    "  --set KEY=VALUE   set KEY; repeating a KEY gives several values. KEY is a\n"
    "                common key (lower case: albumartist, comment:DESC, ...; see\n"
    "                \"mirelune-tag keys\") or a native field (TXXX:NAME in ID3v2,\n"
    "                a Vorbis field in upper case, native:KEY for any other)\n"
    "  --delete KEY      remove KEY\n"
    "  --add-picture FILE[:TYPE]   add a picture (TYPE 0-20, default 3: front)\n"
    "  --remove-pictures           remove every picture (before --add-picture)\n"
    "  --chapters FILE   set the chapters from FILE: \"HH:MM:SS.mmm Title\" lines,\n"
    "                an FFMETADATA file of ffmpeg, or JSON (a chapter array, or an\n"
    "                object with \"chapters\", as \"show\" prints); an empty FILE\n"
    "                removes them\n"
    "  --changes TEXT    a changes object as id3_update takes it; the other tag\n"
    "                options are merged into it, and a key or option given in\n"
    "                both is refused\n"
    "  --rebuild         rebuild the whole tag from the six tags and the picture,\n"
    "                    dropping everything else (MP3 and FLAC)\n";

// Explains the word WALK in the command forms. Its -q entry repeats the wording of the "quiet"
// option, so a change to one belongs in the other. Commands that show this block therefore leave
// "quiet" out of their ids, while write, which has no walk, lists it.
const char walk_text[] =
    "WALK is any of these:\n"
    "  -r, --recursive  walk each FILE that is a directory, taking the audio files\n"
    "                   in it, told by their first bytes; a file whose bytes are no\n"
    "                   audio container's is skipped as not audio, and one that is\n"
    "                   but cannot be read fails like any other\n"
    "  -L               with -r, follow symbolic links met on the walk (a FILE\n"
    "                   given that is a link is always followed)\n"
    "  -0, --null       a FILE \"-\" stands for the NUL-separated paths read from\n"
    "                   standard input, as \"find ... -print0\" writes them\n"
    "  --from-list LIST the NUL-separated paths in the file LIST, after the FILEs\n"
    "  -q, --quiet      no progress line (shown on standard error when it is a\n"
    "                   terminal and the run takes more than a moment)\n";

// One command's entry for both kinds of help. The pointers refer to string literals, which live as
// long as the program, so nothing here is owned or freed apart from the vectors' own storage.
struct command_text {
  // Compared exactly, case included, with the word the user typed, and it has to equal the name in
  // mirelune_tag.cpp's table. run_main prints command_help's result without looking at it, so a
  // name that differed would give an empty help and exit status 0.
  const char* name;
  // Never empty: tool_help calls back() on it, which is undefined for an empty vector.
  std::vector<const char*> forms;  // each a whole command line after "mirelune-tag "
  const char* summary;      // for the tool's help, lines indented by 30
  const char* description;  // for the command's help
  // Whether tags_text and walk_text are appended to the command's help. Each flag goes with the
  // placeholder in the forms: batch shows both TAGS and WALK and sets both, set-cover shows
  // neither and sets neither.
  bool tags, walk;
  // Ids from the options table, in the order the command's help prints them.
  std::vector<const char*> options;
};

// The order here is the order of the tool's help and of command_names(). The vectors inside are
// built during start-up rather than at compile time, so the functions below must not be called
// from another file's static initialiser, which might run first.
const command_text commands[] = {
    {"read", {"read [OPTIONS] [WALK] FILE..."},
     "print the six tags of each FILE as one JSON line\n",
     "Prints the six tags of each FILE (title, artist, album, genre, date, track,\n"
     "then format, has_cover and cover_mime) as one JSON object per line, in the\n"
     "order given, with the file's path first as \"path\". MP3, FLAC and MP4 are\n"
     "read by the six-tag reader; any other format gets the same members from its\n"
     "full document: the first value of each of those keys, the track as N or\n"
     "N/TOTAL, the cover from the front cover, else the first picture.\n",
     false, true, {"audio", "encoding", "jobs", "status", "help"}},
    {"show", {"show [OPTIONS] [WALK] FILE..."},
     "print every tag, picture and field of each FILE\n",
     "Prints the whole document of each FILE: every common tag, native field,\n"
     "picture and audio property, one JSON object per line, in the order given,\n"
     "with the file's path first as \"path\". A FILE \"-\" is standard input,\n"
     "read to its end, of which the first 64 MiB and the last 16 MiB are kept: a\n"
     "file whose tags lie between them fails (with -0, \"-\" is a list of paths).\n",
     false, true, {"encoding", "jobs", "status", "help"}},
    {"write", {"write TAGS [OPTIONS] FILE..."},
     "change TAGS in each FILE, keeping everything else\n",
     "Changes TAGS in each FILE (MP3, FLAC, MP4, Ogg, WAV, AIFF, DSF, DSDIFF, AAC,\n"
     "ASF, Matroska, APE, WavPack, Musepack, TTA, OptimFROG), keeping every other\n"
     "tag, field, picture and byte as it is.\n"
     "Silent when done; a value stored in a closer form than asked, or an option\n"
     "that changes nothing for a file's format, is told as \"FILE: note: ...\".\n",
     true, false, {"dry-run", "padding", "id3v1", "id3-version", "jobs", "quiet", "status", "help"}},
    {"batch", {"batch TAGS [OPTIONS] [WALK] FILE..."},
     "write TAGS into every FILE, walking directories,\n"
     "                              then tell \"K of N files written\"\n",
     "Writes TAGS into every FILE as write does, walking directories under -r,\n"
     "then prints \"K of N files written\" on standard error.\n",
     true, true, {"dry-run", "padding", "id3v1", "id3-version", "jobs", "status", "help"}},
    {"strip", {"strip [OPTIONS] [WALK] FILE..."},
     "remove every tag of each FILE\n",
     "Removes every tag of each FILE: MP3 and AAC ID3v2, ID3v1, APEv2, Lyrics3;\n"
     "FLAC and Ogg comments and pictures (the vendor kept); MP4 items; WAV, AIFF\n"
     "and DSDIFF tag chunks; DSF's ID3v2 tag; ASF attributes; Matroska tags and\n"
     "pictures (other attachments kept); the APEv2, Lyrics3 and ID3 tags of APE,\n"
     "WavPack, Musepack, TTA and OptimFROG files. The audio is never touched.\n"
     "Silent when done.\n",
     false, true, {"padding", "dry-run", "jobs", "status", "help"}},
    {"set-cover", {"set-cover FILE IMAGE"},
     "embed IMAGE as the picture of FILE (MP3, FLAC)\n",
     "Embeds IMAGE as the picture of FILE (MP3, FLAC), labelled PNG or JPEG by its\n"
     "first bytes; the other tags are kept. For any format, and for more than one\n"
     "picture, use write --add-picture.\n",
     false, false, {"help"}},
    {"extract-cover", {"extract-cover FILE OUT"},
     "save the front cover (else the first picture) to OUT\n",
     "Saves the picture of FILE to OUT, \"-\" for standard output: for MP3, FLAC\n"
     "and MP4 the one the six-tag reader takes, for any other format the front\n"
     "cover, else the first picture.\n",
     false, false, {"help"}},
    {"extract-picture", {"extract-picture FILE INDEX OUT", "extract-picture FILE --all DIR"},
     "save picture INDEX, or every picture into DIR\n",
     "Saves picture INDEX of FILE (from 0, in the order \"show\" lists them) to\n"
     "OUT, \"-\" for standard output; or, with --all, every picture into DIR, named\n"
     "NN-TYPE.EXT: its index, its type (0 other, 1 icon, 2 other-icon, 3 front,\n"
     "4 back, 5 leaflet, 6 media, 7 lead-artist, 8 artist, 9 conductor, 10 band,\n"
     "11 composer, 12 lyricist, 13 recording-location, 14 during-recording,\n"
     "15 during-performance, 16 screen-capture, 17 fish, 18 illustration,\n"
     "19 band-logo, 20 publisher-logo) and the extension of its MIME type (jpg,\n"
     "png, gif, webp, bmp, tiff; bin for any other).\n",
     false, false, {"all", "help"}},
    {"recover", {"recover [OPTIONS] [WALK] FILE..."},
     "roll back what an interrupted update left\n",
     "Rolls back what an interrupted update of each FILE left behind (its journal,\n"
     "FILE.mirelune-journal). Silent when done.\n",
     false, true, {"status", "help"}},
    {"keys", {"keys [OPTIONS] [FORMAT]"},
     "list the common keys and each one's home per format\n",
     "Lists the common keys (the names --set, --delete and \"show\" use) and, for\n"
     "each tag format, the native field a new value of the key goes into. FORMAT\n"
     "narrows the list: a format as \"show\" names it (mp3, flac, mp4, ogg-opus,\n"
     "wav, matroska, wavpack, ...) or ogg, or a tag format (id3v2.4, id3v2.3,\n"
     "id3v2, vorbis, mp4, asf, matroska, apev2). A home of \"-\": that format has\n"
     "no place for the key.\n",
     false, false, {"keys-json", "keys-man", "help"}},
    {"chapters", {"chapters FILE"}, "print the chapters of FILE, one line each\n",
     "Prints the chapters of FILE (ID3 CHAP frames, MP4 chapter lists and tracks,\n"
     "Vorbis CHAPTER comments, Matroska chapters), one \"HH:MM:SS.mmm Title\" line\n"
     "each in time order: the form --chapters reads back.\n",
     false, false, {"help"}},
    {"help", {"help [COMMAND]"}, "print this help, or a command's\n",
     "Prints the help of COMMAND, or without one the tool's.\n", false, false, {}},
};

// Looks an id up by linear search, comparing characters with strcmp because == on two const char*
// would compare addresses.
const char* option(const char* id) {
  for (const option_text& o : options)
    if (std::strcmp(o.id, id) == 0) return o.text;
  // An empty string rather than null, as the caller appends the result to a std::string. The price
  // is that a misspelt id in a command's list drops its option from the help without any error.
  return "";
}

// Closes the tool's help only; command_help does not add it. The exit statuses have to agree with
// what main and run_main return, where 2 comes from a caught usage_error.
const char footer[] =
    "Each line of \"read\" and \"show\" is the library's JSON with the file's path\n"
    "as its first member \"path\". Failures are printed as \"FILE: message\" on\n"
    "stderr and the other files are still processed. A value a format cannot\n"
    "hold exactly is stored in its closest form, told as \"FILE: note: ...\".\n"
    "Exit status: 0 when every file succeeded, 1 when any failed, 2 for bad usage.\n";

}  // namespace

// Gives unknown_command its candidates for a "did you mean" hint, so a command absent from the
// table is never suggested.
std::vector<std::string> command_names() {
  std::vector<std::string> names;
  for (const command_text& c : commands) names.push_back(c.name);
  return names;
}

// Joins the parts in a fixed order: usage, commands, TAGS, WALK, options, closing hints, footer.
// The two shared blocks appear once here, however many commands use them.
std::string tool_help() {
  std::string s =
      "Usage: mirelune-tag COMMAND [ARGS]\n"
      "\n"
      "Reads and writes the tags of MP3, FLAC, MP4/M4A, Ogg (Vorbis, Opus, FLAC,\n"
      "Speex), WAV, AIFF, DSF, DSDIFF, AAC (ADTS), ASF (WMA), Matroska/WebM,\n"
      "Monkey's Audio, WavPack, Musepack, TrueAudio and OptimFROG files, keeping\n"
      "everything it is not told to change byte for byte.\n"
      "\n"
      "Commands:\n";
  for (const command_text& c : commands) {
    // Every form but the last gets a line to itself, so that the summary follows the last one. For
    // extract-picture that is the INDEX form; a command with a single form skips this loop.
    // Writing i + 1 < size() also avoids the wrap that size() - 1 would give at zero.
    for (size_t i = 0; i + 1 < c.forms.size(); i++) s += std::string("  ") + c.forms[i] + "\n";
    const std::string last = std::string("  ") + c.forms.back();
    // The summary starts after 30 columns. "  set-cover FILE IMAGE" has 22 characters and gets 8
    // spaces; "  read [OPTIONS] [WALK] FILE..." has 31, so its summary moves to the next line
    // behind 30 spaces. The limit of 29 leaves at least two spaces between the columns and keeps
    // the unsigned subtraction from wrapping.
    s += last.size() < 29 ? last + std::string(30 - last.size(), ' ') : last + "\n" + std::string(30, ' ');
    // Only the first line is placed by the code above. A longer summary, such as batch's, carries
    // the 30 spaces of its second line in the literal.
    s += c.summary;
  }
  // The leading std::string makes this a string concatenation; two character arrays cannot be
  // added with +.
  s += std::string("\n") + tags_text + "\n" + walk_text +
       "\n"
       "Options (each command takes those its own help lists):\n";
  // Going through the table instead of the commands' id lists prints an option shared by several
  // commands, such as jobs, just once.
  for (const option_text& o : options) {
    // The walk's -q is told with the walk; keys' own two with keys.
    if (std::strcmp(o.id, "keys-json") == 0 || std::strcmp(o.id, "keys-man") == 0 ||
        std::strcmp(o.id, "quiet") == 0)
      continue;
    s += o.text;
  }
  // Written out by hand because --version has no entry in the table, and so no command's own help
  // mentions it, though parse() accepts it after any command.
  s += "  --version        print the version and exit\n"
       "\n"
       "\"mirelune-tag COMMAND --help\" (or \"mirelune-tag help COMMAND\") prints a\n"
       "command's own help; \"mirelune-tag keys\" lists the common keys.\n"
       "\n";
  return s + footer;
}

// Puts together usage lines, description, TAGS, options and WALK, leaving out the blocks the
// command has no use for. cmd_help turns the empty result for an unknown name into a usage error.
std::string command_help(const std::string& name) {
  for (const command_text& c : commands) {
    if (name != c.name) continue;
    std::string s;
    // The first form follows "Usage:" and later ones "   or:", both seven characters wide with the
    // space, so the command lines of extract-picture's two forms line up.
    for (size_t i = 0; i < c.forms.size(); i++)
      s += std::string(i ? "   or: mirelune-tag " : "Usage: mirelune-tag ") + c.forms[i] + "\n";
    s += std::string("\n") + c.description;
    if (c.tags) s += std::string("\n") + tags_text;
    // The help command lists no ids, and without this test its text would end in a bare "Options:"
    // heading.
    if (!c.options.empty()) {
      s += "\nOptions:\n";
      for (const char* id : c.options) s += option(id);
    }
    if (c.walk) s += std::string("\n") + walk_text;
    return s;
  }
  // Reached only when no entry matched, as a match returns from inside the loop.
  return "";
}

}  // namespace mirelune_cli
