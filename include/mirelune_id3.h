/* mirelune-id3: read and write the tags of audio files through a plain C
 * interface, in two families: the six-tag family (id3_read, id3_write,
 * covers, batch, the lower layers: MP3, FLAC and, read only, MP4/M4A), and
 * the lossless family (id3_read_all, id3_update, id3_extract_picture,
 * id3_recover: MP3, FLAC, MP4/M4A, Ogg Vorbis, Opus, FLAC and Speex, WAV,
 * AIFF, DSF, DSDIFF, raw AAC, ASF (WMA), Matroska/WebM, and Monkey's Audio,
 * WavPack, Musepack, TrueAudio and OptimFROG with APEv2), which reads every
 * tag and keeps every byte it does not change.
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
 *  - The library starts no threads of its own but for id3_update_many's,
 *    which issue the syncs of a group of files side by side and end before
 *    it returns. Calls on different files may run on
 *    different threads at once; two threads of one process must not
 *    rewrite the same file at the same time. Breaking that rule is
 *    harmless, though: every write holds the writers' lock on the file it
 *    changes from its read to its last write, so writes of one file, from
 *    threads or processes, take turns and none is lost. The lock is an
 *    exclusive open file description lock over the whole file (fcntl
 *    F_OFD_SETLK, F_WRLCK), which the kernel grants only on a descriptor
 *    open for writing: a user who may only read the file cannot hold it. A
 *    program that keeps the library's writers out takes the same lock
 *    (flock is not looked at). A write waits for another writer's lock at
 *    most 5 seconds (id3_update: "lock_timeout_ms"), then fails with
 *    "cannot update: PATH is locked by another process". Reads never wait.
 *  - The six-tag writes replace a file by renaming a new one over it: a
 *    symbolic link is followed and the file it names is replaced, the link
 *    staying a link; a file with several hard links is split, the other
 *    names keeping the old bytes. id3_update writes in place where the new
 *    tag fits, under a rollback journal (in the file's extended attribute
 *    "user.mirelune.journal" where the file system takes it, else beside
 *    the file as "PATH.mirelune-journal"), keeping the inode; elsewhere it
 *    replaces the file as the six-tag writes do. Only
 *    the links of the last name are followed, each relative to its own
 *    directory, so a relative path works wherever the file and its
 *    directory may be reached, whatever lies above the working directory.
 *  - Every path-level call first rolls back a journal left by an update
 *    that never finished (or, where it cannot, reads the file as it was);
 *    only a journal the file's own writers could have made is honoured
 *    (see id3_recover).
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
 * tag), MP4/M4A/M4B, Ogg Vorbis, Ogg Opus, Ogg FLAC, Ogg Speex, WAV, AIFF,
 * DSF, DSDIFF, raw AAC (ADTS), ASF (WMA, WMV's audio) and Matroska/WebM are
 * read and updated (RF64 WAV files, ADIF AAC streams and live Matroska
 * streams read only); so are Monkey's
 * Audio, WavPack, Musepack (SV4-SV6 read only), TrueAudio and OptimFROG,
 * whose APEv2 tag at the end of the file is rewritten without the audio
 * ever moving.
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
 * file is shown as U+FFFD.
 *
 * A file with chapters (ID3 CHAP/CTOC, MP4 chpl or a QuickTime chapter
 * track, Vorbis CHAPTERxxx comments, Matroska Chapters) also has, after
 * "pictures":
 *   "chapters":[{"id":"ch0","start_ms":0,"end_ms":1500,"title":"One",
 *                "url":"","pictures":[...]}],
 *   "toc":[{"id":"toc","top_level":true,"ordered":true,"children":["ch0"]}]
 * in time order ("end_ms" null where the format stores none, "pictures"
 * and an ID3 "subtitle" only where a chapter has them, "toc" only where the
 * file has a table of contents); and a file with ID3 SYLT frames
 *   "synced_lyrics":[{"lang":"eng","description":"","content_type":1,
 *                     "timestamp_format":2,
 *                     "lines":[{"time_ms":0,"text":"la"}]}]
 * ("time_ms" counts MPEG frames where "timestamp_format" is 1). */

/* Reads every tag of the file at `path` into the document above, a new
 * text that the caller releases with id3_free_string(). NULL on failure (a
 * NULL path, a file that cannot be read, an unknown format). Reads only
 * headers and values, never picture bytes. (An update reads no picture
 * bytes either, unless it must re-encode the picture.) */
