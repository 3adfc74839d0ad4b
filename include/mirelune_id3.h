/* mirelune-id3: read and write the tags of audio files through a plain C
 * interface, in two families: the six-tag family (id3_read, id3_write,
 * covers, batch, the lower layers: MP3, FLAC and, read only, MP4/M4A), and
 * the lossless family (id3_read_all, id3_update, id3_extract_picture,
 * id3_recover: MP3, FLAC, MP4/M4A, Ogg Vorbis, Ogg Opus, WAV, AIFF, and
 * Monkey's Audio, WavPack, Musepack, TrueAudio and OptimFROG with APEv2),
 * which reads every tag and keeps every byte it does not change.
 *
 * Conventions shared by every function below:
 *  - Functions that act return 0 on success and -1 on failure; functions
 *    that produce a text or a buffer return a heap block, or NULL on failure.
 *  - After a failure, id3_last_error() gives the calling thread's message.
 *    It is kept until the next call on that thread that sets or clears one.
 *    Only the path-level functions (id3_read, id3_extract_cover,
 *    id3_write, id3_set_cover, id3_batch and the lossless family) clear it,
 *    on entry. A successful call may leave a message behind where it
 *    absorbed a failure on its way; judge success by the return value.
 *  - Blocks the library hands over come from malloc: free texts with
 *    id3_free_string() and images with free().
 *  - The library starts no threads. Calls on different files may run on
 *    different threads at once; two threads of one process must not
 *    rewrite the same file at the same time. Breaking that rule is
 *    harmless, though: every write holds an advisory lock (flock) on the
 *    file it changes from its read to its last write, so writes of one
 *    file, from threads or processes, take turns and none is lost.
 *  - The six-tag writes replace a file by renaming a new one over it: a
 *    symbolic link is followed and the file it names is replaced, the link
 *    staying a link; a file with several hard links is split, the other
 *    names keeping the old bytes. id3_update writes in place where the new
 *    tag fits, under a rollback journal "PATH.mirelune-journal", keeping the
 *    inode; elsewhere it replaces the file as the six-tag writes do.
 *  - Every path-level call first rolls back a journal left by an update
 *    that never finished (or, where it cannot, reads the file as it was).
 *  - Besides its message, each thread that reads a file keeps one sparse
 *    scratch image between calls (address space, with at most 8 MiB of it
 *    resident), released when the thread ends.
 */
#ifndef MIRELUNE_ID3_H
#define MIRELUNE_ID3_H

#include <stddef.h>
#include <stdint.h>

#if defined(MIRELUNE_ID3_BUILD) && defined(__GNUC__)
#define ID3_API __attribute__((visibility("default")))
#else
#define ID3_API
#endif

#if defined(__GNUC__)
#define ID3_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ID3_PRINTF(f, a)
#endif

/* ---- Version -----------------------------------------------------------
 * The release this header comes from. Releases that share the SONAME
 * libmirelune_id3.so.0 only add functions: a program built against an older
 * header runs with a newer library. */
#define MIRELUNE_ID3_VERSION_MAJOR 0
#define MIRELUNE_ID3_VERSION_MINOR 2
#define MIRELUNE_ID3_VERSION_PATCH 0
#define MIRELUNE_ID3_VERSION "0.2.0"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Container codes -------------------------------------------------- */

#define ID3_FMT_UNKNOWN 0
#define ID3_FMT_MP3 1
#define ID3_FMT_FLAC 2
#define ID3_FMT_MP4 3

/* ---- Tag record --------------------------------------------------------
 * The one structure in which tags travel. The caller provides the storage
 * and passes it through id3_tags_init() before first use. The six texts and
 * `cover` are separate malloc blocks owned by the record; NULL means the tag
 * is absent, "" that it is present and empty. */
typedef struct id3_tags {
  char *title;          /* owned UTF-8 text, or NULL */
  char *artist;         /* owned, or NULL */
  char *album;          /* owned, or NULL */
  char *genre;          /* owned, or NULL */
  char *date;           /* owned, or NULL */
  char *track;          /* owned, or NULL: "7" or "7/12" */
  uint8_t *cover;       /* owned picture bytes, or NULL */
  uint64_t cover_len;   /* bytes in `cover` */
  char cover_mime[64];  /* zero-terminated, "" when unknown */
  int32_t format;       /* ID3_FMT_* of the file read or written */
  int32_t has_cover;    /* 1 when a picture was stored into the record */
} id3_tags;

/* Sets every field to zero. Frees nothing: a used record is reset with
 * id3_tags_free(). */
