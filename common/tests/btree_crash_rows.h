#pragma once
// The two states that the crash tests' helper program writes, shared with the checks.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/BTree.h"

namespace crashrows {

const int kFirst = 400;

inline int Compare(int n1, const unsigned char* k1, int n2, const unsigned char* k2) {
  return memcmp(k1, k2, 8);
}
inline void KeyOf(int len, const unsigned char* row, int& k, unsigned char* key) {
  k = 8;
  memcpy(key, row, 8);
}

// Row i of generation g: an 8-digit key and a value whose length varies with i.
inline std::string Row(int i, int g) {
  char key[9];
  snprintf(key, sizeof key, "%08d", i);
  return std::string(key) + std::string(size_t(40 + (i * 37) % 300), char('a' + (i + g) % 26));
}

inline std::map<std::string, std::string> FirstState() {
  std::map<std::string, std::string> m;
  for (int i = 1; i <= kFirst; ++i) m[Row(i, 1).substr(0, 8)] = Row(i, 1);
  return m;
}

// Rewrites half the rows, deletes a quarter and adds new ones (many more with spill).
inline void SecondState(VurUrar::CBtreeDomain* d, bool spill) {
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  for (int i = 1; i <= kFirst; i += 2) {
    std::string r = Row(i, 2);
    int64_t id;
    d->Add(8, u(r), int(r.size()), u(r), &id, 1);
  }
  for (int i = 4; i <= kFirst; i += 4) d->Delete(8, u(Row(i, 1)), nullptr);
  int last = spill ? kFirst + 5000 : kFirst + 300;
  for (int i = kFirst + 1; i <= last; ++i) {
    std::string r = Row(i, 2) + (spill ? std::string(700, 's') : std::string());
    int64_t id;
    d->Add(8, u(r), int(r.size()), u(r), &id, 0);
  }
}

}  // namespace crashrows
