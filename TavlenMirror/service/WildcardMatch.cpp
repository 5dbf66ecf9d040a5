#include "service/WildcardMatch.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VurUrar {

namespace {

// The matcher works on positions into the name and the pattern.
//
// A pattern without '(' has no groups: every piece but a star stands for exactly one byte, and
// such a pattern matches by one pass that, on a mismatch, only lets the last star take one more
// byte (an earlier star taking more could never help: the later star can take the same bytes).
// That pass takes time in proportion to name length times pattern length at worst and allocates
// nothing.
//
// With groups, a step's answer depends only on its arguments, so the steps at branch points (a '*'
// or a '(' before an unescaped position) are worked out once per name position and kept: without
// that, a pattern of k stars tries every way of spreading the name over them, which grows like the
// name length to the power k.  With it every (name position, branch point) pair is settled once and
// a match takes time in proportion to name length times pattern length.  A pattern with fewer
// than two branch points cannot multiply its tries and keeps nothing.
class Matcher {
 public:
  Matcher(const std::string& name, const std::string& pattern) : s_(name), p_(pattern) {
    if (p_.find('(') == std::string::npos) return;
    size_t branches = 0;
    for (char c : p_)
      if (c == '*' || c == '(') ++branches;
    if (branches < 2 || s_.size() >= UINT32_MAX || p_.size() >= UINT32_MAX) return;
    slot_.assign(p_.size(), -1);
    int32_t next = 0;
    for (size_t p = 0; p < p_.size(); ++p)
      if (p_[p] == '*' || p_[p] == '(') slot_[p] = next++;
    branches_ = branches;
    const size_t entries = (s_.size() + 1) * branches;
    if (entries <= kMaxTableEntries) table_.resize(entries);
  }

  bool Match() {
    if (p_.find('(') == std::string::npos) return MatchWithoutGroups();
    return MatchRange(0, 0, p_.size(), false, false).first;
  }
  size_t Steps() const { return steps_; }

 private:
  typedef std::pair<bool, size_t> Result;  // (matched, name position where the pattern ran out)

  // The kept answer of one step at a branch point; the end of its pattern part and its partial
  // flag are kept too, since a position could be reached in more than one part.
  struct Kept {
    uint32_t pend = 0;
    uint32_t reached = 0;
    bool known = false;
    bool partial = false;
    bool matched = false;
  };
  // Beyond this many (name position, branch point) pairs the answers go into a map.
  static const size_t kMaxTableEntries = 1 << 16;

  Kept* KeptAt(size_t s, size_t p) {
    if (slot_.empty() || slot_[p] < 0) return nullptr;
    const size_t key = s * branches_ + static_cast<size_t>(slot_[p]);
    return table_.empty() ? &map_[key] : &table_[key];
  }

  bool AtEnd(size_t s) const { return s >= s_.size(); }

  // The pattern's end for a pass from p: a backslash that is the last byte is ignored.
  bool PatternDone(size_t p) const {
    return p >= p_.size() || (p + 1 == p_.size() && p_[p] == '\\');
  }

  // Whether the one-byte piece at p (not a star, not at the pattern's end) takes name byte s;
  // *next is the position after the piece.
  bool PieceAccepts(size_t s, size_t p, size_t* next) const {
    const size_t end = p_.size();
    switch (p_[p]) {
      case '?': *next = p + 1; return !AtEnd(s);
      case '\\': *next = p + 2; return !AtEnd(s) && s_[s] == p_[p + 1];
      case '[': {
        const size_t e = SetEnd(p, end);
        if (e == std::string::npos) break;
        *next = e;
        return SetAccepts(s, p, e);
      }
      default: break;
    }
    *next = p + 1;
    return !AtEnd(s) && s_[s] == p_[p];
  }

  // The whole name against a pattern without groups, in one pass with the last star remembered.
  bool MatchWithoutGroups() {
    const size_t none = std::string::npos;
    size_t s = 0, p = 0;
    size_t starP = none, starS = 0;  // the pattern after the last star, and where it started
    for (;;) {
      ++steps_;
      if (!PatternDone(p) && p_[p] == '*') {
        starP = ++p;
        starS = s;
        continue;
      }
      size_t next = 0;
      if (PatternDone(p)) {
        if (AtEnd(s)) return true;
      } else if (PieceAccepts(s, p, &next)) {
        ++s;
        p = next;
        continue;
      }
      // A mismatch: the last star takes one more byte, if there is one to take.
      if (starP == none || AtEnd(starS)) return false;
      s = ++starS;
      p = starP;
    }
  }

  // A complete set at p (limit end): the position after its closing ']', or npos.
  size_t SetEnd(size_t p, size_t end) const {
    if (p + 1 >= end) return std::string::npos;
    size_t first = p + 1;
    if (p_[first] == '!') ++first;
    if (first >= end) return std::string::npos;
    for (size_t q = first + 1; q < end; ++q)
      if (p_[q] == ']') return q + 1;
    return std::string::npos;
  }

