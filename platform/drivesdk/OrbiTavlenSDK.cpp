// The metadata SDK: the in-memory tree, the listings and the change feed; the commands that
// change the drive are in OrbiTavlenSDKChanges.cpp.
#include "platform/drivesdk/OrbiTavlenSDK.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "platform/drivesdk/OrbiTavlenSDKImpl.h"
#include "platform/drivesvc/DriveNames.h"

using tavlen::lite::DirItem;
using tavlen::lite::FileItem;
using google::protobuf::internal::WireFormatLite;

namespace {

constexpr uint32_t kPageSize = 500;
// A folder listing longer than this is taken as a broken answer rather than held in memory.
constexpr size_t kMaxListing = 5000000;

}  // namespace

// ----- the in-memory tree -----

OrbiTavlenSDK::Impl::StoredFile OrbiTavlenSDK::Impl::StoredFile::of(const FileItem& file) {
  StoredFile stored;
  if (file.ByteSizeLong() != 0) stored.record_ = drivesdk::SharedRecord::encode(file);
  return stored;
}

namespace {

enum class Field { kFound, kAbsent, kBroken };

// Where the last occurrence of a length-delimited field lies in an encoding, as a parse of the
// record would keep it; kBroken for a record cut short.
Field LastBytesField(const unsigned char* data, size_t total, int number, size_t* at,
                     size_t* length) {
  if (total == 0) return Field::kAbsent;
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(total));
  const uint32_t wanted = WireFormatLite::MakeTag(number, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  bool found = false;
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (tag != wanted) {
      if (!WireFormatLite::SkipField(&in, tag)) return Field::kBroken;
      continue;
    }
    uint32_t fieldLength = 0;
    if (!in.ReadVarint32(&fieldLength)) return Field::kBroken;
    const size_t start = static_cast<size_t>(in.CurrentPosition());
    if (fieldLength > total - start || !in.Skip(static_cast<int>(fieldLength)))
      return Field::kBroken;
    *at = start;
    *length = fieldLength;
    found = true;
  }
  if (in.CurrentPosition() != static_cast<int>(total)) return Field::kBroken;
  return found ? Field::kFound : Field::kAbsent;
}

}  // namespace

bool OrbiTavlenSDK::Impl::StoredFile::hasId(const std::string& fileId) const {
  size_t at = 0, length = 0;
  switch (LastBytesField(data(), size(), FileItem::kFileIdFieldNumber, &at, &length)) {
    case Field::kBroken:
      return false;
    case Field::kAbsent:
      return fileId.empty();
    case Field::kFound:
      break;
  }
  return length == fileId.size() && std::memcmp(data() + at, fileId.data(), length) == 0;
}

std::string OrbiTavlenSDK::Impl::StoredFile::filename() const {
  size_t at = 0, length = 0;
  if (LastBytesField(data(), size(), FileItem::kFilenameFieldNumber, &at, &length) != Field::kFound)
    return std::string();
  return std::string(reinterpret_cast<const char*>(data() + at), length);
}

FileItem OrbiTavlenSDK::Impl::StoredFile::item() const {
  FileItem file;
  // The tree's own encoding: it parses unless memory was damaged.
  if (record_ && !file.ParseFromArray(data(), static_cast<int>(size()))) file.Clear();
  return file;
}

std::string OrbiTavlenSDK::Impl::FileIndex::foldOf(const StoredFile& file) {
  return drivesvc::foldName(file.filename());
}

size_t OrbiTavlenSDK::Impl::FileIndex::lowerBound(const std::string& fold) const {
  size_t low = 0, high = files_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (foldOf(files_[middle]) < fold)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

const OrbiTavlenSDK::Impl::StoredFile* OrbiTavlenSDK::Impl::FileIndex::find(
    const std::string& fold) const {
  const size_t at = lowerBound(fold);
  return at < files_.size() && foldOf(files_[at]) == fold ? &files_[at] : nullptr;
}

bool OrbiTavlenSDK::Impl::FileIndex::put(const std::string& fold, StoredFile file) {
  const size_t at = lowerBound(fold);
  if (at < files_.size() && foldOf(files_[at]) == fold) {
    files_[at] = std::move(file);
    return false;
  }
  files_.insert(files_.begin() + static_cast<std::ptrdiff_t>(at), std::move(file));
  return true;
}

void OrbiTavlenSDK::Impl::FileIndex::assign(
    std::vector<std::pair<std::string, StoredFile>> listed) {
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of a run of equal names the last one listed stays, as when each replaced the one before.
  std::vector<StoredFile> files;
  files.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i)
    if (i + 1 == listed.size() || listed[i + 1].first != listed[i].first)
      files.push_back(std::move(listed[i].second));
  files.shrink_to_fit();
  files_.swap(files);
}

