// Helpers of the network library's tests: a private home, a push SDK that records what it is
// asked to send, and a network manager with its push channel on that SDK.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/WireLog.h"
#include "platform/lyrn/LyrnSDK.h"

namespace wiretest {

// HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR under a fresh folder (with the product folder).
inline std::string UsePrivateRoot(const char* tag) {
  std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return std::string();
  std::filesystem::create_directories(tmpl + "/data/Zenvoro/TavlenDesk");
  std::filesystem::create_directories(tmpl + "/run");
  setenv("HOME", tmpl.c_str(), 1);
  setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (tmpl + "/run").c_str(), 1);
  return tmpl;
}

inline void RemoveRoot(const std::string& root) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Records every request; the test answers through the recorded callback, standing for the
// SDK's thread.
class RecordingSdk : public LyrnSDK {
 public:
  struct Sent {
    std::string body;
    std::string command;
    uint32_t timeoutMs;
    std::shared_ptr<LyrnTransferCallback> callback;
    int64_t id;
  };

  int64_t sendRequest(const orbi::strutf8& body, const orbi::strutf8& command, uint32_t timeoutMs,
                      std::shared_ptr<LyrnTransferCallback> callback) override {
    std::lock_guard<std::mutex> lock(mutex);
    int64_t id = nextId++;
    sent.push_back(Sent{body, command, timeoutMs, callback, id});
    return id;
  }

  Sent Last() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.back();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }

  std::mutex mutex;
  std::vector<Sent> sent;
  int64_t nextId = 1;
};

// Log lines of the network library, as (module, text).
class LogCapture {
 public:
  LogCapture() {
    wirelog::SetObserverForTesting([this](int, const std::string& module, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.emplace_back(module, text);
    });
  }
  ~LogCapture() { wirelog::SetObserverForTesting(nullptr); }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& l : lines) {
      if (l.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> lines;
};

}  // namespace wiretest
