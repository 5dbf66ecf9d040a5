/*
 * Keeps labelled folders in the GTK bookmarks file by reading all its lines, changing the list in
 * memory and replacing the file. Setting and removing a place both follow that path and skip the
 * write when the list comes out unchanged; asking for one only reads. Nothing is cached between
 * calls, so each call sees the file as it is then. A failed read stops the change, so a list that
 * could not be read is not overwritten.
 */
#include "platform/win/shell_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/win/file_api.h"
#include "platform/win/special_folders.h"

namespace winplat {

namespace {

constexpr size_t kMaxBookmarksBytes = 1 << 20;

bool MakeFolder(const std::string& path) {
  size_t pos = 0;
  // The search starts after the previous slash, which also skips the leading one: "/a/b" makes
  // "/a" here and "/a/b" after the loop. Levels that exist are accepted through EEXIST.
  while ((pos = path.find('/', pos + 1)) != std::string::npos) {
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The lines of the file (an absent file has none); false when it cannot be read or is too big.
bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // An absent file is an empty list, so the first bookmark can be added; any other open error is a
  // failure.
  if (fd < 0) return errno == ENOENT;
  std::string bytes;
  char buf[8192];
  ssize_t n;
  bool ok = true;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
    // Tested after each block, so memory use stays within one buffer of the limit. A file of
    // exactly 1048576 bytes still passes.
    if (bytes.size() > kMaxBookmarksBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return false;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return true;
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  const size_t slash = path.rfind('/');
  // The folder may not exist yet on a fresh account; a path without a slash is refused.
  if (slash == std::string::npos || !MakeFolder(path.substr(0, slash))) return false;
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\n";
  return ReplaceFileContents(path, bytes, 0600) == 0;
}

// The label of a line: the text after the first space; empty when there is none.
std::string LabelOf(const std::string& line) {
  const size_t space = line.find(' ');
  return space == std::string::npos ? std::string() : line.substr(space + 1);
}

// A line break in a label would split its entry into two lines of the file.
bool IsOneLine(const std::string& text) {
  return !text.empty() && text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

std::string PlacesBookmarksPath() {
  const std::string config = ConfigFolder();
  return config.empty() ? config : config + "/gtk-3.0/bookmarks";
}

std::string FileUriOf(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // The unsigned type keeps the table index within 0 to 15: byte 0xC3 gives 12 and 3, so "%C3". A
  // negative char would index outside the table.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

bool SetPlaceBookmark(const std::string& label, const std::string& folder) {
  if (!IsOneLine(label) || folder.empty() || folder[0] != '/') return false;
  const std::string path = PlacesBookmarksPath();
  std::vector<std::string> lines;
  if (path.empty() || !ReadLines(path, lines)) return false;
  const std::string entry = FileUriOf(folder) + " " + label;
  bool placed = false;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // The first line with the label is replaced where it stands, which keeps the user's order;
    // further lines with the same label are dropped.
    if (LabelOf(line) != label) {
      out.push_back(line);
    } else if (!placed) {
      out.push_back(entry);
      placed = true;
    }
  }
  if (!placed) out.push_back(entry);
  if (out == lines) return true;
  return WriteLines(path, out);
}

bool RemovePlaceBookmark(const std::string& label) {
  if (!IsOneLine(label)) return false;
  const std::string path = PlacesBookmarksPath();
  std::vector<std::string> lines;
  if (path.empty() || !ReadLines(path, lines)) return false;
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (LabelOf(line) != label) out.push_back(line);
  }
  // Lines are only ever left out, so an equal count means nothing matched. That is a success, and
  // no file is made for it.
  if (out.size() == lines.size()) return true;
  return WriteLines(path, out);
}

bool HasPlaceBookmark(const std::string& label) {
  std::vector<std::string> lines;
  const std::string path = PlacesBookmarksPath();
  if (path.empty() || !ReadLines(path, lines)) return false;
  for (const std::string& line : lines) {
    if (LabelOf(line) == label) return true;
  }
  return false;
}

}  // namespace winplat