void OrbiTavlenSDK::Impl::storeListing(const std::string& key, const std::vector<DirItem>& dirs,
                                       const std::vector<FileItem>& files, uint64_t started) {
  std::lock_guard<std::mutex> lock(treeMutex);
  DirNode& node = nodeFor(key);
  std::map<std::string, std::string> oldDirs;
  oldDirs.swap(node.dirs);
  fileCount -= node.files.size();
  for (const DirItem& d : dirs) {
    std::string fold = drivesvc::foldName(d.dir_name());
    node.dirs[fold] = d.dir_key();
    DirNode& child = nodeFor(d.dir_key());
    auto item = std::make_shared<DirItem>(d);
    if (!item->has_pdir_key()) item->set_pdir_key(key);
    child.item = item;
    child.parent = key;
    oldDirs.erase(fold);
  }
  // A folder gone from the listing (moved or deleted elsewhere) leaves the tree with its
  // subtree; a later listing of its new place brings it back.
  for (const auto& gone : oldDirs) {
    auto it = nodes.find(gone.second);
    if (it != nodes.end() && it->second.parent == key) dropSubtree(gone.second);
  }
  std::vector<std::pair<std::string, StoredFile>> listed;
  listed.reserve(files.size());
  for (const FileItem& f : files) {
    std::string fold = drivesvc::foldName(f.filename());
    if (f.has_pdir_key()) {
      listed.emplace_back(std::move(fold), StoredFile::of(f));
    } else {
      FileItem item(f);
      item.set_pdir_key(key);
      listed.emplace_back(std::move(fold), StoredFile::of(item));
    }
  }
  node.files.assign(std::move(listed));
  fileCount += node.files.size();
  node.listed = true;
  // A file stored after the listing was asked for may be missing from it, or there in an
  // older version: the stored record stays.  One placed before it began is in the listing.
  for (auto it = node.placed.begin(); it != node.placed.end();) {
    if (it->second.first > started) {
      putFile(node, it->second.second.item(), true);
      ++it;
    } else {
      it = node.placed.erase(it);
    }
  }
}

OrbiTavlenSDK::Impl::DirNode& OrbiTavlenSDK::Impl::nodeFor(const std::string& key) {
  auto it = nodes.find(key);
  if (it != nodes.end()) return it->second;
  DirNode& node = nodes[key];
  node.item = std::make_shared<DirItem>();
  node.item->set_dir_key(key);
  return node;
}

void OrbiTavlenSDK::Impl::dropSubtree(const std::string& key) {
  auto it = nodes.find(key);
  if (it == nodes.end()) return;
  std::vector<std::string> children;
  for (const auto& c : it->second.dirs) children.push_back(c.second);
  fileCount -= it->second.files.size();
  nodes.erase(it);
  for (const std::string& c : children) dropSubtree(c);
}

const OrbiTavlenSDK::Impl::DirNode* OrbiTavlenSDK::Impl::walk(
    const std::string& rootKey, const std::list<std::string>& components, size_t depth) {
  auto it = nodes.find(rootKey);
  if (it == nodes.end()) return nullptr;
  const DirNode* node = &it->second;
  size_t i = 0;
  for (const std::string& name : components) {
    if (i++ == depth) break;
    if (!node->listed) return nullptr;
    auto child = node->dirs.find(drivesvc::foldName(name));
    if (child == node->dirs.end()) return nullptr;
    auto next = nodes.find(child->second);
    if (next == nodes.end()) return nullptr;
    node = &next->second;
  }
  return node;
}

void OrbiTavlenSDK::Impl::addDir(const DirItem& dir, bool knownEmpty) {
  std::lock_guard<std::mutex> lock(treeMutex);
  auto parent = nodes.find(dir.pdir_key());
  if (parent == nodes.end() || !parent->second.listed) return;
  parent->second.dirs[drivesvc::foldName(dir.dir_name())] = dir.dir_key();
  DirNode& child = nodeFor(dir.dir_key());
  child.item = std::make_shared<DirItem>(dir);
  child.parent = dir.pdir_key();
  if (knownEmpty) child.listed = true;  // a new folder is empty: its listing is known
}

