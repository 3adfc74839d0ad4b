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
//   MP4 item atoms with their kinds, ASF attribute names, APEv2 item names.
// {} none.
// clang-format off
constexpr vocabulary_row rows[] = {
    {"acoustid_fingerprint", {}, "Acoustid Fingerprint", {"ACOUSTID_FINGERPRINT"}, "Acoustid Fingerprint", {}, {},
     {}, {"Acoustid/Fingerprint"}, {}},
    {"acoustid_id", {}, "Acoustid Id", {"ACOUSTID_ID"}, "Acoustid Id", {}, {},
     {}, {"Acoustid/Id"}, {}},
    {"advisory", {}, "ITUNESADVISORY", {"ADVISORY"}, {}, {}, {},
     {{"rtng", integer}}, {}, {}},
    {"album", {"TALB"}, {}, {"ALBUM"}, {}, {"IPRD"}, {},
     {{"\xA9" "alb", text}}, {"WM/AlbumTitle"}, {"Album"}},
    {"albumartist", {"TPE2"}, {}, {"ALBUMARTIST", "ALBUM ARTIST"}, {}, {}, {},
     {{"aART", text}}, {"WM/AlbumArtist"}, {"Album Artist", "ALBUMARTIST", "ALBUM_ARTIST"}},
    {"albumartistsort", {"TSO2"}, "ALBUMARTISTSORT", {"ALBUMARTISTSORT"}, {}, {}, {},
     {{"soaa", text}}, {"WM/AlbumArtistSortOrder"}, {}},
    {"albumsort", {"TSOA"}, {}, {"ALBUMSORT"}, {}, {}, {},
     {{"soal", text}}, {"WM/AlbumSortOrder"}, {}},
    {"arranger", {}, {}, {"ARRANGER"}, "ARRANGER", {}, {},
     {}, {}, {"Arranger"}},
    {"artist", {"TPE1"}, {}, {"ARTIST"}, {}, {"IART"}, "AUTH",
     {{"\xA9" "ART", text}}, {"Author"}, {"Artist"}},
    {"artists", {}, "ARTISTS", {"ARTISTS"}, "ARTISTS", {}, {},
     {}, {"WM/ARTISTS"}, {"Artists"}},
    {"artistsort", {"TSOP", "XSOP"}, {}, {"ARTISTSORT"}, {}, {}, {},
     {{"soar", text}}, {"WM/ArtistSortOrder"}, {}},
    {"asin", {}, "ASIN", {"ASIN"}, "ASIN", {}, {},
     {}, {"ASIN"}, {}},
    {"barcode", {}, "BARCODE", {"BARCODE"}, "BARCODE", {}, {},
     {}, {"WM/Barcode"}, {"Barcode", "EAN/UPC"}},
    {"bpm", {"TBPM"}, {}, {"BPM"}, {}, {}, {},
     {{"tmpo", integer}}, {"WM/BeatsPerMinute"}, {}},
    {"catalognumber", {}, "CATALOGNUMBER", {"CATALOGNUMBER"}, "CATALOGNUMBER", {}, {},
     {}, {"WM/CatalogNo"}, {"CatalogNumber", "Catalog"}},
    {"comment", {}, {}, {"COMMENT"}, {}, {"ICMT"}, "ANNO",
     {{"\xA9" "cmt", text}}, {"Description"}, {"Comment"}},
    {"compilation", {"TCMP"}, {}, {"COMPILATION"}, {}, {}, {},
     {{"cpil", flag}}, {"WM/IsCompilation"}, {"Compilation"}},
    {"composer", {"TCOM"}, {}, {"COMPOSER"}, {}, {}, {},
     {{"\xA9" "wrt", text}}, {"WM/Composer"}, {"Composer"}},
    {"composersort", {"TSOC"}, "COMPOSERSORT", {"COMPOSERSORT"}, {}, {}, {},
     {{"soco", text}}, {"WM/ComposerSortOrder"}, {}},
    {"conductor", {"TPE3"}, {}, {"CONDUCTOR"}, "CONDUCTOR", {}, {},
     {}, {"WM/Conductor"}, {"Conductor"}},
    {"copyright", {"TCOP"}, {}, {"COPYRIGHT"}, {}, {}, "(c) ",
     {{"cprt", text}}, {"Copyright"}, {"Copyright"}},
    {"date", {}, {}, {"DATE", "YEAR"}, {}, {"ICRD"}, {},
     {{"\xA9" "day", text}}, {"WM/Year"}, {"Year", "DATE"}},
    {"description", {}, "DESCRIPTION", {"DESCRIPTION"}, {}, {}, {},
     {{"desc", text}}, {}, {}},
    {"director", {}, "DIRECTOR", {"DIRECTOR"}, {}, {}, {},
     {{"\xA9" "dir", text}}, {"WM/Director"}, {"Director"}},
    {"discnumber", {}, {}, {"DISCNUMBER"}, {}, {}, {},
     {{"disk", disc}}, {"WM/PartOfSet"}, {"Disc", "DISCNUMBER"}},
    {"discsubtitle", {"TSST"}, {}, {"DISCSUBTITLE"}, "DISCSUBTITLE", {}, {},
     {}, {"WM/SetSubTitle"}, {"DiscSubtitle"}},
    {"djmixer", {}, {}, {"DJMIXER"}, "DJMIXER", {}, {},
     {}, {"WM/DJMixer"}, {"DJMixer"}},
    {"encodedby", {"TENC"}, {}, {"ENCODEDBY", "ENCODED-BY", "ENCODED_BY"}, {}, {}, {},
     {{"\xA9" "enc", text}}, {"WM/EncodedBy"}, {"EncodedBy"}},
    {"encoder", {}, "ENCODER", {"ENCODER"}, "ENCODER", {}, {},
     {}, {}, {}},
    {"encodersettings", {"TSSE"}, {}, {"ENCODERSETTINGS", "ENCODING"}, {}, {}, {},
     {{"\xA9" "too", text}}, {"WM/EncodingSettings"}, {"EncoderSettings"}},
    {"engineer", {}, {}, {"ENGINEER"}, "ENGINEER", {}, {},
     {}, {"WM/Engineer"}, {"Engineer"}},
    {"gapless", {}, "GAPLESS", {"GAPLESS"}, {}, {}, {},
     {{"pgap", flag}}, {}, {}},
    {"genre", {"TCON"}, {}, {"GENRE"}, {}, {"IGNR"}, {},
     {{"\xA9" "gen", text}, {"gnre", genre}}, {"WM/Genre"}, {"Genre"}},
    {"grouping", {"TIT1", "GRP1"}, {}, {"GROUPING"}, {}, {}, {},
     {{"\xA9" "grp", text}}, {"WM/ContentGroupDescription"}, {"Grouping"}},
    {"initialkey", {"TKEY"}, {}, {"INITIALKEY", "KEY"}, "initialkey", {}, {},
     {}, {"WM/InitialKey"}, {"INITIALKEY", "KEY"}},
    {"isrc", {"TSRC"}, {}, {"ISRC"}, "ISRC", {}, {},
     {}, {"WM/ISRC"}, {}},
    {"label", {"TPUB"}, {}, {"LABEL", "ORGANIZATION", "PUBLISHER"}, "LABEL", {}, {},
     {}, {"WM/Publisher"}, {"Label", "Publisher"}},
    {"language", {"TLAN"}, {}, {"LANGUAGE"}, "LANGUAGE", {}, {},
     {}, {"WM/Language"}, {"Language"}},
    {"license", {"WCOP"}, "LICENSE", {"LICENSE"}, "LICENSE", {}, {},
     {}, {}, {}},
    {"lyricist", {"TEXT"}, {}, {"LYRICIST"}, "LYRICIST", {}, {},
     {}, {"WM/Writer"}, {"Lyricist"}},
    {"lyrics", {}, {}, {"LYRICS", "UNSYNCEDLYRICS"}, {}, {}, {},
     {{"\xA9" "lyr", text}}, {"WM/Lyrics"}, {"Lyrics", "UnsyncedLyrics"}},
    {"media", {"TMED"}, {}, {"MEDIA"}, "MEDIA", {}, {},
     {}, {"WM/Media"}, {"Media"}},
    {"mixer", {}, {}, {"MIXER"}, "MIXER", {}, {},
     {}, {"WM/Mixer"}, {"Mixer"}},
    {"mood", {"TMOO"}, "MOOD", {"MOOD"}, "MOOD", {}, {},
     {}, {"WM/Mood"}, {"Mood"}},
    {"movementname", {"MVNM"}, {}, {"MOVEMENTNAME"}, {}, {}, {},
     {{"\xA9" "mvn", text}}, {}, {}},
    {"movementnumber", {}, {}, {"MOVEMENT", "MOVEMENTNUMBER"}, {}, {}, {},
     {{"\xA9" "mvi", integer}}, {}, {"MOVEMENT", "MOVEMENTNUMBER"}},
    {"movementtotal", {}, {}, {"MOVEMENTTOTAL"}, {}, {}, {},
     {{"\xA9" "mvc", integer}}, {}, {}},
    {"musicbrainz_albumartistid", {}, "MusicBrainz Album Artist Id", {"MUSICBRAINZ_ALBUMARTISTID"}, "MusicBrainz Album Artist Id", {}, {},
     {}, {"MusicBrainz/Album Artist Id"}, {}},
    {"musicbrainz_albumid", {}, "MusicBrainz Album Id", {"MUSICBRAINZ_ALBUMID"}, "MusicBrainz Album Id", {}, {},
     {}, {"MusicBrainz/Album Id"}, {}},
    {"musicbrainz_artistid", {}, "MusicBrainz Artist Id", {"MUSICBRAINZ_ARTISTID"}, "MusicBrainz Artist Id", {}, {},
     {}, {"MusicBrainz/Artist Id"}, {}},
    {"musicbrainz_composerid", {}, "MusicBrainz Composer Id", {"MUSICBRAINZ_COMPOSERID"}, "MusicBrainz Composer Id", {}, {},
     {}, {"MusicBrainz/Composer Id"}, {}},
    {"musicbrainz_discid", {}, "MusicBrainz Disc Id", {"MUSICBRAINZ_DISCID"}, "MusicBrainz Disc Id", {}, {},
     {}, {"MusicBrainz/Disc Id"}, {}},
    {"musicbrainz_originalalbumid", {}, "MusicBrainz Original Album Id", {"MUSICBRAINZ_ORIGINALALBUMID"}, "MusicBrainz Original Album Id", {}, {},
     {}, {"MusicBrainz/Original Album Id"}, {}},
    {"musicbrainz_originalartistid", {}, "MusicBrainz Original Artist Id", {"MUSICBRAINZ_ORIGINALARTISTID"}, "MusicBrainz Original Artist Id", {}, {},
     {}, {"MusicBrainz/Original Artist Id"}, {}},
    {"musicbrainz_recordingid", {}, {}, {"MUSICBRAINZ_TRACKID", "MUSICBRAINZ_RECORDINGID"}, "MusicBrainz Track Id", {}, {},
     {}, {"MusicBrainz/Track Id"}, {"MUSICBRAINZ_TRACKID", "MUSICBRAINZ_RECORDINGID"}},
    {"musicbrainz_releasegroupid", {}, "MusicBrainz Release Group Id", {"MUSICBRAINZ_RELEASEGROUPID"}, "MusicBrainz Release Group Id", {}, {},
     {}, {"MusicBrainz/Release Group Id"}, {}},
    {"musicbrainz_releasetrackid", {}, "MusicBrainz Release Track Id", {"MUSICBRAINZ_RELEASETRACKID"}, "MusicBrainz Release Track Id", {}, {},
     {}, {"MusicBrainz/Release Track Id"}, {}},
    {"musicbrainz_trackid", {}, {}, {}, {}, {}, {},
     {}, {}, {}},
    {"musicbrainz_workid", {}, "MusicBrainz Work Id", {"MUSICBRAINZ_WORKID"}, "MusicBrainz Work Id", {}, {},
     {}, {"MusicBrainz/Work Id"}, {}},
    {"originalalbum", {"TOAL"}, {}, {"ORIGINALALBUM"}, "ORIGINALALBUM", {}, {},
     {}, {"WM/OriginalAlbumTitle"}, {}},
    {"originalartist", {"TOPE"}, {}, {"ORIGINALARTIST"}, "ORIGINALARTIST", {}, {},
     {}, {"WM/OriginalArtist"}, {"Original Artist"}},
    {"originaldate", {"TDOR", "TORY"}, {}, {"ORIGINALDATE"}, "ORIGINALDATE", {}, {},
     {}, {"WM/OriginalReleaseTime"}, {}},
    {"originalfilename", {"TOFN"}, {}, {"ORIGINALFILENAME"}, "ORIGINALFILENAME", {}, {},
     {}, {"WM/OriginalFilename"}, {}},
    {"originallyricist", {"TOLY"}, {}, {"ORIGINALLYRICIST"}, "ORIGINALLYRICIST", {}, {},
     {}, {"WM/OriginalLyricist"}, {}},
    {"originalyear", {}, "ORIGINALYEAR", {"ORIGINALYEAR"}, "ORIGINALYEAR", {}, {},
     {}, {"WM/OriginalReleaseYear"}, {}},
    {"producer", {}, {}, {"PRODUCER"}, "PRODUCER", {}, {},
     {}, {"WM/Producer"}, {"Producer"}},
    {"r128_album_gain", {}, "R128_ALBUM_GAIN", {"R128_ALBUM_GAIN"}, "R128_ALBUM_GAIN", {}, {},
     {}, {}, {}},
    {"r128_track_gain", {}, "R128_TRACK_GAIN", {"R128_TRACK_GAIN"}, "R128_TRACK_GAIN", {}, {},
     {}, {}, {}},
    {"rating", {}, {}, {"RATING"}, "RATING", {}, {},
     {}, {"WM/SharedUserRating"}, {}},
    {"releasecountry", {}, "MusicBrainz Album Release Country", {"RELEASECOUNTRY"}, "MusicBrainz Album Release Country", {}, {},
     {}, {"MusicBrainz/Album Release Country"}, {}},
    {"releasedate", {"TDRL"}, "RELEASEDATE", {"RELEASEDATE"}, "RELEASEDATE", {}, {},
     {}, {}, {}},
    {"releasestatus", {}, "MusicBrainz Album Status", {"RELEASESTATUS", "MUSICBRAINZ_ALBUMSTATUS"}, "MusicBrainz Album Status", {}, {},
     {}, {"MusicBrainz/Album Status"}, {"MUSICBRAINZ_ALBUMSTATUS", "RELEASESTATUS"}},
    {"releasetype", {}, "MusicBrainz Album Type", {"RELEASETYPE", "MUSICBRAINZ_ALBUMTYPE"}, "MusicBrainz Album Type", {}, {},
     {}, {"MusicBrainz/Album Type"}, {"MUSICBRAINZ_ALBUMTYPE", "RELEASETYPE"}},
    {"remixer", {"TPE4"}, {}, {"REMIXER", "MIXARTIST"}, "REMIXER", {}, {},
     {}, {"WM/ModifiedBy"}, {"MixArtist", "REMIXER"}},
    {"replaygain_album_gain", {}, "REPLAYGAIN_ALBUM_GAIN", {"REPLAYGAIN_ALBUM_GAIN"}, "REPLAYGAIN_ALBUM_GAIN", {}, {},
     {}, {"REPLAYGAIN_ALBUM_GAIN"}, {}},
    {"replaygain_album_peak", {}, "REPLAYGAIN_ALBUM_PEAK", {"REPLAYGAIN_ALBUM_PEAK"}, "REPLAYGAIN_ALBUM_PEAK", {}, {},
     {}, {"REPLAYGAIN_ALBUM_PEAK"}, {}},
    {"replaygain_album_range", {}, "REPLAYGAIN_ALBUM_RANGE", {"REPLAYGAIN_ALBUM_RANGE"}, "REPLAYGAIN_ALBUM_RANGE", {}, {},
     {}, {"REPLAYGAIN_ALBUM_RANGE"}, {}},
    {"replaygain_reference_loudness", {}, "REPLAYGAIN_REFERENCE_LOUDNESS", {"REPLAYGAIN_REFERENCE_LOUDNESS"}, "REPLAYGAIN_REFERENCE_LOUDNESS", {}, {},
     {}, {"REPLAYGAIN_REFERENCE_LOUDNESS"}, {}},
    {"replaygain_track_gain", {}, "REPLAYGAIN_TRACK_GAIN", {"REPLAYGAIN_TRACK_GAIN"}, "REPLAYGAIN_TRACK_GAIN", {}, {},
     {}, {"REPLAYGAIN_TRACK_GAIN"}, {}},
    {"replaygain_track_peak", {}, "REPLAYGAIN_TRACK_PEAK", {"REPLAYGAIN_TRACK_PEAK"}, "REPLAYGAIN_TRACK_PEAK", {}, {},
     {}, {"REPLAYGAIN_TRACK_PEAK"}, {}},
    {"replaygain_track_range", {}, "REPLAYGAIN_TRACK_RANGE", {"REPLAYGAIN_TRACK_RANGE"}, "REPLAYGAIN_TRACK_RANGE", {}, {},
     {}, {"REPLAYGAIN_TRACK_RANGE"}, {}},
    {"script", {}, "SCRIPT", {"SCRIPT"}, "SCRIPT", {}, {},
     {}, {"WM/Script"}, {"Script"}},
    {"showmovement", {}, "SHOWMOVEMENT", {"SHOWMOVEMENT"}, {}, {}, {},
     {{"shwm", integer}}, {}, {}},
    {"subtitle", {"TIT3"}, {}, {"SUBTITLE"}, "SUBTITLE", {}, {},
     {}, {"WM/SubTitle"}, {"Subtitle"}},
    {"title", {"TIT2"}, {}, {"TITLE"}, {}, {"INAM"}, "NAME",
     {{"\xA9" "nam", text}}, {"Title"}, {"Title"}},
    {"titlesort", {"TSOT"}, {}, {"TITLESORT"}, {}, {}, {},
     {{"sonm", text}}, {"WM/TitleSortOrder"}, {}},
    {"totaldiscs", {}, {}, {"DISCTOTAL", "TOTALDISCS"}, {}, {}, {},
     {}, {"WM/DiscTotal", "TotalDiscs"}, {"DISCTOTAL", "TOTALDISCS"}},
    {"totaltracks", {}, {}, {"TRACKTOTAL", "TOTALTRACKS"}, {}, {}, {},
     {}, {"WM/TrackTotal", "TotalTracks"}, {"TRACKTOTAL", "TOTALTRACKS"}},
    {"tracknumber", {}, {}, {"TRACKNUMBER"}, {}, {"ITRK", "IPRT"}, {},
     {{"trkn", track}}, {"WM/TrackNumber"}, {"Track", "TRACKNUMBER"}},
    {"website", {"WOAR"}, {}, {"WEBSITE"}, "WEBSITE", {}, {},
     {}, {"WM/AuthorURL"}, {"Weblink"}},
    {"work", {}, "WORK", {"WORK"}, {}, {}, {},
     {{"\xA9" "wrk", text}}, {"WM/Work"}, {"WORK", "WORKTITLE"}},
    {"writer", {}, "Writer", {"WRITER"}, "WRITER", {}, {},
     {}, {}, {"Writer"}},
};
// clang-format on
static_assert(std::is_sorted(std::begin(rows), std::end(rows),
                             [](const vocabulary_row& a, const vocabulary_row& b) {
                               return a.key < b.key;
                             }));