ID3_API void id3_tags_init(id3_tags *tags);

/* Frees the six texts and the cover, then resets the record as
 * id3_tags_init() does. NULL is accepted and ignored. */
ID3_API void id3_tags_free(id3_tags *tags);

/* Replaces the text in `*field` (one text field of a record) with a private
 * copy of `text`; NULL stores "". The copy is made before the old text is
 * freed, so `text` may be the field's own. Returns 0, or -1 when memory runs
 * out (the field keeps its text; no message is set). */
ID3_API int id3_tags_set_str(char **field, const char *text);

/* Releases a text the library returned (id3_read, id3_tags_to_json).
 * NULL is accepted and ignored. */
ID3_API void id3_free_string(char *text);

/* ---- Error channel -----------------------------------------------------
 * One message of at most 511 bytes per thread. */

/* Formats a message printf-style into the calling thread's buffer,
 * replacing what was there; longer messages keep their first 511 bytes. */
ID3_API void id3_set_error(const char *fmt, ...) ID3_PRINTF(1, 2);

/* 1 when the calling thread holds a message, else 0. */
ID3_API int id3_has_error(void);

/* Empties the calling thread's message. */
ID3_API void id3_clear_error(void);

/* The calling thread's message: never NULL, "" when none is set. The pointer
 * stays valid for the life of the thread. */
ID3_API const char *id3_last_error(void);

/* ---- Files ------------------------------------------------------------- */

/* Loads the whole file at `path` into one malloc block followed by one zero
 * byte that `*len` does not count; the caller frees it with free(). Returns
 * NULL with a message on failure, and `*len` is then 0. An empty file gives
 * a one-byte block and length 0. */
ID3_API uint8_t *id3_slurp(const char *path, uint64_t *len);

/* Recognises the container from the first bytes of an image (at most 71 are
 * looked at). Returns an ID3_FMT_* code; NULL or fewer than 4 bytes give
 * ID3_FMT_UNKNOWN. Never fails. */
ID3_API int id3_detect_fmt(const uint8_t *data, uint64_t len);

/* Replaces the file at `path` with the `len` bytes at `data`, atomically:
 * the bytes go to an unnamed file in the target's directory, are synced,
 * and the file is named "PATH.mirelune-tmp.PID" (".mirelune-tmp.PID.N"
 * where that name would be too long) and at once renamed over the target;
 * a writer killed before that leaves nothing behind. Where the file system
 * has no unnamed files the named file is used from the start. Temporary
 * names of `path` left by processes that no longer exist are removed.
 *
 * An existing target must be writable by the caller ("cannot write: PATH
 * (Permission denied)" otherwise); its permission bits, extended attributes
 * and ACLs, and where allowed its owner and group (the group alone when
 * only that is allowed) are kept, and access is never widened. Returns 0,
 * or -1 with a message: the target is then unchanged and no temporary file
 * is left. */
ID3_API int id3_atomic_write(const char *path, const uint8_t *data,
                             uint64_t len);

/* ---- Tag JSON ----------------------------------------------------------
 * The tags JSON text is one compact object:
 *   {"title":"","artist":"","album":"","genre":"","date":"","track":"",
 *    "format":"mp3","has_cover":true,"cover_mime":"image/jpeg"}
 * "cover_mime" is present only when known. */

/* Renders `tags` (not NULL, only read) as a tags JSON text that the caller
 * releases with id3_free_string(). NULL with a message on failure. */
ID3_API char *id3_tags_to_json(const id3_tags *tags);

/* Merges the string members "title", "artist", "album", "genre", "date"
 * (else "year") and "track" of the JSON object `tags_json` into `tags`;
 * members that are absent or not strings leave their field alone. Strict
 * standard JSON only. Returns 0, or -1 with a message, the record
 * untouched. */
ID3_API int id3_tags_from_json(id3_tags *tags, const char *tags_json);

/* ---- Path-level operations --------------------------------------------
 * Each clears the calling thread's message on entry. */

/* Reads the tags of the file at `path` and returns them as a tags JSON
 * text that the caller releases with id3_free_string(). NULL on failure
 * (NULL path, unreadable file, unknown format). */
ID3_API char *id3_read(const char *path);

/* Writes the picture embedded in the file at `path` to `out_path`, byte for
 * byte, creating or emptying it. Returns 0, or -1 with a message ("no cover
 * art" when the file holds none; "cannot write cover: output is the source
 * file" when `out_path` names the file itself, by any name; the output is
 * then not touched). */
ID3_API int id3_extract_cover(const char *path, const char *out_path);