void OrbiTavlenSDK::Impl::addFile(const FileItem& file) {
  std::lock_guard<std::mutex> lock(treeMutex);
  auto parent = nodes.find(file.pdir_key());
  if (parent == nodes.end() || !parent->second.listed) return;
  putFile(parent->second, file, false);
}

void OrbiTavlenSDK::Impl::putFile(DirNode& node, const FileItem& file, bool replaceId) {
  const std::string fold = drivesvc::foldName(file.filename());
  if (replaceId) {
    for (auto it = node.files.begin(); it != node.files.end();) {
      if (it->hasId(file.file_id()) && FileIndex::foldOf(*it) != fold) {
        it = node.files.erase(it);
        --fileCount;
      } else {
        ++it;
      }
    }
  }
  if (node.files.put(fold, StoredFile::of(file))) ++fileCount;
}

void OrbiTavlenSDK::Impl::placeFile(const FileItem& file) {
  // Names become path components on the caller's side, as in a listing.
  if (file.file_id().empty() || !drivesvc::isValidName(file.filename())) return;
  std::lock_guard<std::mutex> lock(treeMutex);
  auto parent = nodes.find(file.pdir_key());
  if (parent == nodes.end() || !parent->second.listed) return;
  DirNode& node = parent->second;
  putFile(node, file, true);
  if (!listingsUnderWay.count(file.pdir_key())) return;
  for (auto it = node.placed.begin(); it != node.placed.end();) {
    if (it->second.second.hasId(file.file_id()))
      it = node.placed.erase(it);
    else
      ++it;
  }
  node.placed[drivesvc::foldName(file.filename())] = {++clock, StoredFile::of(file)};
}

void OrbiTavlenSDK::Impl::removeFileById(const std::string& parentKey, const std::string& fileId) {
  auto parent = nodes.find(parentKey);
  if (parent == nodes.end()) return;
  for (auto it = parent->second.files.begin(); it != parent->second.files.end(); ++it) {
    if (it->hasId(fileId)) {
      parent->second.files.erase(it);
      --fileCount;
      return;
    }
  }
}

void OrbiTavlenSDK::Impl::removeDirFromParent(const std::string& key) {
  auto node = nodes.find(key);
  if (node == nodes.end()) return;
  auto parent = nodes.find(node->second.parent);
  if (parent == nodes.end()) return;
  for (auto it = parent->second.dirs.begin(); it != parent->second.dirs.end(); ++it) {
    if (it->second == key) {
      parent->second.dirs.erase(it);
      return;
    }
  }
}

// ----- listings -----

void OrbiTavlenSDK::Impl::withPosition(std::function<void()> then) {
  uint64_t asked;
  bool known;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    known = !cursor.empty();
    asked = epoch;
  }
  if (known) return then();
  tavlen::lite::ReqMsgBody body;
  body.mutable_diskdirchangedtimestampgetmsgreq_body();  // no cursor: the answer is the position
  channel->send(uin(), drivesvc::kCmdDirChanges, body,
                [this, asked, then](int code, tavlen::lite::RspMsgBody& rsp) {
                  // A failure leaves the cursor empty: the listing goes on, and the watcher's
                  // first request then sets the cursor and says overflow, as a change made
                  // meanwhile may lie before it.
                  {
                    std::lock_guard<std::mutex> lock(stateMutex);
                    const std::string& position =
                        rsp.diskdirchangedtimestampgetmsgrsp_body().server_version();
                    if (code != 0)
                      unpositioned = unpositioned || epoch == asked;
                    else if (epoch == asked && cursor.empty())
                      cursor = position;
                  }
                  then();
                });
}

void OrbiTavlenSDK::Impl::listAll(const std::string& key, ListAllDone done) {
  uint64_t started;
  {
    std::lock_guard<std::mutex> lock(treeMutex);
    started = ++clock;
    ++listingsUnderWay[key];
  }
  ListAllDone ended = [this, key, done](int code, std::shared_ptr<std::vector<DirItem>> dirs,
                                        std::shared_ptr<std::vector<FileItem>> files) {
    {
      std::lock_guard<std::mutex> lock(treeMutex);
      auto it = listingsUnderWay.find(key);
      if (it != listingsUnderWay.end() && --it->second == 0) {
        listingsUnderWay.erase(it);
        auto node = nodes.find(key);
        if (node != nodes.end()) node->second.placed.clear();
      }
    }
    done(code, dirs, files);
  };
  withPosition([this, key, started, ended] {
    auto dirs = std::make_shared<std::vector<DirItem>>();
    auto files = std::make_shared<std::vector<FileItem>>();
    listPage(key, 0, started, dirs, files, ended);
  });
}