ID3_API char *id3_read_all(const char *path);

/* Reads the file at `path` as id3_read_all() does, with the read options
 * of the JSON object `options_json` (NULL or "{}": none):
 *   {"latin1_as":"cp1251","id3v1_encoding":"cp932"}
 * "latin1_as" names the code page (any iconv name of one that keeps ASCII:
 * "cp1251", "cp1252", "cp932", "ISO-8859-5" ...) in which the texts a file
 * stores as Latin-1 were really written: ID3v2 texts of encoding 0, ID3v1,
 * and the RIFF INFO, DSDIFF DIIN and APEv1 texts that are not UTF-8 (APEv2
 * texts are UTF-8 by definition: no code page applies to them);
 * "id3v1_encoding" one for the ID3v1 tag apart (without it ID3v1 follows
 * "latin1_as"). Returns
 * the document, released with id3_free_string(), or NULL with a message
 * (an unknown option or code page: "option 'latin1_as' takes the iconv
 * name of a code page ..."; the failures of id3_read_all). Clears the
 * calling thread's message on entry. */
ID3_API char *id3_read_all_with(const char *path, const char *options_json);

/* Applies the JSON object of changes `changes_json` to the file at `path`
 * and keeps everything else byte for byte:
 *   {"tags":{"title":["New"],"comment":null},
 *    "native":{"TXXX:OLD":null},
 *    "pictures":[{"keep":0},{"file":"back.jpg","type":4}],
 *    "options":{"keep_mtime":true,"id3_version":"2.4","strip_id3":false,
 *               "dry_run":false,"strip":false,"id3v1":"keep","padding":4096,
 *               "lock_timeout_ms":5000,"durability":"full"}}
 * An array (or one string) replaces every value of a key, null removes it,
 * an absent key is kept. "pictures", when given, is the new list: {"keep":i}
 * keeps picture i of id3_read_all, {"file":PATH} or {"data":BASE64} adds
 * one ("type" 3 and the MIME type from its first bytes unless given).
 * Options, all optional:
 *  - "keep_mtime": the file keeps its access and modification times;
 *  - "id3_version": "2.3" or "2.4", the version an ID3v2 tag is written in;
 *  - "strip_id3": the ID3 tags beside another tag go. FLAC: the ID3v2 tag
 *    in front; MP3 and raw AAC: the ID3v2 and ID3v1 tags (APEv2 and Lyrics3
 *    stay), with no other change allowed beside it; the APEv2-tagged
 *    formats: an ID3v2 tag in front and the ID3v1 tag; WAV, AIFF, DSF and
 *    DSDIFF refuse it (see "strip");
 *  - "strip": every tag the file carries goes (MP3 and raw AAC: ID3v2,
 *    ID3v1, APEv2, Lyrics3; FLAC: every comment and picture and an ID3v2
 *    tag in front, the vendor string kept; Ogg: every comment and picture,
 *    the vendor kept; MP4: every ilst item; WAV/AIFF: the ID3, LIST/INFO
 *    and text chunks; DSF: its ID3v2 tag; DSDIFF: its ID3 chunks and DIIN's
 *    title and artist; ASF: every attribute and the Content Description;
 *    Matroska: every Tag, the Segment's title and the picture attachments
 *    (other attachments, such as fonts, stay);
 *    the APEv2-tagged formats: the APEv2, Lyrics3v2 and ID3v1 tags and an
 *    ID3v2 tag in front), then the changes given beside it apply to the
 *    empty tag;
 *  - "id3v1": MP3, raw AAC and the APEv2-tagged formats: "keep" (the
 *    default; it follows the new values), "remove", or "add" (one is made
 *    from the new values where none is), always the file's last tag;
 *  - "padding": the bytes of room the new tag leaves for the next update
 *    (0 to 16777215; 0 leaves none, so the file shrinks to its tags); without
 *    it the tag keeps its room when it fits, else gets 4 KiB plus a
 *    thousandth of the file, at most 64 KiB;
 *  - "dry_run": everything the update does (reading, planning, the
 *    read-back check and every refusal) but the write: no byte, journal or
 *    temporary file is written. The file is opened and locked as for the
 *    update, so a file the caller may not write is refused too; the lock
 *    goes when the call returns;
 *  - "lock_timeout_ms" (0 to 86400000, default 5000): the longest the update
 *    waits for another writer's lock; 0 does not wait;
 *  - "durability": what the write survives. "full" (the default): a killed
 *    process, a crash of the machine and a power loss; the journal or the
 *    new file is synced before the file changes and the file after, two
 *    syncs for an update written in place (three where the journal must
 *    lie beside the file). "process": a killed process, and readers
 *    meanwhile see the old file or the new one, but a power loss or a
 *    crash of the machine may lose the update or leave the file torn (what
 *    TagLib's and mutagen's saves promise): the same steps without a
 *    sync, for a scratch copy retagged in a hurry;
 *  - "latin1_as", "id3v1_encoding": code pages as id3_read_all_with()
 *    takes them, in which the update reads the file (and writes ID3v1);
 *    with "reencode": true, the ID3v2 texts read in that code page are
 *    written again as Unicode, and an APEv1 tag as APEv2 (UTF-8); without
 *    it no unchanged frame is touched. An APEv1 tag that changes is
 *    always written as APEv2, its texts as the UTF-8 they read as.
 * "chapters", when given, is the new chapter list ([] removes them), each
 * {"id","start_ms","end_ms","title","url","subtitle","pictures"} as the
 * document shows it; a member left out keeps what the file's chapter of
 * that id holds (a new id gets an id "chN" and, without "end_ms", ends
 * where the next chapter starts, the last with the audio). "toc" replaces
 * the table of contents; without it the old one stays while it lists the
 * chapters there are, else one top-level ordered entry lists them all.
 * "synced_lyrics" replaces the SYLT frames (ID3 only). A format without a
 * place for them refuses those members ("cannot update: ... holds no
 * chapters").
 * A value a format cannot hold exactly (a year and month in an ID3v2.3 tag)
 * is stored in the closest form the format allows; id3_update_report()
 * names what was dropped. Changes that leave the file as it is write
 * nothing.
 *
 * The file never changes hands: written in place it keeps its inode, and
 * a rewrite (a tag grown past its room) that the caller cannot give the
 * file's owner and group is refused before anything is written, "cannot
 * update: PATH must be rewritten, which would change its owner; only its
 * owner or root may rewrite it" (a co-writer of a shared file; "... its
 * group ..." for an owner outside the file's group). A write that fails
 * names its reason: "cannot write: PATH (No space left on device)".
 *
 * Returns 0, or -1 with a message and the file untouched (invalid changes,
 * an unknown key, a damaged tag or file, an MP4 or Ogg layout it cannot
 * change safely, an unknown format, the cases above, or "cannot update:
 * PATH is locked by another process"). */
