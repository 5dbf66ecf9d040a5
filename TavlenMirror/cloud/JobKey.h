#pragma once
// Keys of the cloud network jobs: the job's fixed word, then each identifying value as its
// length in decimal, a colon and its raw bytes.  The lengths keep the parts apart, so two
// requests whose values merely concatenate to the same bytes ("ab"+"c", "a"+"bc") never share
// a key.  Retry control remembers failed requests under these keys.
//
//   JobKey("MakeDirAction").add(parentKey).add("Docs").text()
//     == "MakeDirAction" "20:" <20 key bytes> "4:Docs"
#include <string>

class JobKey {
 public:
  explicit JobKey(const std::string& word) : text_(word) {}
  JobKey& add(const std::string& part) {
    text_ += std::to_string(part.size());
    text_ += ':';
    text_ += part;
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
