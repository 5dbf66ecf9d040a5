/*
 * Answers path queries by walking down from the root: each step fetches one folder's listing,
 * which fills the tree, then looks the longer path up there. Steps chain through the fetch
 * callbacks, so nothing blocks. Listings already held are reused, so a folder created elsewhere is
 * not seen until reset() or a fresh fetchDirFileList of its parent.
 */
#include "platform/drivesdk/OrbiTavlenPathSDK.h"

#include <memory>

namespace {

// Resolves the components one folder at a time: from the tree when the folder was listed,
// else by listing it first.
void resolveStep(OrbiTavlenSDK* tree, std::string key, std::shared_ptr<std::list<std::string>> done,
                 std::shared_ptr<std::list<std::string>> rest, std::string rootKey,
                 OrbiTavlenPathSDK::DirCallback callback) {
  // Reached only for a query without components, as the recursion below stops before rest runs
  // out; the root is then the answer.
  if (rest->empty()) {
    tree->fetchDirFileList(
        key,
        [tree, key, rootKey, done, callback](OrbiTavlenSDK::DirList, OrbiTavlenSDK::FileList,
                                             bool finished, OrbiTavlenDataFrom, int code) {
          if (!finished) return;
          // The folder itself: from the tree, which its parent's listing (or the root) filled.
          OrbiTavlenSDK::DirItemPtr dir =
              code == 0 ? tree->queryDirAtPath(rootKey, *done) : nullptr;
          if (callback) callback(dir);
        },
        true);
    return;
  }
  tree->fetchDirFileList(
      key,
      [tree, rootKey, done, rest, callback](OrbiTavlenSDK::DirList, OrbiTavlenSDK::FileList,
                                            bool finished, OrbiTavlenDataFrom, int code) {
        if (!finished) return;
        if (code != 0) {
          if (callback) callback(nullptr);
          return;
        }
        // The name moves from rest to done before the lookup, so done is the full path from the
        // root. For {"Docs", "2024"} the lookups are {"Docs"}, then {"Docs", "2024"}.
        done->push_back(rest->front());
        rest->pop_front();
        // Also empty when reset() cleared the root's listing midway.
        OrbiTavlenSDK::DirItemPtr next = tree->queryDirAtPath(rootKey, *done);
        if (!next) {
          if (callback) callback(nullptr);
          return;
        }
        // The last folder is not listed itself: two components cost at most two listings.
        if (rest->empty()) {
          if (callback) callback(next);
          return;
        }
        resolveStep(tree, next->dir_key(), done, rest, rootKey, callback);
      },
      true);
}

}  // namespace

OrbiTavlenPathSDK::OrbiTavlenPathSDK() : tree_(new OrbiTavlenSDK) {}

OrbiTavlenPathSDK::~OrbiTavlenPathSDK() = default;

void OrbiTavlenPathSDK::reset() { tree_->reset(); }

void OrbiTavlenPathSDK::registerContext(std::shared_ptr<OrbiTavlenSDKContext> context) {
  tree_->registerContext(std::move(context));
}

void OrbiTavlenPathSDK::queryDirAtPath(const std::string& rootKey,
                                       const std::list<std::string>& components, DirCallback done) {
  // Shared by all steps; the copy lets the caller's list go once this returns.
  auto resolved = std::make_shared<std::list<std::string>>();
  auto rest = std::make_shared<std::list<std::string>>(components);
  resolveStep(tree_.get(), rootKey, resolved, rest, rootKey, std::move(done));
}

void OrbiTavlenPathSDK::fetchDirFileList(const std::string& dirKey,
                                         OrbiTavlenSDK::ListCallback done) {
  // A successful listing also replaces the folder's entry in the tree, which later path queries
  // read.
  tree_->fetchDirFileList(dirKey, std::move(done), false);
}

void OrbiTavlenPathSDK::setService(std::shared_ptr<drivesvc::DriveService> service) {
  tree_->setService(std::move(service));
}

void OrbiTavlenPathSDK::setRequestTimeout(std::chrono::milliseconds timeout) {
  tree_->setRequestTimeout(timeout);
}
