#include "kalderCore/public/sync/SyncHistory.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

const wchar_t* const SyncHistory::kFileName = L"synchist.db";

namespace {

const size_t kMaxDepth = 32;
const size_t kMaxFileSize = 256u << 20;

// ---- writing ----------------------------------------------------------------------------

void appendEscape(std::string& out, unsigned unit) {
    static const char* hex = "0123456789ABCDEF";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
}

void appendString(std::string& out, const std::wstring& text) {
    out += '"';
    for (wchar_t wc : text) {
        const unsigned long c = static_cast<unsigned long>(static_cast<uint32_t>(wc));
        if (c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) ||
            (c >= 0x5D && c <= 0xFF)) {
            out += static_cast<char>(static_cast<unsigned char>(c));
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '/') {
            out += "\\/";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c > 0xFFFF && c <= 0x10FFFF) {
            const unsigned long v = c - 0x10000;
            appendEscape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            appendEscape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
            appendEscape(out, static_cast<unsigned>(std::min(c, 0xFFFFul)));
        }
    }
    out += '"';
}

// ---- reading ----------------------------------------------------------------------------

// A JSON value reduced to what the history needs: a text for scalars, members for objects,
// elements for arrays.
struct JsonValue {
    enum Kind { Scalar, Object, Array } kind = Scalar;
    std::wstring text;
    std::vector<std::pair<std::wstring, JsonValue>> children;
};

class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) {}

    JsonValue parseDocument() {
        JsonValue v = parseValue(0);
        skipSpace();
        if (pos_ != s_.size()) fail("garbage after data");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string(what) + " at offset " + std::to_string(pos_));
    }
    void skipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool take(char c) {
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) fail("unexpected character");
    }

    JsonValue parseValue(size_t depth) {
        if (depth > kMaxDepth) fail("nesting too deep");
        skipSpace();
        if (pos_ >= s_.size()) fail("unexpected end of data");
        JsonValue v;
        const char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            v.kind = JsonValue::Object;
            if (take('}')) return v;
            do {
                skipSpace();
                if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected key");
                std::wstring key = parseString();
                expect(':');
                v.children.emplace_back(std::move(key), parseValue(depth + 1));
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++pos_;
            v.kind = JsonValue::Array;
            if (take(']')) return v;
            do {
                v.children.emplace_back(std::wstring(), parseValue(depth + 1));
            } while (take(','));
            expect(']');
        } else if (c == '"') {
            v.text = parseString();
        } else {
            parseLiteral(v.text);
        }
        return v;
    }

    void parseLiteral(std::wstring& out) {
        const size_t start = pos_;
        static const char* words[] = {"true", "false", "null"};
        for (const char* w : words) {
            const size_t n = std::strlen(w);
            if (s_.compare(pos_, n, w) == 0) {
                pos_ += n;
                if (w[0] != 'n') out.assign(w, w + n);
                return;
            }
        }
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        while (pos_ < s_.size() &&
               (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
            ++pos_;
        if (pos_ == start) fail("unexpected character");
        out.assign(s_.begin() + static_cast<ptrdiff_t>(start),
                   s_.begin() + static_cast<ptrdiff_t>(pos_));
    }

    unsigned hex4() {
        if (pos_ + 4 > s_.size()) fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("bad \\u escape");
        }
        return v;
    }

    std::wstring parseString() {
        ++pos_;  // the opening quote
        std::wstring out;
        while (true) {
            if (pos_ >= s_.size()) fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') break;
            if (c < 0x20) fail("control character in string");
            if (c != '\\') {
                out.push_back(static_cast<wchar_t>(c));  // every byte is one character
                continue;
            }
            if (pos_ >= s_.size()) fail("unterminated escape");
            const char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back(L'"'); break;
                case '\\': out.push_back(L'\\'); break;
                case '/': out.push_back(L'/'); break;
                case 'b': out.push_back(L'\b'); break;
                case 'f': out.push_back(L'\f'); break;
                case 'n': out.push_back(L'\n'); break;
                case 'r': out.push_back(L'\r'); break;
                case 't': out.push_back(L'\t'); break;
                case 'u': {
                    unsigned u = hex4();
                    if (u >= 0xD800 && u <= 0xDBFF && pos_ + 6 <= s_.size() && s_[pos_] == '\\' &&
                        s_[pos_ + 1] == 'u') {
                        const size_t save = pos_;
                        pos_ += 2;
                        const unsigned low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) +
                                                               (low - 0xDC00)));
                            break;
                        }
                        pos_ = save;
                    }
                    out.push_back(static_cast<wchar_t>(u));
                    break;
                }
                default: fail("bad escape");
            }
        }
        return out;
    }

    const std::string& s_;
    size_t pos_ = 0;
};

