#include "service/WildcardMatch.h"

#include <cstddef>
#include <utility>

namespace VurUrar {

namespace {

// The matcher works on positions into the name and the pattern.
class Matcher {
 public:
  Matcher(const std::string& name, const std::string& pattern) : s_(name), p_(pattern) {}

  bool Match() { return MatchRange(0, 0, p_.size(), false, false).first; }

 private:
  typedef std::pair<bool, size_t> Result;  // (matched, name position where the pattern ran out)

  bool AtEnd(size_t s) const { return s >= s_.size(); }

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
    if (p == pend) return Result(partial || AtEnd(s), s);
    const char c = p_[p];
    if (escaped) return Ordinary(s, p, pend, partial);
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
};

}  // namespace

bool matchWildcard(const std::string& name, const std::string& pattern) {
  return Matcher(name, pattern).Match();
}

}  // namespace VurUrar