ID3_API int id3_update(const char *path, const char *changes_json);

/* Does what id3_update(path, changes_json) does (with "dry_run" in the
 * options, everything but the write) and returns what it did as one
 * compact JSON object, a new text that the caller releases with
 * id3_free_string():
 *   {"tags":{"title":{"old":["A"],"new":["B"]},"date":{"old":null,"new":["2001"]}},
 *    "native":{"TXXX:MOOD":{"old":["calm"],"new":null}},
 *    "pictures":{"old":[...],"new":[...]},
 *    "options":{"id3_version":"2.3"},
 *    "changed":true,"written":true,"how":"in_place","dry_run":false,
 *    "notes":["date: ID3v2.3 holds a year, or a day and month with it (TYER, TDAT): stored 2001, the month 09 dropped (ID3v2.4 keeps 2001-09)"]}
 *  - "tags", "native": every key whose values differ between the file
 *    before and after (as id3_read_all shows them; null: absent), first
 *    the keys the changes name, in their order, then any other;
 *  - "pictures": the lists before and after, only when they differ;
 *  - "options": the options given, without "dry_run", when any;
 *  - "changed": the file's bytes differ afterwards (or would);
 *    "written": this call wrote them (never in a dry run); "how": "none",
 *    "in_place" (only the differing bytes, under the journal) or "rewrite"
 *    (a new file renamed over the old); a dry run tells the road the layout
 *    allows, and an update that then cannot make its journal rewrites;
 *  - "notes": texts naming what the file does not hold as asked (the
 *    closest form it stores instead), and options that change nothing for
 *    its format.
 * The object is the result of one file: id3_update_many() gives a list of
 * them, one per path, in order. Returns NULL on failure, with the message
 * id3_update() would leave; the file is then untouched. Clears the calling
 * thread's message on entry. */