// A number as a stream would read it: leading and trailing blanks allowed, nothing else.
template <class T>
bool toNumber(const std::wstring& text, T& out) {
    std::wistringstream in(text);
    long long v = 0;
    in >> v;
    if (in.fail()) return false;
    if (!in.eof()) in >> std::ws;
    if (!in.eof()) return false;
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(v);
    return true;
}

SyncHistoryItem itemOf(const JsonValue& element) {
    SyncHistoryItem item;
    if (element.kind != JsonValue::Object) return item;
    for (const auto& member : element.children) {
        const std::wstring& key = member.first;
        const JsonValue& v = member.second;
        if (v.kind != JsonValue::Scalar) continue;  // does not convert: the default stays
        const std::wstring& t = v.text;
        SyncHistoryItem d;
        if (key == L"sync_id") {
            if (!toNumber(t, item.sync_id)) item.sync_id = d.sync_id;
        } else if (key == L"sync_time") {
            if (!toNumber(t, item.sync_time)) item.sync_time = d.sync_time;
        } else if (key == L"from") {
            if (!toNumber(t, item.from)) item.from = d.from;
        } else if (key == L"op") {
            if (!toNumber(t, item.op)) item.op = d.op;
        } else if (key == L"path") {
            item.path = FilePath(t);
        } else if (key == L"path_2nd") {
            item.path_2nd = t;
        } else if (key == L"type") {
            if (!toNumber(t, item.type)) item.type = d.type;
        } else if (key == L"size") {
            if (!toNumber(t, item.size)) item.size = d.size;
        } else if (key == L"patched_time") {
            if (!toNumber(t, item.patched_time)) item.patched_time = d.patched_time;
        } else if (key == L"err_code") {
            if (!toNumber(t, item.err_code)) item.err_code = d.err_code;
        } else if (key == L"err_msg") {
            item.err_msg = t;
        }
    }
    return item;
}

// File order: newest run first, then chain id, newest patch, path.
bool fileOrder(const SyncHistoryItem& a, const SyncHistoryItem& b) {
    if (a.sync_time != b.sync_time) return a.sync_time > b.sync_time;
    if (a.sync_id != b.sync_id) return a.sync_id < b.sync_id;
    if (a.patched_time != b.patched_time) return a.patched_time > b.patched_time;
    return a.path.compare(b.path) < 0;
}

bool readWholeFile(const FilePath& path, std::string& out, std::string& why) {
    std::ifstream in(path.native(), std::ios::binary);
    if (!in) {
        why = "cannot open file " + path.native();
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<size_t>(size) > kMaxFileSize) {
        why = "file too large " + path.native();
        return false;
    }
    in.seekg(0);
    out.resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(&out[0], size)) {
        why = "cannot read file " + path.native();
        return false;
    }
    return true;
}

bool writeWholeFile(const FilePath& path, const std::string& text, std::string& why) {
    return fileWriteReplacing(path, text, why);
}

}  // namespace

std::wstring SyncHistory::keyOf(int64_t chainId, const FilePath& path) {
    return std::to_wstring(chainId) + L"_" + quotePath(path.wstring());
}

std::string SyncHistory::toJson(const std::vector<SyncHistoryItem>& items) {
    std::string out = "[\n";
    const std::string in1(4, ' '), in2(8, ' ');
    for (size_t i = 0; i < items.size(); ++i) {
        const SyncHistoryItem& it = items[i];
        const std::pair<const char*, std::wstring> members[] = {
            {"sync_id", std::to_wstring(it.sync_id)},
            {"sync_time", std::to_wstring(it.sync_time)},
            {"from", std::to_wstring(it.from)},
            {"op", std::to_wstring(it.op)},
            {"path", it.path.wstring()},
            {"path_2nd", it.path_2nd},
            {"type", std::to_wstring(it.type)},
            {"size", std::to_wstring(it.size)},
            {"patched_time", std::to_wstring(it.patched_time)},
            {"err_code", std::to_wstring(it.err_code)},
            {"err_msg", it.err_msg},
        };
        out += in1 + "{\n";
        const size_t count = sizeof(members) / sizeof(members[0]);
        for (size_t m = 0; m < count; ++m) {
            out += in2 + "\"" + members[m].first + "\": ";
            appendString(out, members[m].second);
            if (m + 1 < count) out += ',';
            out += '\n';
        }
        out += in1 + "}";
        if (i + 1 < items.size()) out += ',';
        out += '\n';
    }
    out += "]\n";
    return out;
}

