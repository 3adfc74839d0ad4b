// The read-back check of an update, before a byte is written, and the
// questions about the file it shares with the entry points. Never
// installed.
#ifndef MIRELUNE_LOSSLESS_READ_BACK_H
#define MIRELUNE_LOSSLESS_READ_BACK_H

#include <string>
#include <vector>

#include "formats/registry/registry.h"
#include "io/file_io.h"
#include "model/document.h"

// The checks of an update against the file, in the order the entry points
// make them.
namespace mirelune::lossless::checks {

// Whether the format's tag is an ID3v2 one (MP3, raw AAC, WAV/AIFF, DSF,
// DSDIFF, TrueAudio's front tag); whether an ID3v1 tag can end it; whether
// the file's keys are those of an ID3v2 tag in front.
bool id3_tagged(const format_ops& ops);
bool id3v1_tagged(const format_ops& ops);
bool id3_in_front(const file_source& src, const format_ops& ops);

// A native change naming an APEv2 item in any letter case takes the
// spelling the file has.
void settle_native_names(const file_source& src, const format_ops& ops, const document& old,
                         change_set* ch);
// Refusals that need the file's document. 0, or -1 with a message.
int check_against(const document& old, const change_set& ch);
// Whether the changes leave the file's document as it is.
bool no_op(const file_source& src, const format_ops& ops, const document& old,
           const change_set& ch);
// The changes with a strip spelt out as the removal of every field it takes.
change_set spelt_out(const file_source& src, const format_ops& ops, const document& old,
                     change_set ch);
bool same_field(const field& a, const field& b);
bool same_picture(const picture_info& a, int type, const std::string& mime, uint64_t bytes);

// Reads the file `plan` makes of `src` back with the format's own reader
// into `*now_out` and checks it shows exactly what `ch` asks of `old`, and
// everything else as it was; a list value that comes back joined gets a
// note. 0, or -1 with "update did not read back as intended: ...".
int verify(const file_source& src, const format_ops& ops, const document& old,
           const change_set& ch, const head_plan& plan, document* now_out,
           std::vector<std::string>* notes);

}  // namespace mirelune::lossless::checks

#endif  // MIRELUNE_LOSSLESS_READ_BACK_H