/* Merges the tags JSON object `tags_json` into the tags the MP3 or FLAC
 * file at `path` already has, and replaces the file as id3_atomic_write
 * does, holding its lock from the read to the rename. Members that are not
 * strings keep the file's value; the picture is kept. MP4 and unrecognised
 * files are refused, and so is a file the caller may not write, and a file
 * whose damaged metadata would take audio with it ("cannot write: FLAC
 * metadata runs past the end of the file", "cannot write: ID3v2 tag runs
 * past the end of the file", "cannot write: FLAC metadata is damaged
 * (...)"). Returns 0, or -1 with a message ("file changed while writing"
 * when something else changed the file after it was read; it is then left
 * as that made it). */
ID3_API int id3_write(const char *path, const char *tags_json);

/* Embeds the content of `image_path` as the picture of the MP3 or FLAC file
 * at `path`, labelled "image/png" when it starts with the PNG signature and
 * "image/jpeg" otherwise; the file's tags are kept. A picture too large for
 * the container is refused by its size, before it is read. Replaces the
 * file as id3_write does, under the same lock. Returns 0, or -1 with a
 * message. */
ID3_API int id3_set_cover(const char *path, const char *image_path);

/* Calls id3_write(path, tags_json) for each string of the JSON array
 * `dir_json`, in order. Returns how many succeeded, or -1 with a message
 * when an argument is NULL or `dir_json` is not a JSON array. Afterwards the
 * message is what the last id3_write left. */
ID3_API int id3_batch(const char *dir_json, const char *tags_json);

/* ---- The lossless family -----------------------------------------------
 * Every tag a file holds, read and updated without losing what is not
 * changed. Path-level like the functions above: each clears the calling
 * thread's message on entry and returns -1 or NULL with a message on
 * failure. MP3 (ID3v2.2/2.3/2.4 and ID3v1), FLAC (also behind an ID3v2
 * tag), MP4/M4A/M4B, Ogg Vorbis, Ogg Opus, WAV and AIFF are read and
 * updated (RF64 WAV files read only); so are Monkey's Audio, WavPack,
 * Musepack (SV4-SV6 read only), TrueAudio and OptimFROG, whose APEv2 tag
 * at the end of the file is rewritten without the audio ever moving.
 *
 * The document id3_read_all returns, members in this order:
 *   {"format":"mp3",
 *    "tag":{"kind":"id3v2.3","bytes":4096,"padding":2048,"id3v1":true},
 *    "tags":{"title":["Intro"],"artist":["A","B"],"tracknumber":["3"]},
 *    "native":{"TXXX:MY FIELD":["x"],"PRIV:example.org":{"binary":40}},
 *    "pictures":[{"type":3,"mime":"image/jpeg","description":"",
 *                 "bytes":34567,"width":600,"height":600}],
 *    "audio":{"codec":"mp3","duration_ms":215347,"sample_rate":44100,
 *             "channels":2,"bits_per_sample":null,"bitrate_kbps":256,
 *             "bitrate_mode":"vbr","samples":9496800,"encoder":"LAME3.100",
 *             "profile":"MPEG-1 Layer III","channel_mode":"joint_stereo",
 *             "md5":null}}
 * "tags" holds the common vocabulary (README: "Common tag keys"), values
 * always arrays of UTF-8 texts; "native" every field the vocabulary does
 * not cover, by its native name, text as arrays and anything else as
 * {"binary":N}; "pictures" every picture in file order, without its bytes;
 * "audio" the stream's properties from its own headers, every member
 * always there and null where the file does not tell. Invalid UTF-8 in a
 * file is shown as U+FFFD. */

/* Reads every tag of the file at `path` into the document above, a new
 * text that the caller releases with id3_free_string(). NULL on failure (a
 * NULL path, a file that cannot be read, an unknown format). Reads only
 * headers and values, never picture bytes. */
ID3_API char *id3_read_all(const char *path);

/* Applies the JSON object of changes `changes_json` to the file at `path`
 * and keeps everything else byte for byte:
 *   {"tags":{"title":["New"],"comment":null},
 *    "native":{"TXXX:OLD":null},
 *    "pictures":[{"keep":0},{"file":"back.jpg","type":4}],
 *    "options":{"keep_mtime":true,"id3_version":"2.4","strip_id3":false}}
 * An array (or one string) replaces every value of a key, null removes it,
 * an absent key is kept. "pictures", when given, is the new list: {"keep":i}
 * keeps picture i of id3_read_all, {"file":PATH} or {"data":BASE64} adds
 * one ("type" 3 and the MIME type from its first bytes unless given).
 * Changes that leave the file as it is write nothing. Returns 0, or -1 with
 * a message and the file untouched (invalid changes, an unknown key, a
 * damaged tag or file, an MP4 or Ogg layout it cannot change safely, or an
 * unknown format). */
