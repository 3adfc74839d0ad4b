// "Did you mean ...?" (suggest.h): the optimal string alignment distance,
// Levenshtein's with the swap of two neighbours as one edit, over words
// folded to lower case without separators, so "album_artist" is
// "albumartist" and "Titel" is one edit from "title".
#include "suggest.h"

#include <algorithm>
#include <cstddef>

namespace mirelune_cli {
namespace {

std::string folded(const std::string& w) {
  std::string out;
  for (char c : w) {
    if (c == '_' || c == '-' || c == ' ') continue;
    out += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  }
  return out;
}

size_t distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; i++) d[i][0] = i;
  for (size_t j = 0; j <= m; j++) d[0][j] = j;
  for (size_t i = 1; i <= n; i++)
    for (size_t j = 1; j <= m; j++) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

}  // namespace

std::vector<std::string> nearest(const std::string& word, const std::vector<std::string>& vocabulary) {
  const std::string w = folded(word);
  const size_t limit = w.size() <= 4 ? 1 : w.size() <= 8 ? 2 : 3;
  size_t best = limit + 1;
  std::vector<std::string> out;
  for (const std::string& v : vocabulary) {
    const size_t d = distance(w, folded(v));
    if (d < best) {
      best = d;
      out.clear();
    }
    if (d == best && out.size() < 3 && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return best <= limit ? out : std::vector<std::string>();
}

std::string did_you_mean(const std::string& word, const std::vector<std::string>& vocabulary) {
  const std::vector<std::string> near = nearest(word, vocabulary);
  if (near.empty()) return "";
  std::string s = " (did you mean ";
  for (size_t i = 0; i < near.size(); i++)
    s += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i];
  return s + "?)";
}

}  // namespace mirelune_cli