ID3_API char *id3_update_report(const char *path, const char *changes_json);

/* Updates many files as one batch and returns the result of each, a new
 * text that the caller releases with id3_free_string(): a compact JSON
 * array with one object per path, in the order of `paths_json`, each the
 * object id3_update_report() returns with "path" (the path as given) as its
 * first member and, when that file's update failed, "error" (its message)
 * as its last; a failed file shows "changed":false, "written":false,
 * "how":"none" and no tags. Every file is updated exactly as
 * id3_update_report(path, changes) would update it on its own, and a
 * failure of one leaves the others to go on.
 *  - `paths_json`: a JSON array of paths (UTF-8 texts, not empty, no NUL).
 *    A file named twice (or by two names) is updated twice, in order, the
 *    second update reading what the first wrote.
 *  - `changes_json`: one changes object (as id3_update takes it) for every
 *    path, or a JSON array of changes objects, one per path, in the same
 *    order.
 *  - `options_json`: NULL, or a JSON object of options (those of
 *    id3_update) for every file; a member that a file's own "options" also
 *    gives is that file's. A file's result shows its options so merged.
 * Every changes object is checked before any file is touched.
 *
 * The files are written in groups of up to 64, and what makes a write
 * durable is shared within a group: every file's journal (or new file) is
 * made first, then all of them are synced together, then every file
 * changes, then all are synced together again, then the journals go. The
 * guarantees stay those of each file's own update: after a crash at any
 * moment each file is its old self or its new one, never a mixture, and
 * the next call that opens it rolls back what its journal says. A group
 * holds the writers' locks of its files until it is written; it never
 * waits for another writer's lock while it holds any (it writes first).
 * The syncs of a group are issued from up to 8 threads of the call's own.
 *
 * Returns NULL only for invalid arguments (a NULL `paths_json` or
 * `changes_json`, texts that are not JSON of those shapes, an array of
 * changes of another length than the paths, a changes object id3_update
 * would refuse: "changes[I]: MESSAGE" for one of an array), or when memory
 * runs out, with a message; nothing is then written. Otherwise the array,
 * with no message left. Clears the calling thread's message on entry. */
ID3_API char *id3_update_many(const char *paths_json, const char *changes_json,
                              const char *options_json);

/* Writes the bytes of picture `index` (the order of "pictures" in
 * id3_read_all) of the file at `path` to `out_path`, creating or emptying
 * it. Returns 0, or -1 with a message ("no such picture" when the file has
 * fewer pictures; the output is then not touched). */
ID3_API int id3_extract_picture(const char *path, int index, const char *out_path);

/* Finishes what an interrupted update of the file at `path` left behind.
 * An update that fits the old tag's room is written inside the file, under
 * a journal that holds the old bytes: in the file's extended attribute
 * "user.mirelune.journal" where the file system takes one of its size
 * (only a user who may write the file can set it, so it needs none of the
 * checks below), else beside the file ("PATH.mirelune-journal"); a journal
 * found later is rolled back, so the file is exactly as it was before that
 * update. Every other call of this family does the same when
 * it opens a file; id3_recover does only that, waiting for an update of
 * the file that still runs (at most 5 seconds), and also removes the
 * temporary names ("PATH.mirelune-tmp.PID") that rewrites killed before
 * their rename left: regular files, of processes that no longer exist,
 * owned by a user who may write the file.
 *
 * A side journal tells its reader what to write into the file, so only one
 * the file's writers could have made is honoured: a regular file (opened
 * without following a link and without waiting, so never a FIFO) with one
 * link, that nobody but its owner may write, owned by a user who may write
 * the file (its owner, root, or a co-writer through the file's group or
 * ACL), and that nobody who may not read the file may read. It is read
 * once, no further than its size when opened. Any other is ignored: never
 * applied, never laid over a read, and left where it is. A journal a
 * co-writer makes is his, in the file's group, and readable by the file's
 * owner (an ACL entry), so that the owner's next read honours it.
 *
 * Returns 0 when there was nothing to do, or the journal was rolled back,
 * or removed as incomplete or belonging to another file. Returns -1 with a
 * message when the file cannot be opened; "cannot update: PATH is locked
 * by another process"; "cannot recover: PATH.mirelune-journal REASON; it is
 * left as it is" for a journal that is ignored (REASON: "is a symbolic
 * link", "belongs to a user who may not write the file", ...); or when the
 * journal holds but the file cannot be written (read-only: the journal is
 * kept and readers still see the old tag). Clears the calling thread's
 * message on entry. */