  bool SetAccepts(size_t s, size_t p, size_t setEnd) const {
    if (AtEnd(s)) return false;
    size_t first = p + 1;
    const bool negated = p_[first] == '!';
    if (negated) ++first;
    bool member = false;
    for (size_t q = first; q + 1 < setEnd; ++q)
      if (p_[q] == s_[s]) member = true;
    return member != negated;
  }

  // Scans one group level from `from`: stops at a '|' at depth 1 (when stopAtBar) or at the
  // closing ')' at depth 1; returns its position, or npos when the group is unbalanced.
  size_t ScanGroup(size_t from, size_t end, bool stopAtBar) const {
    int depth = 1;
    for (size_t q = from; q < end;) {
      const char c = p_[q];
      if (c == '\\') {
        if (q + 1 >= end) return std::string::npos;
        q += 2;
        continue;
      }
      if (c == '[') {
        const size_t e = SetEnd(q, end);
        if (e != std::string::npos) {
          q = e;
          continue;
        }
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 1) return q;
        --depth;
      } else if (c == '|' && depth == 1 && stopAtBar) {
        return q;
      }
      ++q;
    }
    return std::string::npos;
  }

  // The position after the group's closing ')', or npos when the '(' at p opens no group.
  size_t GroupEnd(size_t p, size_t end) const {
    const size_t close = ScanGroup(p + 1, end, false);
    return close == std::string::npos ? close : close + 1;
  }

  Result MatchAlternatives(size_t s, size_t p, size_t pend, bool partial, size_t groupEnd) {
    const size_t close = groupEnd - 1;
    size_t a = p + 1;
    for (;;) {
      size_t e = ScanGroup(a, close + 1, true);
      if (e == std::string::npos || e > close) e = close;
      const Result r = MatchRange(s, a, e, true, false);
      if (r.first) {
        const Result r2 = MatchRange(r.second, groupEnd, pend, partial, false);
        if (r2.first) return r2;
      }
      if (e >= close) return Result(false, s);
      a = e + 1;
    }
  }

  Result MatchRange(size_t s, size_t p, size_t pend, bool partial, bool escaped) {
    ++steps_;
    if (p == pend) return Result(partial || AtEnd(s), s);
    if (escaped) return Ordinary(s, p, pend, partial);
    Kept* kept = KeptAt(s, p);  // stays valid: the map's entries never move
    if (kept && kept->known && kept->pend == pend && kept->partial == partial)
      return Result(kept->matched, kept->reached);
    const Result r = Step(s, p, pend, partial);
    if (kept) {
      kept->pend = static_cast<uint32_t>(pend);
      kept->reached = static_cast<uint32_t>(r.second);
      kept->known = true;
      kept->partial = partial;
      kept->matched = r.first;
    }
    return r;
  }

  // One unescaped step at p, p before pend.
  Result Step(size_t s, size_t p, size_t pend, bool partial) {
    const char c = p_[p];
    switch (c) {
      case '*': {
        const Result none = MatchRange(s, p + 1, pend, partial, false);
        if (none.first) return none;
        if (AtEnd(s)) return Result(false, s);
        return MatchRange(s + 1, p, pend, partial, false);
      }
      case '?':
        if (AtEnd(s)) return Result(false, s);
        return MatchRange(s + 1, p + 1, pend, partial, false);
      case '\\': return MatchRange(s, p + 1, pend, partial, true);
      case '[': {
        const size_t e = SetEnd(p, pend);
        if (e == std::string::npos) break;
        if (!SetAccepts(s, p, e)) return Result(false, s);
        return MatchRange(s + 1, e, pend, partial, false);
      }
      case '(': {
        const size_t g = GroupEnd(p, pend);
        if (g == std::string::npos) break;
        return MatchAlternatives(s, p, pend, partial, g);
      }
      default: break;
    }
    return Ordinary(s, p, pend, partial);
  }

  Result Ordinary(size_t s, size_t p, size_t pend, bool partial) {
    if (AtEnd(s) || s_[s] != p_[p]) return Result(false, s);
    return MatchRange(s + 1, p + 1, pend, partial, false);
  }

  const std::string& s_;
  const std::string& p_;
  size_t steps_ = 0;
  std::vector<int32_t> slot_;  // branch point number by pattern position, -1 elsewhere
  size_t branches_ = 0;
  std::vector<Kept> table_;  // by name position * branches_ + branch point
  std::unordered_map<size_t, Kept> map_;
};

}  // namespace

bool matchWildcard(const std::string& name, const std::string& pattern) {
  return Matcher(name, pattern).Match();
}

size_t wildcardMatchSteps(const std::string& name, const std::string& pattern) {
  Matcher matcher(name, pattern);
  matcher.Match();
  return matcher.Steps();
}

}  // namespace VurUrar