void OrbiTavlenSDK::Impl::listPage(const std::string& key, uint64_t offset, uint64_t started,
                                   std::shared_ptr<std::vector<DirItem>> dirs,
                                   std::shared_ptr<std::vector<FileItem>> files, ListAllDone done) {
  tavlen::lite::ReqMsgBody body;
  auto* req = body.mutable_diskdirfileinfolistmsgreq_body();
  req->set_dir_key(key);
  req->set_count(kPageSize);
  req->set_local_version(std::to_string(offset));
  channel->send(uin(), drivesvc::kCmdDirFileList, body,
                [this, key, offset, started, dirs, files, done](int code,
                                                                 tavlen::lite::RspMsgBody& rsp) {
                  if (code != 0) {
                    done(code, dirs, files);
                    return;
                  }
                  const auto& page = rsp.diskdirfileinfolistmsgrsp_body();
                  // Names become path components on the caller's side: one that is not a plain
                  // single name (empty, "." or "..", a separator or NUL inside) never leaves the
                  // SDK.
                  for (const auto& d : page.diritem_items())
                    if (drivesvc::isValidName(d.dir_name()) && !d.dir_key().empty())
                      dirs->push_back(d);
                  for (const auto& f : page.fileitem_items())
                    if (drivesvc::isValidName(f.filename()) && !f.file_id().empty())
                      files->push_back(f);
                  if (dirs->size() + files->size() > kMaxListing) {
                    done(kOrbiErrBadAnswer, dirs, files);
                    return;
                  }
                  uint64_t next = std::strtoull(page.server_version().c_str(), nullptr, 10);
                  uint64_t pageEntries =
                      static_cast<uint64_t>(page.diritem_items_size() + page.fileitem_items_size());
                  // A page that does not advance would repeat forever: take it as the last one.
                  if (page.finish_flag() || pageEntries == 0 || next != offset + pageEntries) {
                    storeListing(key, *dirs, *files, started);
                    done(0, dirs, files);
                    return;
                  }
                  listPage(key, next, started, dirs, files, done);
                });
}

uint64_t OrbiTavlenSDK::Impl::uin() {
  std::shared_ptr<OrbiTavlenSDKContext> c;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    c = context;
  }
  return c ? c->uin() : 0;
}

std::string OrbiTavlenSDK::Impl::parentOf(const std::string& key) {
  std::lock_guard<std::mutex> lock(treeMutex);
  auto it = nodes.find(key);
  return it == nodes.end() ? std::string() : it->second.parent;
}

// ----- OrbiTavlenSDK -----

OrbiTavlenSDK::OrbiTavlenSDK() : impl_(std::make_shared<Impl>()) {
  impl_->channel = std::make_shared<drivesdk::SdkChannel>("orbitavlen");
}

OrbiTavlenSDK::~OrbiTavlenSDK() {
  impl_->channel->loop().stop();
  // The loop has ended: no held fetch moves any more.  Their change signals go too, so that
  // none calls into this SDK later; their callbacks never run.
  for (auto& h : impl_->held)
    if (h.second->watch != 0) h.second->service->unwatchChanges(h.second->watch);
  impl_->held.clear();
}

void OrbiTavlenSDK::registerContext(std::shared_ptr<OrbiTavlenSDKContext> context) {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  impl_->context = std::move(context);
}

std::shared_ptr<OrbiTavlenSDKContext> OrbiTavlenSDK::getContext() {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  return impl_->context;
}

void OrbiTavlenSDK::reset() {
  {
    std::lock_guard<std::mutex> lock(impl_->treeMutex);
    impl_->nodes.clear();
    impl_->fileCount = 0;
  }
  {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    impl_->cursor.clear();
    impl_->unpositioned = false;
    impl_->marked.clear();
    impl_->ownTimes.clear();
    ++impl_->epoch;
  }
  cancelRecursive();
}

void OrbiTavlenSDK::setFetchDirFilter(FetchFilter filter) {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  impl_->filter = std::move(filter);
}

OrbiTavlenSDK::DirItemPtr OrbiTavlenSDK::queryDirAtPath(const std::string& rootKey,
                                                        const std::list<std::string>& components) {
  std::lock_guard<std::mutex> lock(impl_->treeMutex);
  const Impl::DirNode* node = impl_->walk(rootKey, components, components.size());
  return node ? std::make_shared<DirItem>(*node->item) : nullptr;
}

