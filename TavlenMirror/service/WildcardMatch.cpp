#include "service/WildcardMatch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// With groups, the top level is walked with a set of name positions (MatchTopLevel).  Inside a
// group, a step's answer depends only on its arguments, so the steps at branch points (a '*' or
// a '(' before an unescaped position) are worked out once per name position and kept: without
// that, an alternative of k stars tries every way of spreading the name over them, which grows
// like the name length to the power k, and the top level asks each alternative from many
// positions.  With it every (name position, branch point) pair is settled once.
class Matcher {
 public:
  Matcher(const std::string& name, const std::string& pattern) : s_(name), p_(pattern) {
    if (p_.find('(') == std::string::npos) return;
    if (s_.size() >= UINT32_MAX || p_.size() >= UINT32_MAX) return;
    // Only the branch points inside the top level's groups are ever reached through MatchRange
    // (MatchTopLevel walks the top level itself), each from many name positions.
    slot_.assign(p_.size(), -1);
    int32_t next = 0;
    for (size_t p = 0; p < p_.size();) {
      const size_t g = p_[p] == '(' ? GroupEnd(p, p_.size()) : std::string::npos;
      if (g == std::string::npos) {
        p = TopLevelPieceEnd(p);
        continue;
      }
      for (size_t q = p + 1; q + 1 < g; ++q)
        if (p_[q] == '*' || p_[q] == '(') slot_[q] = next++;
      p = g;
    }
    branches_ = static_cast<size_t>(next);
    if (branches_ == 0) {
      slot_.clear();
      return;
    }
    const size_t entries = (s_.size() + 1) * branches_;
    if (entries <= kMaxTableEntries) table_.resize(entries);
  }

