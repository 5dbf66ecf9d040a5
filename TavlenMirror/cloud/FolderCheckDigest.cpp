/*
 * Turns a folder and the entries its view knows into text lines, then lower-cases, sorts and
 * hashes them into one hexadecimal digest. The steps run in that order because the sort must see
 * the lower-cased bytes.
 */
#include "cloud/FolderCheckDigest.h"

#include <algorithm>
#include <vector>

#include "cloud/SHA1.h"
#include "cloud/ServerMeta.h"
#include "platform/orbicore/OrbiToolkit.h"

namespace {

// The path's text relative to `parent`, in UTF-8, with the service's '\' separators.
std::string ServicePath(const kalder::FilePath& path, const kalder::FilePath& parent) {
  std::string text = path.relativeTo(parent).toUtf8();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string EntryLine(const kalder::FileInfoPtr& entry, const kalder::FilePath& parent) {
  std::string line = ServicePath(entry->path(), parent);
  if (entry->type() == 'D') {
    line += '\\';
  } else if (entry->type() == 'R') {
    const ServerMeta* meta = serverMetaOf(entry);
    // A file without metadata or a file item still contributes its path, so its presence changes
    // the digest even when no hash is known.
    auto file = meta ? meta->fileItem() : nullptr;
    if (file) line += " " + OrbiToolkit::bin2hex(file->file_sha());
  }
  return line + "\r\n";
}

// Only ASCII letters change; the bytes of UTF-8 sequences stay.
void LowerAscii(std::string& line) {
  for (char& c : line) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::string folderCheckDigest(const kalder::FilePath& folder, kalder::FileView* view) {
  const kalder::FilePath parent = folder.parentString();
  std::vector<std::string> lines{ServicePath(folder, parent) + "\\\r\n"};
  if (view) {
    std::vector<kalder::FileInfoPtr> entries;
    view->listChildren(folder, entries, true);
    for (const auto& e : entries) {
      if (e) lines.push_back(EntryLine(e, parent));
    }
  }
  // Case changes byte order: "B" (0x42) sorts before "a" (0x61), but "b" (0x62) after it. Sorting
  // then makes the digest independent of the order in which the view lists entries.
  for (auto& l : lines) LowerAscii(l);
  std::sort(lines.begin(), lines.end());
  SHA1 sha;
  for (const auto& l : lines) {
    sha.update(reinterpret_cast<const unsigned char*>(l.data()), static_cast<uint32_t>(l.size()));
  }
  sha.finalize();
  return OrbiToolkit::bin2hex(sha.digestBytes());
}