OrbiTavlenSDK::FileItemPtr OrbiTavlenSDK::queryFileAtPath(
    const std::string& rootKey, const std::list<std::string>& components) {
  if (components.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(impl_->treeMutex);
  const Impl::DirNode* parent = impl_->walk(rootKey, components, components.size() - 1);
  if (!parent || !parent->listed) return nullptr;
  const Impl::StoredFile* file = parent->files.find(drivesvc::foldName(components.back()));
  return file ? std::make_shared<FileItem>(file->item()) : nullptr;
}

std::list<std::string> OrbiTavlenSDK::queryPathFromDirkey(const std::string& dirKey,
                                                          std::string& topKey) {
  std::list<std::string> names;
  std::lock_guard<std::mutex> lock(impl_->treeMutex);
  std::string cur = dirKey;
  // A damaged chain cannot loop for ever: a path is never deeper than the tree is large.
  for (size_t steps = 0; steps <= impl_->nodes.size(); ++steps) {
    auto it = impl_->nodes.find(cur);
    if (it == impl_->nodes.end() || it->second.parent.empty() ||
        !impl_->nodes.count(it->second.parent))
      break;
    names.push_front(it->second.item->dir_name());
    cur = it->second.parent;
  }
  topKey = cur;
  return names;
}

uint64_t OrbiTavlenSDK::memoryDirCount() {
  std::lock_guard<std::mutex> lock(impl_->treeMutex);
  return impl_->nodes.size();
}

uint64_t OrbiTavlenSDK::memoryFileCount() {
  std::lock_guard<std::mutex> lock(impl_->treeMutex);
  return impl_->fileCount;
}

void OrbiTavlenSDK::fetchDirFileList(const std::string& dirKey, ListCallback done, bool useMemory) {
  Impl* impl = impl_.get();
  if (useMemory) {
    auto dirs = std::make_shared<std::list<DirItemPtr>>();
    auto files = std::make_shared<std::list<FileItemPtr>>();
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(impl->treeMutex);
      auto it = impl->nodes.find(dirKey);
      if (it != impl->nodes.end() && it->second.listed) {
        known = true;
        for (const auto& d : it->second.dirs) {
          auto child = impl->nodes.find(d.second);
          if (child != impl->nodes.end())
            dirs->push_back(std::make_shared<DirItem>(*child->second.item));
        }
        for (const auto& f : it->second.files) files->push_back(std::make_shared<FileItem>(f.item()));
      }
    }
    if (known) {
      impl->channel->post([done, dirs, files] {
        if (done) done(dirs, files, true, OrbiTavlenDataFromMemory, 0);
      });
      return;
    }
  }
  impl->listAll(dirKey, [done](int code, std::shared_ptr<std::vector<DirItem>> d,
                               std::shared_ptr<std::vector<FileItem>> f) {
    if (!done) return;
    if (code != 0) {
      done(nullptr, nullptr, true, OrbiTavlenDataFromNone, code);
      return;
    }
    auto dirs = std::make_shared<std::list<DirItemPtr>>();
    auto files = std::make_shared<std::list<FileItemPtr>>();
    for (const auto& x : *d) dirs->push_back(std::make_shared<DirItem>(x));
    for (const auto& x : *f) files->push_back(std::make_shared<FileItem>(x));
    done(dirs, files, true, OrbiTavlenDataFromServer, 0);
  });
}

void OrbiTavlenSDK::Impl::noteOwnCommit(const std::string& dirKey, uint64_t time) {
  std::lock_guard<std::mutex> lock(stateMutex);
  noteOwnCommitLocked(dirKey, time);
}

bool OrbiTavlenSDK::Impl::ownTime(const std::string& dirKey, uint64_t time) const {
  auto at = ownTimes.find(dirKey);
  return at != ownTimes.end() &&
         std::find(at->second.begin(), at->second.end(), time) != at->second.end();
}

void OrbiTavlenSDK::Impl::noteOwnCommitLocked(const std::string& dirKey, uint64_t time) {
  if (dirKey.empty() || time == 0 || ownTime(dirKey, time)) return;
  auto at = ownTimes.find(dirKey);
  if (at == ownTimes.end()) {
    // Forgetting a folder's times only makes its echo count as a change.
    if (ownTimes.size() >= kOwnTimeFolders) ownTimes.erase(ownTimes.begin());
    at = ownTimes.emplace(dirKey, std::deque<uint64_t>()).first;
  }
  std::deque<uint64_t>& times = at->second;
  times.push_back(time);
  if (times.size() > kOwnTimesPerFolder) times.pop_front();
}

