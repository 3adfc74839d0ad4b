// "Did you mean ...?" for mirelune-tag: the words of a vocabulary nearest
// to one that is not in it.
#ifndef MIRELUNE_CLI_SUGGEST_H
#define MIRELUNE_CLI_SUGGEST_H

#include <string>
#include <vector>

namespace mirelune_cli {

// The words of `vocabulary` nearest to `word`, at most three, best first:
// those at the smallest edit distance (insertions, deletions,
// substitutions and swaps of two neighbours, letter case and the
// separators "_", "-" and " " not counted), when that distance is small
// for the word's length (1 up to 4 letters, 2 up to 8, 3 beyond). None
// when nothing is that near.
std::vector<std::string> nearest(const std::string& word, const std::vector<std::string>& vocabulary);

// " (did you mean X?)", " (did you mean X or Y?)", or "" when nothing is near.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& vocabulary);

}  // namespace mirelune_cli

#endif