static_assert(std::size(rows) == 92);

}  // namespace

// ---- lookups -----------------------------------------------------------------------

std::span<const vocabulary_row> vocabulary_table() { return rows; }

const vocabulary_row* vocabulary_row_of(std::string_view key) {
  const auto* it =
      std::lower_bound(std::begin(rows), std::end(rows), key,
                       [](const vocabulary_row& r, std::string_view k) { return r.key < k; });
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
static_assert(std::size(genres) == 192);

}  // namespace

// ---- vocabulary ------------------------------------------------------------

bool is_common_key(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon != std::string_view::npos) {
    // A qualifier is any non-empty text; the family name before it is exact.
    if (colon + 1 == key.size()) return false;
    std::string_view family = key.substr(0, colon);
    return std::find(std::begin(family_keys), std::end(family_keys), family) !=
           std::end(family_keys);
  }
  return vocabulary_row_of(key) != nullptr;
}

std::vector<std::string_view> vocabulary_keys() {
  std::vector<std::string_view> keys;
  for (const vocabulary_row& r : vocabulary_table())
    if (r.key != trackid_alias) keys.push_back(r.key);
  return keys;
}

std::vector<std::string_view> vocabulary_families() {
  return {std::begin(family_keys), std::end(family_keys)};
}

const char* genre_name(unsigned number) {
  return number < std::size(genres) ? genres[number] : nullptr;
}

}  // namespace mirelune::lossless
