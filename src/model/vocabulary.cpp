// The vocabulary table: one row per plain key of the common vocabulary,
// one column per format whose homes are names, so that where a key lives
// in every such format reads off one screen. Each format's code looks its
// names up here; what is its own (the families' qualifiers, the rules a
// format reads its names by) stays beside that code.
//
// In a column of several names the first is where a new value goes; the
// others are read as the key too (grouping: TIT1, and GRP1 as iTunes
// writes it; tracknumber: ITRK, and IPRT as ffmpeg writes it).

#include "model/vocabulary.h"

#include <algorithm>
#include <iterator>
#include <vector>
#include <string_view>
#include <string>

namespace mirelune::lossless {
namespace {

using enum mp4_kind;

// Two lines a row, wider than the code around it, so the table reads as one:
//   key, ID3v2 text frames, TXXX description, Vorbis names, MP4 freeform
//     name (under com.apple.iTunes), RIFF INFO ids, AIFF text chunk;
//   MP4 item atoms with their kinds, ASF attribute names, APEv2 item names,
//     Matroska TagNames and target level.
// {} none.
// clang-format off
constexpr vocabulary_row rows[] = {
    {"acoustid_fingerprint", {}, "Acoustid Fingerprint", {"ACOUSTID_FINGERPRINT"}, "Acoustid Fingerprint", {}, {},
     {}, {"Acoustid/Fingerprint"}, {}, {}, 30},
    {"acoustid_id", {}, "Acoustid Id", {"ACOUSTID_ID"}, "Acoustid Id", {}, {},
     {}, {"Acoustid/Id"}, {}, {}, 30},
    {"advisory", {}, "ITUNESADVISORY", {"ADVISORY"}, {}, {}, {},
     {{"rtng", integer}}, {}, {}, {}, 30},
    {"album", {"TALB"}, {}, {"ALBUM"}, {}, {"IPRD"}, {},
     {{"\xA9" "alb", text}}, {"WM/AlbumTitle"}, {"Album"}, {"TITLE", "ALBUM"}, 50},
    {"albumartist", {"TPE2"}, {}, {"ALBUMARTIST", "ALBUM ARTIST"}, {}, {}, {},
     {{"aART", text}}, {"WM/AlbumArtist"}, {"Album Artist", "ALBUMARTIST", "ALBUM_ARTIST"}, {"ARTIST", "ALBUM_ARTIST"}, 50},
    {"albumartistsort", {"TSO2"}, "ALBUMARTISTSORT", {"ALBUMARTISTSORT"}, {}, {}, {},
     {{"soaa", text}}, {"WM/AlbumArtistSortOrder"}, {}, {}, 50},
    {"albumsort", {"TSOA"}, {}, {"ALBUMSORT"}, {}, {}, {},
     {{"soal", text}}, {"WM/AlbumSortOrder"}, {}, {}, 50},
    {"arranger", {}, {}, {"ARRANGER"}, "ARRANGER", {}, {},
     {}, {}, {"Arranger"}, {}, 30},
    {"artist", {"TPE1"}, {}, {"ARTIST"}, {}, {"IART"}, "AUTH",
     {{"\xA9" "ART", text}}, {"Author"}, {"Artist"}, {"ARTIST"}, 30},
    {"artists", {}, "ARTISTS", {"ARTISTS"}, "ARTISTS", {}, {},
     {}, {"WM/ARTISTS"}, {"Artists"}, {}, 30},
    {"artistsort", {"TSOP", "XSOP"}, {}, {"ARTISTSORT"}, {}, {}, {},
     {{"soar", text}}, {"WM/ArtistSortOrder"}, {}, {}, 30},
    {"asin", {}, "ASIN", {"ASIN"}, "ASIN", {}, {},
     {}, {"ASIN"}, {}, {}, 50},
    {"barcode", {}, "BARCODE", {"BARCODE"}, "BARCODE", {}, {},
     {}, {"WM/Barcode"}, {"Barcode", "EAN/UPC"}, {"BARCODE"}, 50},
    {"bpm", {"TBPM"}, {}, {"BPM"}, {}, {}, {},
     {{"tmpo", integer}}, {"WM/BeatsPerMinute"}, {}, {}, 30},
    {"catalognumber", {}, "CATALOGNUMBER", {"CATALOGNUMBER"}, "CATALOGNUMBER", {}, {},
     {}, {"WM/CatalogNo"}, {"CatalogNumber", "Catalog"}, {"CATALOG_NUMBER"}, 50},
    {"comment", {}, {}, {"COMMENT"}, {}, {"ICMT"}, "ANNO",
     {{"\xA9" "cmt", text}}, {"Description"}, {"Comment"}, {}, 30},
    {"compilation", {"TCMP"}, {}, {"COMPILATION"}, {}, {}, {},
     {{"cpil", flag}}, {"WM/IsCompilation"}, {"Compilation"}, {}, 50},
    {"composer", {"TCOM"}, {}, {"COMPOSER"}, {}, {}, {},
     {{"\xA9" "wrt", text}}, {"WM/Composer"}, {"Composer"}, {}, 30},
    {"composersort", {"TSOC"}, "COMPOSERSORT", {"COMPOSERSORT"}, {}, {}, {},
     {{"soco", text}}, {"WM/ComposerSortOrder"}, {}, {}, 30},
    {"conductor", {"TPE3"}, {}, {"CONDUCTOR"}, "CONDUCTOR", {}, {},
     {}, {"WM/Conductor"}, {"Conductor"}, {}, 30},
    {"copyright", {"TCOP"}, {}, {"COPYRIGHT"}, {}, {}, "(c) ",
     {{"cprt", text}}, {"Copyright"}, {"Copyright"}, {"COPYRIGHT"}, 50},
    {"date", {}, {}, {"DATE", "YEAR"}, {}, {"ICRD"}, {},
     {{"\xA9" "day", text}}, {"WM/Year"}, {"Year", "DATE"}, {"DATE_RECORDED"}, 30},
    {"description", {}, "DESCRIPTION", {"DESCRIPTION"}, {}, {}, {},
     {{"desc", text}}, {}, {}, {}, 30},
    {"director", {}, "DIRECTOR", {"DIRECTOR"}, {}, {}, {},
     {{"\xA9" "dir", text}}, {"WM/Director"}, {"Director"}, {}, 30},
    {"discnumber", {}, {}, {"DISCNUMBER"}, {}, {}, {},
     {{"disk", disc}}, {"WM/PartOfSet"}, {"Disc", "DISCNUMBER"}, {"PART_NUMBER"}, 50},
    {"discsubtitle", {"TSST"}, {}, {"DISCSUBTITLE"}, "DISCSUBTITLE", {}, {},
     {}, {"WM/SetSubTitle"}, {"DiscSubtitle"}, {}, 50},
    {"djmixer", {}, {}, {"DJMIXER"}, "DJMIXER", {}, {},
     {}, {"WM/DJMixer"}, {"DJMixer"}, {}, 30},
    {"encodedby", {"TENC"}, {}, {"ENCODEDBY", "ENCODED-BY", "ENCODED_BY"}, {}, {}, {},
     {{"\xA9" "enc", text}}, {"WM/EncodedBy"}, {"EncodedBy"}, {"ENCODED_BY"}, 30},
    {"encoder", {}, "ENCODER", {"ENCODER"}, "ENCODER", {}, {},
     {}, {}, {}, {}, 30},
    {"encodersettings", {"TSSE"}, {}, {"ENCODERSETTINGS", "ENCODING"}, {}, {}, {},
     {{"\xA9" "too", text}}, {"WM/EncodingSettings"}, {"EncoderSettings"}, {"ENCODER_SETTINGS"}, 30},
    {"engineer", {}, {}, {"ENGINEER"}, "ENGINEER", {}, {},
     {}, {"WM/Engineer"}, {"Engineer"}, {"SOUND_ENGINEER"}, 30},
    {"gapless", {}, "GAPLESS", {"GAPLESS"}, {}, {}, {},
     {{"pgap", flag}}, {}, {}, {}, 30},
    {"genre", {"TCON"}, {}, {"GENRE"}, {}, {"IGNR"}, {},
     {{"\xA9" "gen", text}, {"gnre", genre}}, {"WM/Genre"}, {"Genre"}, {}, 30},
    {"grouping", {"TIT1", "GRP1"}, {}, {"GROUPING"}, {}, {}, {},
     {{"\xA9" "grp", text}}, {"WM/ContentGroupDescription"}, {"Grouping"}, {}, 30},
    {"initialkey", {"TKEY"}, {}, {"INITIALKEY", "KEY"}, "initialkey", {}, {},
     {}, {"WM/InitialKey"}, {"INITIALKEY", "KEY"}, {"INITIAL_KEY"}, 30},
    {"isrc", {"TSRC"}, {}, {"ISRC"}, "ISRC", {}, {},
     {}, {"WM/ISRC"}, {}, {}, 30},
    {"label", {"TPUB"}, {}, {"LABEL", "ORGANIZATION", "PUBLISHER"}, "LABEL", {}, {},
     {}, {"WM/Publisher"}, {"Label", "Publisher"}, {"LABEL"}, 50},
    {"language", {"TLAN"}, {}, {"LANGUAGE"}, "LANGUAGE", {}, {},
     {}, {"WM/Language"}, {"Language"}, {}, 30},
    {"license", {"WCOP"}, "LICENSE", {"LICENSE"}, "LICENSE", {}, {},
     {}, {}, {}, {"LICENSE"}, 50},
    {"lyricist", {"TEXT"}, {}, {"LYRICIST"}, "LYRICIST", {}, {},
     {}, {"WM/Writer"}, {"Lyricist"}, {}, 30},
    {"lyrics", {}, {}, {"LYRICS", "UNSYNCEDLYRICS"}, {}, {}, {},
     {{"\xA9" "lyr", text}}, {"WM/Lyrics"}, {"Lyrics", "UnsyncedLyrics"}, {}, 30},
    {"media", {"TMED"}, {}, {"MEDIA"}, "MEDIA", {}, {},
     {}, {"WM/Media"}, {"Media"}, {"ORIGINAL_MEDIA_TYPE"}, 50},
    {"mixer", {}, {}, {"MIXER"}, "MIXER", {}, {},
     {}, {"WM/Mixer"}, {"Mixer"}, {"MIXED_BY"}, 30},
    {"mood", {"TMOO"}, "MOOD", {"MOOD"}, "MOOD", {}, {},
     {}, {"WM/Mood"}, {"Mood"}, {}, 30},
    {"movementname", {"MVNM"}, {}, {"MOVEMENTNAME"}, {}, {}, {},
     {{"\xA9" "mvn", text}}, {}, {}, {}, 30},
    {"movementnumber", {}, {}, {"MOVEMENT", "MOVEMENTNUMBER"}, {}, {}, {},
     {{"\xA9" "mvi", integer}}, {}, {"MOVEMENT", "MOVEMENTNUMBER"}, {}, 30},
    {"movementtotal", {}, {}, {"MOVEMENTTOTAL"}, {}, {}, {},
     {{"\xA9" "mvc", integer}}, {}, {}, {}, 30},
    {"musicbrainz_albumartistid", {}, "MusicBrainz Album Artist Id", {"MUSICBRAINZ_ALBUMARTISTID"}, "MusicBrainz Album Artist Id", {}, {},
     {}, {"MusicBrainz/Album Artist Id"}, {}, {}, 50},
    {"musicbrainz_albumid", {}, "MusicBrainz Album Id", {"MUSICBRAINZ_ALBUMID"}, "MusicBrainz Album Id", {}, {},
     {}, {"MusicBrainz/Album Id"}, {}, {}, 50},
    {"musicbrainz_artistid", {}, "MusicBrainz Artist Id", {"MUSICBRAINZ_ARTISTID"}, "MusicBrainz Artist Id", {}, {},
     {}, {"MusicBrainz/Artist Id"}, {}, {}, 30},
    {"musicbrainz_composerid", {}, "MusicBrainz Composer Id", {"MUSICBRAINZ_COMPOSERID"}, "MusicBrainz Composer Id", {}, {},
     {}, {"MusicBrainz/Composer Id"}, {}, {}, 30},
    {"musicbrainz_discid", {}, "MusicBrainz Disc Id", {"MUSICBRAINZ_DISCID"}, "MusicBrainz Disc Id", {}, {},
     {}, {"MusicBrainz/Disc Id"}, {}, {}, 50},
    {"musicbrainz_originalalbumid", {}, "MusicBrainz Original Album Id", {"MUSICBRAINZ_ORIGINALALBUMID"}, "MusicBrainz Original Album Id", {}, {},
     {}, {"MusicBrainz/Original Album Id"}, {}, {}, 50},
    {"musicbrainz_originalartistid", {}, "MusicBrainz Original Artist Id", {"MUSICBRAINZ_ORIGINALARTISTID"}, "MusicBrainz Original Artist Id", {}, {},
     {}, {"MusicBrainz/Original Artist Id"}, {}, {}, 30},
    {"musicbrainz_recordingid", {}, {}, {"MUSICBRAINZ_TRACKID", "MUSICBRAINZ_RECORDINGID"}, "MusicBrainz Track Id", {}, {},
     {}, {"MusicBrainz/Track Id"}, {"MUSICBRAINZ_TRACKID", "MUSICBRAINZ_RECORDINGID"}, {"MUSICBRAINZ_TRACKID"}, 30},
    {"musicbrainz_releasegroupid", {}, "MusicBrainz Release Group Id", {"MUSICBRAINZ_RELEASEGROUPID"}, "MusicBrainz Release Group Id", {}, {},
     {}, {"MusicBrainz/Release Group Id"}, {}, {}, 50},
    {"musicbrainz_releasetrackid", {}, "MusicBrainz Release Track Id", {"MUSICBRAINZ_RELEASETRACKID"}, "MusicBrainz Release Track Id", {}, {},
     {}, {"MusicBrainz/Release Track Id"}, {}, {}, 30},
    {"musicbrainz_trackid", {}, {}, {}, {}, {}, {},
     {}, {}, {}, {}, 30},
    {"musicbrainz_workid", {}, "MusicBrainz Work Id", {"MUSICBRAINZ_WORKID"}, "MusicBrainz Work Id", {}, {},
     {}, {"MusicBrainz/Work Id"}, {}, {}, 30},
    {"originalalbum", {"TOAL"}, {}, {"ORIGINALALBUM"}, "ORIGINALALBUM", {}, {},
     {}, {"WM/OriginalAlbumTitle"}, {}, {}, 30},
    {"originalartist", {"TOPE"}, {}, {"ORIGINALARTIST"}, "ORIGINALARTIST", {}, {},
     {}, {"WM/OriginalArtist"}, {"Original Artist"}, {}, 30},
    {"originaldate", {"TDOR", "TORY"}, {}, {"ORIGINALDATE"}, "ORIGINALDATE", {}, {},
     {}, {"WM/OriginalReleaseTime"}, {}, {}, 50},
    {"originalfilename", {"TOFN"}, {}, {"ORIGINALFILENAME"}, "ORIGINALFILENAME", {}, {},
     {}, {"WM/OriginalFilename"}, {}, {}, 30},
    {"originallyricist", {"TOLY"}, {}, {"ORIGINALLYRICIST"}, "ORIGINALLYRICIST", {}, {},
     {}, {"WM/OriginalLyricist"}, {}, {}, 30},
    {"originalyear", {}, "ORIGINALYEAR", {"ORIGINALYEAR"}, "ORIGINALYEAR", {}, {},
     {}, {"WM/OriginalReleaseYear"}, {}, {}, 50},
    {"producer", {}, {}, {"PRODUCER"}, "PRODUCER", {}, {},
     {}, {"WM/Producer"}, {"Producer"}, {}, 30},
    {"r128_album_gain", {}, "R128_ALBUM_GAIN", {"R128_ALBUM_GAIN"}, "R128_ALBUM_GAIN", {}, {},
     {}, {}, {}, {}, 50},
    {"r128_track_gain", {}, "R128_TRACK_GAIN", {"R128_TRACK_GAIN"}, "R128_TRACK_GAIN", {}, {},
     {}, {}, {}, {}, 30},
    {"rating", {}, {}, {"RATING"}, "RATING", {}, {},
     {}, {"WM/SharedUserRating"}, {}, {}, 30},
    {"releasecountry", {}, "MusicBrainz Album Release Country", {"RELEASECOUNTRY"}, "MusicBrainz Album Release Country", {}, {},
     {}, {"MusicBrainz/Album Release Country"}, {}, {}, 50},
    {"releasedate", {"TDRL"}, "RELEASEDATE", {"RELEASEDATE"}, "RELEASEDATE", {}, {},
     {}, {}, {}, {"DATE_RELEASED"}, 50},
    {"releasestatus", {}, "MusicBrainz Album Status", {"RELEASESTATUS", "MUSICBRAINZ_ALBUMSTATUS"}, "MusicBrainz Album Status", {}, {},
     {}, {"MusicBrainz/Album Status"}, {"MUSICBRAINZ_ALBUMSTATUS", "RELEASESTATUS"}, {}, 50},
    {"releasetype", {}, "MusicBrainz Album Type", {"RELEASETYPE", "MUSICBRAINZ_ALBUMTYPE"}, "MusicBrainz Album Type", {}, {},
     {}, {"MusicBrainz/Album Type"}, {"MUSICBRAINZ_ALBUMTYPE", "RELEASETYPE"}, {}, 50},
    {"remixer", {"TPE4"}, {}, {"REMIXER", "MIXARTIST"}, "REMIXER", {}, {},
     {}, {"WM/ModifiedBy"}, {"MixArtist", "REMIXER"}, {"REMIXED_BY"}, 30},
    {"replaygain_album_gain", {}, "REPLAYGAIN_ALBUM_GAIN", {"REPLAYGAIN_ALBUM_GAIN"}, "REPLAYGAIN_ALBUM_GAIN", {}, {},
     {}, {"REPLAYGAIN_ALBUM_GAIN"}, {}, {"REPLAYGAIN_GAIN"}, 50},
    {"replaygain_album_peak", {}, "REPLAYGAIN_ALBUM_PEAK", {"REPLAYGAIN_ALBUM_PEAK"}, "REPLAYGAIN_ALBUM_PEAK", {}, {},
     {}, {"REPLAYGAIN_ALBUM_PEAK"}, {}, {"REPLAYGAIN_PEAK"}, 50},
    {"replaygain_album_range", {}, "REPLAYGAIN_ALBUM_RANGE", {"REPLAYGAIN_ALBUM_RANGE"}, "REPLAYGAIN_ALBUM_RANGE", {}, {},
     {}, {"REPLAYGAIN_ALBUM_RANGE"}, {}, {}, 50},
    {"replaygain_reference_loudness", {}, "REPLAYGAIN_REFERENCE_LOUDNESS", {"REPLAYGAIN_REFERENCE_LOUDNESS"}, "REPLAYGAIN_REFERENCE_LOUDNESS", {}, {},
     {}, {"REPLAYGAIN_REFERENCE_LOUDNESS"}, {}, {}, 30},
    {"replaygain_track_gain", {}, "REPLAYGAIN_TRACK_GAIN", {"REPLAYGAIN_TRACK_GAIN"}, "REPLAYGAIN_TRACK_GAIN", {}, {},
     {}, {"REPLAYGAIN_TRACK_GAIN"}, {}, {"REPLAYGAIN_GAIN"}, 30},
    {"replaygain_track_peak", {}, "REPLAYGAIN_TRACK_PEAK", {"REPLAYGAIN_TRACK_PEAK"}, "REPLAYGAIN_TRACK_PEAK", {}, {},
     {}, {"REPLAYGAIN_TRACK_PEAK"}, {}, {"REPLAYGAIN_PEAK"}, 30},
    {"replaygain_track_range", {}, "REPLAYGAIN_TRACK_RANGE", {"REPLAYGAIN_TRACK_RANGE"}, "REPLAYGAIN_TRACK_RANGE", {}, {},
     {}, {"REPLAYGAIN_TRACK_RANGE"}, {}, {}, 30},
    {"script", {}, "SCRIPT", {"SCRIPT"}, "SCRIPT", {}, {},
     {}, {"WM/Script"}, {"Script"}, {}, 50},
    {"showmovement", {}, "SHOWMOVEMENT", {"SHOWMOVEMENT"}, {}, {}, {},
     {{"shwm", integer}}, {}, {}, {}, 30},
    {"subtitle", {"TIT3"}, {}, {"SUBTITLE"}, "SUBTITLE", {}, {},
     {}, {"WM/SubTitle"}, {"Subtitle"}, {}, 30},
    {"title", {"TIT2"}, {}, {"TITLE"}, {}, {"INAM"}, "NAME",
     {{"\xA9" "nam", text}}, {"Title"}, {"Title"}, {"TITLE"}, 30},
    {"titlesort", {"TSOT"}, {}, {"TITLESORT"}, {}, {}, {},
     {{"sonm", text}}, {"WM/TitleSortOrder"}, {}, {}, 30},
    {"totaldiscs", {}, {}, {"DISCTOTAL", "TOTALDISCS"}, {}, {}, {},
     {}, {"WM/DiscTotal", "TotalDiscs"}, {"DISCTOTAL", "TOTALDISCS"}, {"TOTAL_PARTS"}, 60},
    {"totaltracks", {}, {}, {"TRACKTOTAL", "TOTALTRACKS"}, {}, {}, {},
     {}, {"WM/TrackTotal", "TotalTracks"}, {"TRACKTOTAL", "TOTALTRACKS"}, {"TOTAL_PARTS"}, 50},
    {"tracknumber", {}, {}, {"TRACKNUMBER"}, {}, {"ITRK", "IPRT"}, {},
     {{"trkn", track}}, {"WM/TrackNumber"}, {"Track", "TRACKNUMBER"}, {"PART_NUMBER"}, 30},
    {"website", {"WOAR"}, {}, {"WEBSITE"}, "WEBSITE", {}, {},
     {}, {"WM/AuthorURL"}, {"Weblink"}, {}, 30},
    {"work", {}, "WORK", {"WORK"}, {}, {}, {},
     {{"\xA9" "wrk", text}}, {"WM/Work"}, {"WORK", "WORKTITLE"}, {}, 30},
    {"writer", {}, "Writer", {"WRITER"}, "WRITER", {}, {},
     {}, {}, {"Writer"}, {"WRITTEN_BY"}, 30},
};
// clang-format on
static_assert(std::is_sorted(std::begin(rows), std::end(rows),
                             [](const vocabulary_row& a, const vocabulary_row& b) {
                               // The comparison is strict and on the key alone, in byte order, so
                               // capitals would sort before small letters and digits before both:
                               // r128_album_gain stands ahead of rating because '1' is less than
                               // 'a'. The binary search in vocabulary_row_of relies on this order,
                               // so a row put in the wrong place stops the build instead of
                               // becoming a key that lookups miss. Two neighbouring rows with the
                               // same key would still pass, since neither is less than the other.
                               return a.key < b.key;
                             }));
// The array takes its length from its initialiser, so a row lost in an edit would otherwise
// compile unnoticed. Whoever adds or removes a row has to change this number as well.
static_assert(std::size(rows) == 92);
// The level is part of what a Matroska name means, because several rows share a TagName and differ
// only here. TITLE is album at 50 and title at 30, PART_NUMBER is discnumber at 50 and tracknumber
// at 30, and TOTAL_PARTS is totaldiscs at 60 and totaltracks at 50. A wrong level would therefore
// make one key read as another.
static_assert(std::all_of(std::begin(rows), std::end(rows), [](const vocabulary_row& r) {
  // Rows with an empty Matroska column carry a level too and are held to the same three values. A
  // row that needs a fourth level has to extend this test first.
  return r.matroska_level == 30 || r.matroska_level == 50 || r.matroska_level == 60;
}));

}  // namespace

// ---- lookups -----------------------------------------------------------------------

std::span<const vocabulary_row> vocabulary_table() { return rows; }

// Finds the row for a plain key by binary search, or gives null when there is none. The match is
// exact and case-sensitive, and a qualifier is not stripped, so "comment" has a row while
// "Comment" and "comment:eng" do not. The pointer leads into the constant table, so it stays good
// for the life of the program and the caller must not free it.
const vocabulary_row* vocabulary_row_of(std::string_view key) {
  // lower_bound gives the first row whose key is not less than the one asked for, in about seven
  // comparisons for 92 rows. The comparator takes a row on the left and bare text on the right, so
  // no dummy row has to be built for the search.
  const auto* it =
      std::lower_bound(std::begin(rows), std::end(rows), key,
                       [](const vocabulary_row& r, std::string_view k) { return r.key < k; });
  // Landing on a row does not mean the key was found: "band" stops at "barcode", the next key in
  // order, and only the equality test turns that into null. A key beyond the last row, "writer",
  // yields the end position, which must not be dereferenced, so that test comes first.
  return it != std::end(rows) && it->key == key ? it : nullptr;
}

namespace {

// ---- vocabulary ----------------------------------------------------------

// The keys that take a qualifier after a colon. A performer always has
// one: a plain Vorbis PERFORMER is a field of its own, kept native.
constexpr std::string_view family_keys[] = {"comment", "lyrics", "performer"};


// ---- genres --------------------------------------------------------------

// The ID3v1 list with the Winamp extensions, spelled as the ID3v2.3 text
// and, past 125, as most taggers spell them.
constexpr const char* genres[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical",
    "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock",
    "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock",
    "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40",
    "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk",
    "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk-Rock",
    "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic",
    "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",
    "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "Acapella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House",
    "Hardcore", "Terror", "Indie", "BritPop", "Afro-Punk", "Polsk Punk", "Beat",
    "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime",
    "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque", "Bhangra", "Big Beat", "Breakbeat",
    "Chillout", "Downtempo", "Dub", "EBM", "Eclectic", "Electro", "Electroclash", "Emo",
    "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth", "Jam Band",
    "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz", "Post-Punk",
    "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock", "World Music",
    "Neoclassical", "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast",
    "Indie Rock", "G-Funk", "Dubstep", "Garage Rock", "Psybient"};
// A genre's number is its position in the list, so one entry dropped or added shifts the meaning
// of every number after it. The count also catches a missing comma, which would join two
// neighbouring literals into one entry and leave 191. It does not notice two entries that have
// changed places, so the order needs care by hand.
static_assert(std::size(genres) == 192);

}  // namespace

// ---- vocabulary ------------------------------------------------------------

bool is_common_key(std::string_view key) {
  // Only the first colon divides the key, so a qualifier may hold colons of its own: "comment:a:b"
  // is the family "comment" with the qualifier "a:b".
  const size_t colon = key.find(':');
  // The colon alone decides which list is asked. No key in the table contains one, so a key with a
  // colon can only be valid as a family with a qualifier, and the table is not consulted for it.
  if (colon != std::string_view::npos) {
    // A qualifier is any non-empty text; the family name before it is exact.
    if (colon + 1 == key.size()) return false;
    // For "performer:guitar" the colon is at index 9, and the first nine characters give
    // "performer" without the colon, which is how family_keys spells it. A key that begins with a
    // colon leaves an empty family, which matches no entry.
    std::string_view family = key.substr(0, colon);
    // A linear search is enough for three entries and puts no demand on their order, unlike the
    // big table. The comparison is case-sensitive, so "Lyrics:eng" is refused.
    return std::find(std::begin(family_keys), std::end(family_keys), family) !=
           std::end(family_keys);
  }
  // A plain key counts when it has a row. Thus "comment" and "lyrics" are valid both alone and
  // with a qualifier, while a bare "performer" is refused because the table has no row for it. An
  // empty key matches no row and is refused as well.
  return vocabulary_row_of(key) != nullptr;
}

// Lists the plain keys in table order, which the assertion on the rows keeps ascending. The family
// names that need a qualifier come from vocabulary_families instead, so a caller who wants the
// whole vocabulary has to ask both.
std::vector<std::string_view> vocabulary_keys() {
  // The vector is built afresh on each call and belongs to the caller, who may sort or trim it
  // without touching the table. Its elements are views of the text in the constant rows, so no
  // characters are copied and the views outlive the vector.
  std::vector<std::string_view> keys;
  // The key equal to trackid_alias is left out of this listing only. vocabulary_row_of and
  // is_common_key apply no such filter, so a key can be missing here and still be accepted there
  // if it has a row.
  for (const vocabulary_row& r : vocabulary_table())
    if (r.key != trackid_alias) keys.push_back(r.key);
  // The result can be shorter than the table, so a position in it must not be used as a row index.
  // To get from a key back to its row, go through vocabulary_row_of.
  return keys;
}

// Gives the family names without their colon. A caller must append a colon and a non-empty
// qualifier to form a key that is_common_key accepts as a family member. "comment" and "lyrics"
// also appear in vocabulary_keys, so joining the two lists yields them twice.
std::vector<std::string_view> vocabulary_families() {
  // The braces here choose the constructor that copies a range, because a pointer to a string_view
  // cannot itself become a string_view. With an element type that could be made from such a
  // pointer, the same braces would mean a list of two elements.
  return {std::begin(family_keys), std::end(family_keys)};
}

// Turns a genre number into its name by using it as an index: 0 gives "Blues", 17 gives "Rock" and
// 191 gives "Psybient". The text is a literal that the caller must not free.
const char* genre_name(unsigned number) {
  // From 192 upwards the answer is null, so callers have to check before using it as text. The
  // parameter is unsigned, so one upper bound is enough: a negative number passed in wraps to a
  // huge one and gives null too.
  return number < std::size(genres) ? genres[number] : nullptr;
}

// Cuts a combined value such as "3/12" into "3" and "12". Both pointers must be valid whenever the
// text holds a slash. The text must not be a view of the string behind number, since that string
// is overwritten before the second half is read.
bool split_total(std::string_view v, std::string* number, std::string* total) {
  // The first slash is the cut, and later ones stay in the total: "1/2/3" gives "1" and "2/3".
  const size_t slash = v.find('/');
  // Without a slash both outputs keep what they held before, so a caller that ignores the result
  // may go on with old values. A plain "3" ends here and is left for the caller to handle as a
  // number without a total.
  if (slash == std::string_view::npos) return false;
  *number = std::string(v.substr(0, slash));
  *total = std::string(v.substr(slash + 1));
  // True says only that a slash was present. Either half may be empty, as "/12" gives "" and "12"
  // and "3/" gives "3" and "", and nothing is trimmed or checked for digits, so "3 / 12" keeps its
  // spaces.
  return true;
}

}  // namespace mirelune::lossless