ID3_API int id3_recover(const char *path);

/* ---- Other sources ----------------------------------------------------
 * The reads above also take a file's bytes from memory, from an open
 * descriptor, or from callbacks the caller serves (an HTTP server
 * answering range requests, an archive member, an object store), and an
 * update also works on a file in memory. Each gives, for the same bytes,
 * exactly the text the path call gives, and asks for the same few ranges a
 * path read reads: the first 4 KiB, the tag's own extent as its headers
 * give it, and a few hundred bytes more where the format keeps something
 * elsewhere (the last 128 bytes to 64 KiB of an MP3 or an Ogg stream, an
 * MP4's "moov" wherever it lies); picture bytes never.
 *
 * These sources have no path, so none of them is journalled, locked or
 * replaced: no journal of an interrupted update is looked for or rolled
 * back (a read through a descriptor of a file whose in-place update was cut
 * off sees the bytes the update left; id3_recover(path) first sets it
 * right, and every path call does so on its own), and an update in memory
 * waits for no lock ("lock_timeout_ms" and "keep_mtime" change nothing;
 * "dry_run" gives the bytes the update would give, as every call here
 * writes nothing anyway). Messages name the source as "memory",
 * "descriptor N" or "source". Each clears the calling thread's message on
 * entry. */

/* A file the caller serves. `size` returns the file's length in bytes, or
 * a negative number when it cannot tell (the read then fails, "cannot
 * open: source (its size is unknown)"); it is called once, first.
 * `read_at` copies bytes of the file from offset `off` into `buf`, at most
 * `n` of them, and returns how many it copied, or a negative number when it
 * fails. Fewer than `n` is fine: the rest is asked for again, from where it
 * stopped. A read that fails, that gives 0 bytes before the end `size` told
 * (the source is shorter than it said), or more than `n`, fails the call:
 * "read failed: source (reading N bytes at byte OFF failed)", "read
 * failed: source ended at byte OFF, before the SIZE bytes its size told".
 * The library calls both only from the thread that called it and only
 * while the call runs, never for bytes outside [0, size), and rarely for
 * the same bytes twice; `ctx` is passed to them as it is. */
typedef struct id3_source {
  void *ctx;
  int64_t (*size)(void *ctx);
  int64_t (*read_at)(void *ctx, uint64_t off, void *buf, size_t n);
} id3_source;

/* id3_read_all() of the `len` bytes at `data`, taken as a whole file (NULL
 * is accepted with a `len` of 0, an empty file). The block is only read,
 * and never copied whole: the ranges a read looks at are. */
ID3_API char *id3_read_all_mem(const void *data, size_t len);

/* id3_read() (the six-tag view) of the `len` bytes at `data`, likewise. */
ID3_API char *id3_read_mem(const void *data, size_t len);

/* id3_read_all() of the file open as `fd`, which stays open and the
 * caller's. A regular file or a block device is read with pread, from its
 * start, wherever its offset stands (which is left where it was). A
 * descriptor that cannot seek (a pipe, a socket, a terminal) is read once,
 * forward, to its end, which tells its size and what lies there (an ID3v1
 * tag, an Ogg stream's duration); the call therefore returns only when the
 * stream ends, and leaves it consumed. Of such a stream the first 64 MiB
 * and the last 16 MiB are kept, which hold the tags of nearly every file; a
 * file whose reader needs bytes between them (an MP4 whose "moov" lies
 * more than 16 MiB before its end, a tag larger than 64 MiB) fails,
 * "read failed: descriptor N is read once, as a pipe is: bytes A to B went
 * by unkept (only its first 64 MiB and its last 16 MiB are kept)": the
 * document never holds a guess for what went by. NULL with a message also
 * for a descriptor not open for reading ("cannot open: descriptor N (not
 * open for reading)"), a directory, or a read that fails. */
ID3_API char *id3_read_all_fd(int fd);

/* id3_read_all() of the file `src` serves (not NULL, nor its callbacks).
 * A short or failing read fails the call with the messages given with
 * id3_source. */
ID3_API char *id3_read_all_source(const id3_source *src);