std::vector<SyncHistoryItem> SyncHistory::fromJson(const std::string& text) {
    Parser parser(text);
    JsonValue root = parser.parseDocument();
    std::vector<SyncHistoryItem> out;
    for (const auto& child : root.children) out.push_back(itemOf(child.second));
    return out;
}

std::unique_ptr<SyncHistory> SyncHistory::open(const FilePath& file, Error& error) {
    std::unique_ptr<SyncHistory> history(new SyncHistory(file, error));
    if (error.code() != 0) return nullptr;
    return history;
}

SyncHistory::SyncHistory(const FilePath& file, Error& error)
    : path_(file), clock_(currentTimeMillis) {
    error.clear();
    // Read a copy, so that a writer replacing the file meanwhile cannot disturb the reading.
    const FilePath copy(file.wstring() + L".tmp");
    Error copyError;
    const FilePath& source = fileCopy(file, copy, copyError) ? copy : file;
    std::string text, why;
    try {
        if (!readWholeFile(source, text, why)) throw std::runtime_error(why);
        for (SyncHistoryItem& item : fromJson(text)) {
            const std::wstring key = keyOf(item.sync_id, item.path);
            items_[key] = std::move(item);
        }
    } catch (const std::exception& e) {
        items_.clear();
        KD_LOGE("kd.HIST", L"History DB read error: " << fromUtf8(e.what()));
    }
}

SyncHistory::~SyncHistory() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    write();
    items_.clear();
}

void SyncHistory::addRun(const SyncInfoPtr& run) {
    if (!run) return;
    addResults(run->getChainId(), run->getPatchResults());
}

void SyncHistory::addResults(int64_t chainId, const PatchResultMap& results) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t now = clock_ ? clock_() : currentTimeMillis();
    for (const auto& entry : results) {
        const PatchPtr& patch = entry.first;
        const _patch_result& result = entry.second;
        if (!patch) continue;
        SyncHistoryItem& item = items_[keyOf(chainId, patch->path())];
        item = SyncHistoryItem();
        item.sync_id = chainId;
        item.sync_time = now;
        item.from = patch->side;
        item.op = patch->operation;
        item.path = patch->path();
        const FilePath& second = patch->secondaryPath();
        // No second path (a new item) is recorded as none, not as the invalid-path text.
        if (second != FilePath::UNKNOWN && second != patch->path())
            item.path_2nd = second.wstring();
        item.type = patch->type();
        item.size = patch->size();
        item.patched_time = result.finishTime;
        item.err_code = result.error.code();
        item.err_msg =
            result.error.message().empty() ? errorTextOf(item.err_code) : result.error.message();
    }
}

std::vector<SyncHistoryItem> SyncHistory::sortedLocked() {
    std::vector<SyncHistoryItem> all;
    all.reserve(items_.size());
    for (const auto& entry : items_) all.push_back(entry.second);
    std::stable_sort(all.begin(), all.end(), fileOrder);
    // Records equal in all four sort keys collapse into the first.
    auto last =
        std::unique(all.begin(), all.end(), [](const SyncHistoryItem& a, const SyncHistoryItem& b) {
            return !fileOrder(a, b) && !fileOrder(b, a);
        });
    all.erase(last, all.end());
    if (all.size() > kMaxRecords) all.resize(kMaxRecords);
    return all;
}

std::vector<SyncHistoryItem> SyncHistory::records() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sortedLocked();
}

size_t SyncHistory::size() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return items_.size();
}

void SyncHistory::setClock(std::function<int64_t()> clock) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void SyncHistory::write() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string why;
    if (!writeWholeFile(path_, toJson(sortedLocked()), why))
        KD_LOGE("kd.SYNC", L" History DB write error: " << fromUtf8(why));
}

void SyncHistory::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    items_.clear();
    write();
}

}  // namespace kalder