  bool Match() {
    if (p_.find('(') == std::string::npos) return MatchWithoutGroups();
    return MatchTopLevel();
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

  // Whether kept holds the answer of a step in the part ending at pend with this partial flag.
  static bool Knows(const Kept* kept, size_t pend, bool partial) {
    return kept && kept->known && kept->pend == pend && kept->partial == partial;
  }
  static void Keep(Kept* kept, size_t pend, bool partial, const Result& r) {
    kept->pend = static_cast<uint32_t>(pend);
    kept->reached = static_cast<uint32_t>(r.second);
    kept->known = true;
    kept->partial = partial;
    kept->matched = r.first;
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

  // The position after the top-level piece at p that is not a group: a set, an escape (a
  // trailing backslash stands alone) or one byte.
  size_t TopLevelPieceEnd(size_t p) const {
    if (p_[p] == '\\') return std::min(p + 2, p_.size());
    if (p_[p] == '[') {
      const size_t e = SetEnd(p, p_.size());
      if (e != std::string::npos) return e;
    }
    return p + 1;
  }

  // The whole name against a pattern with groups.  Its top level is walked piece by piece with
  // the set of name positions that the pattern so far can end at: a star adds every position
  // from the lowest one on, a one-byte piece moves each position that it accepts by one, and a
  // group moves each position to where each of its alternatives ends (an alternative, matched
  // as the shortest prefix it allows, has one end per start: MatchRange, with its answers kept
  // per name position).  The name matches when its end is in the set at the pattern's end.
  //
  // Before a star only the lowest position of the set matters, since the star takes everything
  // above it.  So the pieces between two stars are walked from one start at a time, lowest
  // first, until no start is left below the lowest end found; and a group right before a star
  // stops at the first start that cannot give a lower end.  Every start and piece is walked at
  // most once, so the whole stays within name length times pattern length.
  bool MatchTopLevel() {
    const size_t n = s_.size(), end = p_.size();
    at_.assign(n + 2, 0);
    next_.assign(n + 2, 0);
    SetOnly(0);
    for (size_t p = 0; p < end;) {
      if (lo_ > hi_) return false;
      if (p_[p] != '*') {
        p = WalkPiece(p);
        continue;
      }
      const size_t q = NextTopLevelStar(p + 1);
      if (q == p + 1 || q >= end) {
        steps_ += n + 1 - lo_;
        std::fill(at_.begin() + static_cast<std::ptrdiff_t>(lo_),
                  at_.begin() + static_cast<std::ptrdiff_t>(n + 1), 1);
        hi_ = n;
        ++p;
        continue;
      }
      size_t lowest = std::string::npos;
      for (size_t s = lo_; s <= n && s < lowest; ++s) {
        SetOnly(s);
        for (size_t r = p + 1; r < q && lo_ <= hi_;) r = WalkPiece(r);
        if (lo_ <= hi_) lowest = std::min(lowest, lo_);
      }
      if (lowest == std::string::npos) return false;
      SetOnly(lowest);
      p = q;
    }
    return lo_ <= hi_ && hi_ == n;
  }

  // The next top-level star from p on, or the pattern's end.
  size_t NextTopLevelStar(size_t p) const {
    const size_t end = p_.size();
    while (p < end && p_[p] != '*') {
      const size_t g = p_[p] == '(' ? GroupEnd(p, end) : std::string::npos;
      p = g != std::string::npos ? g : TopLevelPieceEnd(p);
    }
    return p;
  }

  // The set holds s alone.
  void SetOnly(size_t s) {
    if (lo_ <= hi_)
      std::fill(at_.begin() + static_cast<std::ptrdiff_t>(lo_),
                at_.begin() + static_cast<std::ptrdiff_t>(hi_ + 1), 0);
    at_[s] = 1;
    lo_ = hi_ = s;
  }

  // Moves the set over the top-level piece at p (not a star); the position after the piece.
  size_t WalkPiece(size_t p) {
    const size_t n = s_.size(), end = p_.size();
    const char c = p_[p];
    if (c == '\\' && p + 1 == end) return end;  // a trailing backslash is ignored
    size_t nlo = n + 1, nhi = 0;
    auto add = [&](size_t s) {
      next_[s] = 1;
      nlo = std::min(nlo, s);
      nhi = std::max(nhi, s);
    };
    size_t after;
    const size_t g = c == '(' ? GroupEnd(p, end) : std::string::npos;
    if (g != std::string::npos) {
      const bool beforeStar = g < end && p_[g] == '*';
      Alternatives(p, g, &alternatives_);
      for (size_t s = lo_; s <= hi_; ++s) {
        if (beforeStar && s >= nlo) break;  // no end below the lowest one is left to find
        ++steps_;
        if (!at_[s]) continue;
        for (const auto& alt : alternatives_) {
          const Result r = MatchRange(s, alt.first, alt.second, true, false);
          if (r.first) add(r.second);
        }
      }
      after = g;
    } else {
      size_t unused = p + 1;
      for (size_t s = lo_; s <= hi_ && s < n; ++s) {
        ++steps_;
        if (at_[s] && PieceAccepts(s, p, &unused)) add(s + 1);
      }
      after = TopLevelPieceEnd(p);
    }
    // The old set's marks go, so that both arrays are clear outside their sets again.
    std::fill(at_.begin() + static_cast<std::ptrdiff_t>(lo_),
              at_.begin() + static_cast<std::ptrdiff_t>(hi_ + 1), 0);
    at_.swap(next_);
    lo_ = nlo;
    hi_ = nhi;
    return after;
  }

  // The ranges [begin, end) of the alternatives of the group [p, groupEnd), in order.
  void Alternatives(size_t p, size_t groupEnd, std::vector<std::pair<size_t, size_t>>* out) const {
    out->clear();
    const size_t close = groupEnd - 1;
    for (size_t a = p + 1;;) {
      size_t e = ScanGroup(a, close + 1, true);
      if (e == std::string::npos || e > close) e = close;
      out->emplace_back(a, e);
      if (e >= close) return;
      a = e + 1;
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
    if (Knows(kept, pend, partial)) return Result(kept->matched, kept->reached);
    const Result r = Step(s, p, pend, partial);
    if (kept) Keep(kept, pend, partial, r);
    return r;
  }

  // One unescaped step at p, p before pend.
  Result Step(size_t s, size_t p, size_t pend, bool partial) {
    const char c = p_[p];
    switch (c) {
      case '*': return Star(s, p, pend, partial);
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

  // A star at p from s: the first t from s on at which the rest of the part matches.  Every
  // start between s and that t has the same answer, so it is kept for each of them at once; a
  // star before plain bytes skips to where those bytes are.
  Result Star(size_t s, size_t p, size_t pend, bool partial) {
    const size_t n = s_.size();
    size_t runEnd = p + 1;
    while (runEnd < pend && !IsSpecial(p_[runEnd])) ++runEnd;
    const char* run = p_.data() + p + 1;
    const size_t runLength = runEnd - (p + 1);
    Result found(false, n);
    size_t t = s;
    for (;; ++t) {
      ++steps_;
      if (t > s) {
        const Kept* kept = KeptAt(t, p);
        if (Knows(kept, pend, partial)) {
          found = Result(kept->matched, kept->reached);
          break;
        }
      }
      if (runLength > 0) {
        const void* at =
            t + runLength <= n ? ::memmem(s_.data() + t, n - t, run, runLength) : nullptr;
        if (at == nullptr) {
          t = n;
          break;  // the bytes never come: no stop of the star can match
        }
        t = static_cast<size_t>(static_cast<const char*>(at) - s_.data());
      }
      const Result r = MatchRange(t, p + 1, pend, partial, false);
      if (r.first) {
        found = r;
        break;
      }
      if (AtEnd(t)) break;
    }
    for (size_t u = s + 1; u <= t && u <= n; ++u) {
      Kept* kept = KeptAt(u, p);
      if (kept && !Knows(kept, pend, partial)) Keep(kept, pend, partial, found);
    }
    return found;
  }

  static bool IsSpecial(char c) {
    return c == '*' || c == '?' || c == '\\' || c == '[' || c == '(';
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
  // The top level's set of name positions (MatchTopLevel): marks, the lowest and highest member
  // (lo_ > hi_: empty), and the array the next piece writes.
  std::vector<uint8_t> at_, next_;
  size_t lo_ = 1, hi_ = 0;
  std::vector<std::pair<size_t, size_t>> alternatives_;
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