OrbiTavlenSDK::KeySet OrbiTavlenSDK::Impl::takeChanges(const tavlen::lite::RspMsgBody& rsp,
                                                       const std::string& cursorSent,
                                                       uint64_t epochSent, bool watch,
                                                       bool* overflow, KeySet* elsewhere) {
  const auto& feed = rsp.diskdirchangedtimestampgetmsgrsp_body();
  auto changed = std::make_shared<std::set<std::string>>();
  *elsewhere = std::make_shared<std::set<std::string>>();
  std::unique_lock<std::mutex> lock(stateMutex);
  // A commit of ours that the drive shows before its time reaches us would read as a change
  // made elsewhere: a report with an unknown time waits for the commits under way to end.
  if (!cursorSent.empty() && ownCommitsUnderWay > 0) {
    const bool unknown = std::any_of(
        feed.dir_list().begin(), feed.dir_list().end(),
        [this](const tavlen::lite::DiskDirTimeStamp& d) { return !ownTime(d.dir_key(), d.dir_mtime()); });
    if (unknown)
      ownCommitEnded.wait_for(lock, ownCommitWait, [this] { return ownCommitsUnderWay == 0; });
  }
  // Asked before a reset: the answer's position is not one the tree since listed from.
  if (epoch == epochSent) cursor = feed.server_version();
  // Marked by this client after its own commits.
  changed->swap(marked);
  if (!cursorSent.empty())
    for (const auto& d : feed.dir_list()) {
      changed->insert(d.dir_key());
      // The feed gives the time of the folder's latest change since the cursor: when a commit
      // of ours gave it that time, the change is ours.  Either way the feed has now reported
      // every commit up to that time.
      const bool own = ownTime(d.dir_key(), d.dir_mtime());
      auto at = ownTimes.find(d.dir_key());
      if (at != ownTimes.end()) {
        std::deque<uint64_t>& times = at->second;
        times.erase(std::remove_if(times.begin(), times.end(),
                                   [&d](uint64_t t) { return t <= d.dir_mtime(); }),
                    times.end());
        if (times.empty()) ownTimes.erase(at);
      }
      if (!own) (*elsewhere)->insert(d.dir_key());
    }
  // Without a cursor nothing says what changed since the caller last looked (a reset after its
  // listing): it must look at everything.  A watch that opens with no cursor only takes the
  // feed's position, as a listing does: its caller looks at everything once it has opened it,
  // and every listing with a position is asked after it (the cursor was still empty when it
  // was asked, and the service answers in turn), so nothing it could miss lies before it.  A
  // listing that went ahead without a position may have, and then the watch says overflow.
  const bool opening = cursorSent.empty() && watch && !unpositioned && epoch == epochSent;
  *overflow = (cursorSent.empty() && !opening) || feed.need_full_sync();
  return changed;
}

void OrbiTavlenSDK::fetchCloudDirChange(ChangeCallback done) {
  // A held fetch without a hold ends with its first answer.
  fetchCloudDirChange(std::move(done), std::chrono::milliseconds(0));
}

// ----- held change fetches -----
//
// A held fetch listens to the drive's change signal from its start, so that a change committed
// while its first request is out is not missed: heard then, the feed is asked again at once.
// Every step runs on the channel's loop; the signal's callback and addChangedDirkey only post.

uint64_t OrbiTavlenSDK::fetchCloudDirChange(ChangeCallback done, std::chrono::milliseconds hold) {
  Impl* impl = impl_.get();
  auto fetch = std::make_shared<Impl::HeldFetch>();
  fetch->done = std::move(done);
  fetch->hold = hold;
  {
    std::lock_guard<std::mutex> lock(impl->stateMutex);
    fetch->id = impl->nextFetch++;
  }
  impl->channel->post([impl, fetch] { impl->beginHeld(fetch); });
  return fetch->id;
}

void OrbiTavlenSDK::abandonCloudDirChange(uint64_t id) {
  Impl* impl = impl_.get();
  impl->channel->post([impl, id] {
    auto it = impl->held.find(id);
    if (it == impl->held.end()) return;
    std::shared_ptr<Impl::HeldFetch> fetch = it->second;
    fetch->abandoned = true;
    // An answer on its way ends it when it comes.
    if (!fetch->asking)
      impl->endHeld(fetch, std::make_shared<std::set<std::string>>(),
                    std::make_shared<std::set<std::string>>(), false, 0);
  });
}

