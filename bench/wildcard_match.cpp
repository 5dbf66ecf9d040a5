// bench-libs: TavlenMirror_core
// The ignore list's wildcard matcher on its worst inputs: names of 255 bytes against patterns
// of up to 20 stars (with '?', sets, groups and literal runs between them, so up to 19 groups of
// alternatives, some with stars of their own) that almost match, so that a backtracking matcher
// would try every way of spreading the name over the stars.
// Prints the slowest pattern family per star count and the worst time of all; the goal is under
// 50 us per match.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "service/WildcardMatch.h"

namespace {

struct Family {
  const char* name;
  const char* between;  // what stands between two stars
  const char* last;     // what ends the pattern after the last star
  std::string text;     // the name it is matched against
};

std::vector<Family> Families() {
  const std::string as(255, 'a');
  std::string ab;
  while (ab.size() < 255) ab += "ab";
  ab.resize(255);
  return {
      {"*a...*b on a^255", "a", "b", as},        {"*?...*b on a^255", "?", "b", as},
      {"*[ab]...*c on (ab)^n", "[ab]", "c", ab}, {"*(a|b)...*c on (ab)^n", "(a|b)", "c", ab},
      {"*ab...*abc on (ab)^n", "ab", "abc", ab}, {"*(a*|b)...*c on a^255", "(a*|b)", "c", as},
      {"*a... all match a^255", "a", "a", as},   {"*(*b|a?)...*c on a^255", "(*b|a?)", "c", as},
      {"*(x|*a)(a|y)...*c on a^255", "(x|*a)(a|y)", "c", as},
      {"*(x|(*ab|a))...*c on a^255", "(x|(*ab|a))", "c", as},
      {"*(a*b|a)(*a?|b)...*c on a^255", "(a*b|a)(*a?|b)", "c", as},
  };
}

std::string Pattern(const Family& f, int stars) {
  std::string p;
  for (int i = 0; i < stars; ++i) p += std::string("*") + (i + 1 < stars ? f.between : f.last);
  return p;
}

// The thread's CPU time in microseconds: the machine may be shared, and waiting for a processor
// is no part of a match.
double ThreadMicros() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Median of a few timed rounds of repeated matches, in CPU microseconds per match.
double MicrosPerMatch(const std::string& name, const std::string& pattern) {
  const int kRounds = 5, kRepeats = 20;
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const double t0 = ThreadMicros();
    for (int i = 0; i < kRepeats; ++i)
      benchmark::DoNotOptimize(VurUrar::matchWildcard(name, pattern));
    rounds.push_back((ThreadMicros() - t0) / kRepeats);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[kRounds / 2];
}

void PrintWorstCases() {
  double worst = 0, worstWithGroups = 0;
  std::string worstPattern, worstGroupPattern;
  for (int stars = 1; stars <= 20; ++stars) {
    double slowest = 0;
    const char* slowestFamily = "";
    for (const Family& f : Families()) {
      const std::string pattern = Pattern(f, stars);
      const double us = MicrosPerMatch(f.text, pattern);
      if (us > slowest) {
        slowest = us;
        slowestFamily = f.name;
      }
      const bool groups = pattern.find('(') != std::string::npos;
      double& w = groups ? worstWithGroups : worst;
      if (us > w) {
        w = us;
        (groups ? worstGroupPattern : worstPattern) = pattern;
      }
    }
    std::printf("%2d stars: slowest %8.2f us  (%s)\n", stars, slowest, slowestFamily);
  }
  std::printf("worst case: %.2f us per match (goal: under 50 us), pattern %s\n", worst,
              worstPattern.c_str());
  std::printf("worst case with groups: %.2f us per match (goal: under 50 us), pattern %s\n",
              worstWithGroups, worstGroupPattern.c_str());
}

void BM_TwentyStarsOnALongName(benchmark::State& state) {
  const Family f = Families()[0];
  const std::string pattern = Pattern(f, 20);
  for (auto _ : state) benchmark::DoNotOptimize(VurUrar::matchWildcard(f.text, pattern));
}
BENCHMARK(BM_TwentyStarsOnALongName)->Unit(benchmark::kMicrosecond);

void BM_ShortPatternOnAShortName(benchmark::State& state) {
  const std::string name = "report-2024.tmp", pattern = "*.(tmp|bak)";
  for (auto _ : state) benchmark::DoNotOptimize(VurUrar::matchWildcard(name, pattern));
}
BENCHMARK(BM_ShortPatternOnAShortName);

}  // namespace

int main(int argc, char** argv) {
  PrintWorstCases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