/* id3_update() of the `len` bytes at `data`, taken as a whole file: on
 * success `*out` is a new malloc block (free it with free()) holding the
 * whole new file and `*out_len` its length; with changes that leave the
 * file as it is, a copy of the input. The bytes are those id3_update()
 * writes into a file holding the input, save that a rewrite on a file
 * system that shares blocks (btrfs, XFS) may get more padding there, so
 * that its audio is shared. Returns 0, or -1 with the message id3_update()
 * would give, `*out` then NULL and `*out_len` 0 (`out` and `out_len` must
 * not be NULL). */
ID3_API int id3_update_mem(const void *data, size_t len, const char *changes_json,
                           void **out, size_t *out_len);

/* An update as three parts, so that a caller can write a file it holds
 * elsewhere (an object store's multipart copy, a file on another machine)
 * without moving the bytes it keeps: the new file is `head`, then the old
 * file's bytes [keep_from, keep_to), then `trailer`. */
typedef struct id3_plan {
  uint8_t *head;         /* malloc block, or NULL when head_len is 0 */
  uint64_t head_len;
  uint64_t keep_from;    /* the old bytes kept: [keep_from, keep_to) */
  uint64_t keep_to;
  uint8_t *trailer;      /* malloc block, or NULL when trailer_len is 0 */
  uint64_t trailer_len;
  int32_t changed;       /* 0: the file stays as it is (head and trailer
                            empty, the whole file kept): nothing to write */
  int32_t in_place;      /* 1: head_len == keep_from and the trailer goes
                            where the kept bytes end, at the old end: writing
                            the head at 0 and the trailer at keep_to into
                            the old file gives the new one */
} id3_plan;

/* Plans id3_update() of the file `src` serves by `changes_json` and fills
 * `*plan`, checked as id3_update() checks an update before it writes (the
 * planned file read back must show what was asked and everything else as
 * it was). Reads what an update reads: every tag whole, pictures
 * included, an MP4's atoms but its media data, and the whole file for an
 * Ogg stream whose later pages must all be renumbered (then `head` holds
 * the whole new file). Free `plan->head` and `plan->trailer` with
 * free(). Returns 0, or -1 with the message id3_update() would give and
 * `*plan` zeroed. */
ID3_API int id3_update_plan(const id3_source *src, const char *changes_json, id3_plan *plan);

/* Where the common keys live: a new JSON text, released with
 * id3_free_string(), naming for each key of the vocabulary the native
 * field a new value of it goes into in each tag format (the place the
 * writers themselves use):
 *   {"tags":["id3v2.4","id3v2.3","vorbis","mp4","asf","matroska","apev2"],
 *    "formats":{"mp3":["id3v2.4","id3v2.3"],"flac":["vorbis"],...,
 *               "wav":["id3v2.4","id3v2.3"],"asf":["asf"],
 *               "matroska":["matroska"]},
 *    "keys":[{"key":"albumartist","homes":{"id3v2.4":"TPE2",
 *             "id3v2.3":"TPE2","vorbis":"ALBUMARTIST","mp4":"aART",
 *             "asf":"WM/AlbumArtist","matroska":"50:ARTIST"}},...]}
 * Native names are spelt as id3_read_all's "native" spells them
 * ("TXXX:MOOD", "COMM:DESC", "----:com.apple.iTunes:MOOD", the MP4 item
 * "\xA9nam" as the UTF-8 of U+00A9 and "nam"); keys sharing a field name
 * it ("TRCK" for tracknumber and totaltracks); the ID3v2.3 date is "TYER,
 * TDAT, TIME"; a Matroska home is the SimpleTag's target level and name
 * ("30:TITLE", "50:ORIGINAL/DATE_RELEASED"); an APEv2 home the item a new
 * value makes in the APEv2-tagged formats ("Album Artist", "Track" for
 * tracknumber and totaltracks, "Performer"). A home of null: that tag
 * format has no place for the key. The families are listed with a stand-in
 * qualifier ("comment:DESC", "lyrics:DESC", "performer:ROLE").
 * `format` narrows the list: NULL or "" gives everything; a format as
 * id3_read_all names it ("mp3", "flac", "ogg-opus", "wav" ...) or "ogg"
 * its tag formats; a tag format ("id3v2.4", "vorbis" ...) or "id3v2" that
 * one and the formats that carry it. NULL with "unknown format 'NAME'
 * (known: ...)" for any other name. Clears the calling thread's message
 * on entry. */
ID3_API char *id3_keys(const char *format);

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