void OrbiTavlenSDK::Impl::beginHeld(const std::shared_ptr<HeldFetch>& fetch) {
  held[fetch->id] = fetch;
  heldCount = held.size();
  fetch->service = channel->service();
  if (fetch->service && fetch->hold.count() > 0) {
    const uint64_t id = fetch->id;
    fetch->watch = fetch->service->watchChanges([this, id] {
      channel->post([this, id] { wakeHeld(id); });
    });
  }
  askHeld(fetch);
}

void OrbiTavlenSDK::Impl::askHeld(const std::shared_ptr<HeldFetch>& fetch) {
  std::string cursorSent;
  uint64_t epochSent;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    cursorSent = cursor;
    epochSent = epoch;
  }
  fetch->asking = true;
  fetch->holding = false;
  fetch->heard = false;
  tavlen::lite::ReqMsgBody body;
  body.mutable_diskdirchangedtimestampgetmsgreq_body()->set_local_version(cursorSent);
  channel->send(uin(), drivesvc::kCmdDirChanges, body,
                [this, fetch, cursorSent, epochSent](int code, tavlen::lite::RspMsgBody& rsp) {
                  answerHeld(fetch, code, rsp, cursorSent, epochSent);
                });
}

void OrbiTavlenSDK::Impl::answerHeld(const std::shared_ptr<HeldFetch>& fetch, int code,
                                     const tavlen::lite::RspMsgBody& rsp,
                                     const std::string& cursorSent, uint64_t epochSent) {
  fetch->asking = false;
  if (fetch->abandoned) {
    // Nobody takes the answer: the changes stay ahead of the cursor for the next fetch.
    endHeld(fetch, std::make_shared<std::set<std::string>>(),
            std::make_shared<std::set<std::string>>(), false, 0);
    return;
  }
  if (code != 0) {
    endHeld(fetch, nullptr, nullptr, false, code);
    return;
  }
  bool overflow = false;
  KeySet elsewhere;
  KeySet changed =
      takeChanges(rsp, cursorSent, epochSent, fetch->hold.count() > 0, &overflow, &elsewhere);
  if (!changed->empty() || overflow || fetch->over || fetch->hold.count() <= 0) {
    endHeld(fetch, changed, elsewhere, overflow, 0);
    return;
  }
  if (fetch->heard) {  // a change came while the feed was asked: it may not be in the answer
    askHeld(fetch);
    return;
  }
  fetch->holding = true;
  if (fetch->timer == 0) {
    std::weak_ptr<HeldFetch> weak = fetch;
    fetch->timer = channel->loop().post(
        [this, weak] {
          std::shared_ptr<HeldFetch> f = weak.lock();
          if (!f) return;
          f->timer = 0;
          f->over = true;
          if (f->holding) askHeld(f);
        },
        fetch->hold);
  }
}

void OrbiTavlenSDK::Impl::wakeHeld(uint64_t id) {
  auto it = held.find(id);
  if (it == held.end()) return;
  std::shared_ptr<HeldFetch> fetch = it->second;
  if (fetch->holding)
    askHeld(fetch);
  else if (fetch->asking)
    fetch->heard = true;
}

void OrbiTavlenSDK::Impl::endHeld(const std::shared_ptr<HeldFetch>& fetch, KeySet changed,
                                  KeySet elsewhere, bool overflow, int code) {
  held.erase(fetch->id);
  heldCount = held.size();
  fetch->holding = false;
  if (fetch->timer != 0) channel->loop().cancel(fetch->timer);
  fetch->timer = 0;
  // Waits at most for a signal callback in progress, which only posts to this loop.
  if (fetch->watch != 0) fetch->service->unwatchChanges(fetch->watch);
  fetch->watch = 0;
  fetch->service.reset();
  ChangeCallback done = std::move(fetch->done);
  if (done) done(std::move(changed), overflow, code, std::move(elsewhere));
}

void OrbiTavlenSDK::addChangedDirkey(const std::string& dirKey) {
  {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    impl_->marked.insert(dirKey);
  }
  // A held fetch reports it now.  One that begins after this look takes the mark with its
  // first answer.
  if (impl_->heldCount.load() == 0) return;
  Impl* impl = impl_.get();
  impl->channel->post([impl] {
    std::vector<uint64_t> ids;
    for (const auto& h : impl->held) ids.push_back(h.first);
    for (uint64_t id : ids) impl->wakeHeld(id);
  });
}

