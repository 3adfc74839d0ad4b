// Matroska chapters for the lossless family: the Chapters element read
// into the document's chapter list and built anew for an update. Never
// installed.
//
//   Chapters
//     EditionEntry      EditionUID?, EditionFlagHidden?, EditionFlagDefault?,
//                       EditionFlagOrdered?, ChapterAtom...
//       ChapterAtom     ChapterUID, ChapterStringUID?, ChapterTimeStart (ns),
//                       ChapterTimeEnd? (ns), ChapterFlagHidden?,
//                       ChapterFlagEnabled?, ChapterDisplay...
//                       (ChapString, ChapLanguage, ChapCountry?), ChapterAtom...
//
// The document shows the chapters of one edition (the default one, else
// the first), nested atoms among them in time order, each by its UID in
// decimal. An update writes that edition anew (its UID and flags kept),
// every other edition byte for byte.
#ifndef MIRELUNE_ID3_MATROSKA_CHAPTERS_H
#define MIRELUNE_ID3_MATROSKA_CHAPTERS_H

#include <cstdint>
#include <string>

#include "model/document.h"
#include "ebml.h"
#include "matroska_layout.h"

namespace mirelune::lossless::mkv {

// The chapters of the file's Chapters element into `doc`, and the number
// of editions into its "tag" object; `damage` names what ended a walk.
void read_chapters(const uint8_t* d, const layout& l, document* doc, std::string* damage);

// The new Chapters element for `ch.chapters` into `out` (empty: the
// element goes), `changed` false when the element stays as it is; what
// the file will show of the chapters into `plan`. 0, or -1 with a message.
int chapters_for(const uint8_t* d, const layout& l, const change_set& ch, ebml::bytes* out, bool* changed,
                 head_plan* plan);

}  // namespace mirelune::lossless::mkv

#endif  // MIRELUNE_ID3_MATROSKA_CHAPTERS_H