ID3_API int id3_update(const char *path, const char *changes_json);

/* Writes the bytes of picture `index` (the order of "pictures" in
 * id3_read_all) of the file at `path` to `out_path`, creating or emptying
 * it. Returns 0, or -1 with a message ("no such picture" when the file has
 * fewer pictures; the output is then not touched). */
ID3_API int id3_extract_picture(const char *path, int index, const char *out_path);

/* Finishes what an interrupted update of the file at `path` left behind.
 * An update that fits the old tag's room is written inside the file, under
 * a journal beside it ("PATH.mirelune-journal") that holds the old bytes;
 * a journal found later is rolled back, so the file is exactly as it was
 * before that update. Every other call of this family does the same when
 * it opens a file; id3_recover does only that, waiting for an update of
 * the file that still runs.
 *
 * Returns 0 when there was nothing to do, or the journal was rolled back,
 * or removed as incomplete or belonging to another file. Returns -1 with a
 * message when the file cannot be opened, or when the journal holds but the
 * file cannot be written (read-only: the journal is kept and readers still
 * see the old tag). Clears the calling thread's message on entry. */
ID3_API int id3_recover(const char *path);

/* ---- Containers --------------------------------------------------------
 * The readers fill an initialised record from a memory image; they never
 * open a file. Damaged tags are read as far as they go; the readers fail
 * only when the container's signature or minimum length is missing. Each
 * stores its ID3_FMT_* code in `tags->format` first, even when it fails.
 * The writers rebuild the file at `path` from the record (every other frame,
 * comment or picture is dropped) and replace it as id3_write does: locked
 * from the read to the rename, as id3_atomic_write() replaces a file. */

/* Reads the ID3v2.3/2.4 tag at the start of an MP3 image. An image that
 * begins with an MPEG frame sync succeeds with no tags. */
ID3_API int id3_mp3_read(const uint8_t *data, size_t len, id3_tags *tags);

/* Rewrites the MP3 file with a fresh ID3v2.4 tag (1024 bytes of padding) in
 * front of everything after the old tag. `force_cover` is ignored: a
 * picture frame is written whenever the record holds picture bytes. */
ID3_API int id3_mp3_write(const char *path, const id3_tags *tags,
                          int force_cover);

/* Reads the VORBIS_COMMENT and PICTURE blocks of a FLAC image. */
ID3_API int id3_flac_read(const uint8_t *data, uint64_t len, id3_tags *tags);

/* Rewrites the FLAC file's metadata: the blocks other than PADDING,
 * VORBIS_COMMENT and PICTURE are kept, then a new VORBIS_COMMENT block and,
 * when `cover` is not NULL and `cover_len` or `force_cover` is non-zero, a
 * PICTURE block; the audio follows unchanged. */
ID3_API int id3_flac_write(const char *path, const id3_tags *tags,
                           int force_cover);

/* Reads the "ilst" items under moov/udta/meta of an MP4/M4A image. */
ID3_API int id3_mp4_read(const uint8_t *data, size_t len, id3_tags *tags);

/* ---- Text conversions --------------------------------------------------
 * Results are new malloc blocks; NULL (or -1) only when memory runs out,
 * and no message is set. Malformed input is never an error. */

/* Converts ID3v2 text of the given encoding byte (0 Latin-1, 1 UTF-16 with
 * byte-order mark, 2 UTF-16BE, 3 and above UTF-8) to UTF-8, up to the first
 * zero character. NULL `bytes` gives "". */
ID3_API char *id3_decode_id3_text(uint8_t encoding, const uint8_t *bytes,
                                  size_t len);

/* Converts UTF-16 to UTF-8, up to the first zero unit. A byte-order mark
 * decides the order; without one, `big_endian` does. Unpaired surrogates
 * are dropped. */
ID3_API char *id3_utf16_to_utf8(const uint8_t *bytes, size_t len,
                                int big_endian);

/* Converts zero-terminated UTF-8 (NULL gives "") to Latin-1; characters
 * outside Latin-1 become "?". Stores the new zero-terminated buffer in
 * `*out` and its length in `*out_len`; returns 0, or -1 without touching
 * either when memory runs out. */
ID3_API int id3_utf8_to_latin1(const char *text, char **out, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif /* MIRELUNE_ID3_H */
