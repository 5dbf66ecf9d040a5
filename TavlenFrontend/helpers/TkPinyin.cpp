// Tavkit pinyin ordering over the theme's character table.
#include "TavlenFrontend/helpers/TkPinyin.h"

#include <map>

#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentFS.h"

namespace Tavkit {
namespace {

struct PinyinTable {
  std::map<CZentStringW, CZentStringW> spellings;
  bool loadFailed = false;
};

// The table is allocated on first use and never deleted, so a comparison made during process exit
// still finds it.
PinyinTable& Table() {
  static PinyinTable* table = new PinyinTable();
  return *table;
}

// The UTF-16 code units of the file; the table's entries are keyed by one unit.
void ParseTable(const BYTE* bytes, DWORD length) {
  const size_t units = length / 2;
  // Each unit is put together from two bytes, low byte first, so neither the buffer's alignment
  // nor the size of wchar_t matters.
  auto unitAt = [bytes](size_t i) {
    return static_cast<wchar_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  };
  size_t pos = 0;
  while (pos < units) {
    size_t cr = pos;
    while (cr < units && unitAt(cr) != L'\r') ++cr;
    // A last line without "\r" is dropped, since only a carriage return ends an entry.
    if (cr >= units) break;
    if (cr > pos) {
      std::wstring spelling;
      for (size_t i = pos + 1; i < cr; ++i) spelling += unitAt(i);
      Table().spellings[CZentStringW(unitAt(pos))] = CZentStringW(spelling);
    }
    // Steps over "\r\n". With a three-letter spelling at pos 0, the character is unit 0, the
    // spelling units 1 to 3, cr is 4 and the next line starts at 6.
    pos = cr + 2;
  }
}

// A character without an entry stands for itself, so it still has a fixed place in the order.
CZentStringW SpellingOf(wchar_t ch) {
  auto it = Table().spellings.find(CZentStringW(ch));
  return it == Table().spellings.end() ? CZentStringW(ch) : it->second;
}

}  // namespace

void LoadPinyinTable() {
  PinyinTable& table = Table();
  if (!table.spellings.empty() || table.loadFailed) return;
  CZentComPtr<IZentFile> file;
  if (FAILED(FS::CreateFileW(L"platformtheme:Misc\\word.dat", &file)) || !file) {
    table.loadFailed = true;
    return;
  }
  CZentComPtr<IZentBuffer> content;
  if (FAILED(file->ReadAll(&content)) || !content) return;
  ParseTable(content->GetData(), content->GetLength());
}

void ResetPinyinTableForTesting() {
  Table().spellings.clear();
  Table().loadFailed = false;
}

// The first differing pair decides, and a common prefix puts the shorter name first. Two different
// characters with the same spelling compare equal, so the result can be 0 for names that are not
// identical.
int CompareByPinyin(const CZentStringW& a, const CZentStringW& b) {
  LoadPinyinTable();
  CZentStringW upperA = a, upperB = b;
  upperA.MakeUpper();
  upperB.MakeUpper();
  const int shorter =
      upperA.GetLength() < upperB.GetLength() ? upperA.GetLength() : upperB.GetLength();
  for (int i = 0; i < shorter; ++i) {
    const wchar_t x = upperA.GetAt(i), y = upperB.GetAt(i);
    int result;
    if (x < 128 && y < 128) {
      result = static_cast<int>(x) - static_cast<int>(y);
    } else if (x < 128) {
      result = -1;
    } else if (y < 128) {
      result = 1;
    } else {
      result = SpellingOf(x).CompareNoCase(SpellingOf(y));
    }
    if (result != 0) return result;
  }
  return upperA.GetLength() - upperB.GetLength();
}

int GetFirstSpellingLetter(CZentStringW text, CZentStringW& initials) {
  initials.Empty();
  LoadPinyinTable();
  text.MakeUpper();
  for (int i = 0; i < text.GetLength(); ++i) {
    const wchar_t ch = text.GetAt(i);
    if (ch < 128) {
      initials += ch;
    } else {
      CZentStringW spelling = SpellingOf(ch);
      // An entry may have an empty spelling, which adds no letter; GetAt(0) needs at least one.
      if (!spelling.IsEmpty()) initials += spelling.GetAt(0);
    }
  }
  return initials.IsEmpty() ? 0 : 1;
}

}  // namespace Tavkit