void OrbiTavlenSDK::setOwnCommitWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  impl_->ownCommitWait = wait;
}

void OrbiTavlenSDK::ownCommitBegins() {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  ++impl_->ownCommitsUnderWay;
}

void OrbiTavlenSDK::ownCommitEnds(const std::string& dirKey, uint64_t folderTime) {
  {
    std::lock_guard<std::mutex> lock(impl_->stateMutex);
    impl_->noteOwnCommitLocked(dirKey, folderTime);
    if (impl_->ownCommitsUnderWay > 0) --impl_->ownCommitsUnderWay;
  }
  impl_->ownCommitEnded.notify_all();
}

void OrbiTavlenSDK::addChangedFile(const FileItem& file) {
  if (file.pdir_key().empty()) return;
  // The tree first: a listing the mark brings about is asked for after the record is in.
  impl_->placeFile(file);
  addChangedDirkey(file.pdir_key());
}

// ----- recursive fetches -----

void OrbiTavlenSDK::fetchDirNumberRecursively(const std::string& dirKey, NumberCallback done) {
  impl_->startWalk(
      dirKey, true,
      [done](int64_t count, const std::string& path, bool finished, OrbiTavlenDataFrom, int code) {
        if (done) done(count, path, finished, code);
      });
}

void OrbiTavlenSDK::fetchDirFileListRecursively(const std::string& dirKey,
                                                RecursiveListCallback done) {
  impl_->startWalk(
      dirKey, false,
      [done](int64_t, const std::string& path, bool finished, OrbiTavlenDataFrom from, int code) {
        if (done) done(path, finished, from, code);
      });
}

void OrbiTavlenSDK::cancelRecursive() {
  std::lock_guard<std::mutex> lock(impl_->stateMutex);
  for (auto& walk : impl_->walks) walk->cancelled = true;
}

void OrbiTavlenSDK::Impl::startWalk(const std::string& key, bool counting, WalkReport report) {
  auto walk = std::make_shared<Walk>();
  walk->counting = counting;
  walk->report = std::move(report);
  walk->queue.emplace_back(key, std::string());
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    walks.insert(walk);
  }
  channel->post([this, walk] { stepWalk(walk); });
}

void OrbiTavlenSDK::Impl::endWalk(const std::shared_ptr<Walk>& walk, int code) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    walks.erase(walk);
  }
  walk->report(walk->count, std::string(), true, OrbiTavlenDataFromNone, code);
}

void OrbiTavlenSDK::Impl::stepWalk(std::shared_ptr<Walk> walk) {
  if (walk->cancelled) return endWalk(walk, kOrbiErrCancelled);
  if (walk->queue.empty()) return endWalk(walk, 0);
  std::pair<std::string, std::string> next = walk->queue.front();
  walk->queue.pop_front();
  listAll(next.first, [this, walk, next](int code, std::shared_ptr<std::vector<DirItem>> dirs,
                                         std::shared_ptr<std::vector<FileItem>> files) {
    if (code != 0) return endWalk(walk, code);
    if (walk->cancelled) return endWalk(walk, kOrbiErrCancelled);
    FetchFilter f;
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      f = filter;
    }
    auto pathOf = [&next](const std::string& name) {
      return next.second.empty() ? name : next.second + "\\" + name;
    };
    for (const DirItem& d : *dirs) {
      // The filter may ask the tree about the folder: no lock is held while it runs.
      OrbiTavlenAcceptStatus accept = f ? f(d.dir_key()) : OrbiTavlenAcceptAll;
      if (accept == OrbiTavlenAcceptReject) continue;
      walk->queue.emplace_back(d.dir_key(), pathOf(d.dir_name()));
      ++walk->count;
      if (!walk->counting)
        walk->report(walk->count, pathOf(d.dir_name()), false, OrbiTavlenDataFromServer, 0);
    }
    for (const FileItem& file : *files) {
      ++walk->count;
      if (!walk->counting)
        walk->report(walk->count, pathOf(file.filename()), false, OrbiTavlenDataFromServer, 0);
    }
    if (walk->counting) walk->report(walk->count, next.second, false, OrbiTavlenDataFromServer, 0);
    // The next folder is listed from a new task, so a long walk does not grow the stack.
    channel->post([this, walk] { stepWalk(walk); });
  });
}
