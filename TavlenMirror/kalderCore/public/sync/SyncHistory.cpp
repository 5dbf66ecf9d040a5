#include "kalderCore/public/sync/SyncHistory.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/common/TextConv.h"
#include "platform/win/file_api.h"

namespace kalder {

const wchar_t* const SyncHistory::kFileName = L"synchist.db";
const size_t SyncHistory::kMaxRecords;

namespace {

const size_t kMaxDepth = 32;
const size_t kMaxFileSize = 256u << 20;

// ---- writing ----------------------------------------------------------------------------

// What one element of the file shows, taken from a kept record or from a caller's item.
struct ElementView {
    int64_t syncId, syncTime;
    int32_t from, op;
    const std::wstring& path;
    const std::wstring& second;
    int32_t type;
    int64_t size, patchedTime;
    int32_t errCode;
    const std::wstring& message;
};

void appendEscape(std::string& out, unsigned unit) {
    static const char* hex = "0123456789ABCDEF";
    const char text[6] = {'\\', 'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF],
                          hex[(unit >> 4) & 0xF], hex[unit & 0xF]};
    out.append(text, sizeof text);
}

// Characters written as they are, one byte each: all of U+0020..U+00FF but the double quote,
// the slash and the backslash.
inline bool isPlain(unsigned long c) {
    return c >= 0x20 && c <= 0xFF && c != '"' && c != '/' && c != '\\';
}

void appendString(std::string& out, const std::wstring& text) {
    out += '"';
    for (wchar_t wc : text) {
        const unsigned long c = static_cast<unsigned long>(static_cast<uint32_t>(wc));
        if (isPlain(c)) {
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

// A number as its decimal text between quotes (digits and a minus never need an escape).
void appendNumber(std::string& out, int64_t value) {
    char text[24];
    text[0] = '"';
    char* end = std::to_chars(text + 1, text + sizeof text - 1, value).ptr;
    *end++ = '"';
    out.append(text, static_cast<size_t>(end - text));
}

// One element, pretty-printed at the array's level, without a separator after it. Each member
// starts with the end of the one before, so every piece of fixed text is one append.
void appendElement(std::string& out, const ElementView& e) {
    auto fixed = [&out](const char* text, size_t length) { out.append(text, length); };
#define KD_HIST_TEXT(text) fixed(text, sizeof(text) - 1)
    KD_HIST_TEXT("    {\n        \"sync_id\": ");
    appendNumber(out, e.syncId);
    KD_HIST_TEXT(",\n        \"sync_time\": ");
    appendNumber(out, e.syncTime);
    KD_HIST_TEXT(",\n        \"from\": ");
    appendNumber(out, e.from);
    KD_HIST_TEXT(",\n        \"op\": ");
    appendNumber(out, e.op);
    KD_HIST_TEXT(",\n        \"path\": ");
    appendString(out, e.path);
    KD_HIST_TEXT(",\n        \"path_2nd\": ");
    appendString(out, e.second);
    KD_HIST_TEXT(",\n        \"type\": ");
    appendNumber(out, e.type);
    KD_HIST_TEXT(",\n        \"size\": ");
    appendNumber(out, e.size);
    KD_HIST_TEXT(",\n        \"patched_time\": ");
    appendNumber(out, e.patchedTime);
    KD_HIST_TEXT(",\n        \"err_code\": ");
    appendNumber(out, e.errCode);
    KD_HIST_TEXT(",\n        \"err_msg\": ");
    appendString(out, e.message);
    KD_HIST_TEXT("\n    }");
#undef KD_HIST_TEXT
}

// The text of an element apart from its three texts, and a little more, so that one reserve
// usually holds the whole document.
const size_t kElementBytes = 340;
// The history file is written in pieces of about this many bytes.
const size_t kWritePiece = 64 * 1024;

// ---- reading ----------------------------------------------------------------------------

// Stores a value read as long long in a field of type T; one out of T's range converts not.
template <class T>
bool storeInRange(long long v, T& out) {
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(v);
    return true;
}

// A number as a stream reads it: leading and trailing blanks allowed, nothing else.
template <class T>
bool toNumberAsStream(const std::wstring& text, T& out) {
    std::wistringstream in(text);
    long long v = 0;
    in >> v;
    if (in.fail()) return false;
    if (!in.eof()) in >> std::ws;
    if (!in.eof()) return false;
    return storeInRange(v, out);
}

// The text the writer produces (an optional minus and at most 18 digits, which cannot
// overflow) is read directly; anything else the way a stream reads it.
template <class T>
bool toNumber(const std::wstring& text, T& out) {
    const size_t n = text.size();
    const size_t first = (n > 0 && text[0] == L'-') ? 1 : 0;
    if (n > first && n - first <= 18) {
        long long v = 0;
        size_t i = first;
        for (; i < n && text[i] >= L'0' && text[i] <= L'9'; ++i) v = v * 10 + (text[i] - L'0');
        if (i == n) {
            if (first) v = -v;
            return storeInRange(v, out);
        }
    }
    return toNumberAsStream(text, out);
}

// A member that is missing or does not convert leaves the field at its default.
template <class T>
void setNumber(const std::wstring& text, T& field, T fallback) {
    if (!toNumber(text, field)) field = fallback;
}

bool readWholeFile(const FilePath& path, std::string& out, std::string& why) {
    // The history is the engine's own file: a FIFO, device or link in its place is refused
    // (never waited on), and so is a file larger than any history the engine writes.
    const int error =
        winplat::ReadRegularFile(path.native(), kMaxFileSize, &out, winplat::kNoFollow);
    if (error == 0) return true;
    if (error == ENOENT)
        why = "cannot open file " + path.native();
    else if (error == EFBIG)
        why = "file too large " + path.native();
    else if (error == EINVAL || error == ELOOP)
        why = "not a regular file " + path.native();
    else
        why = "cannot read file " + path.native() + ": " + std::strerror(error);
    return false;
}

// Order of records whose chain id is the same: their keys' order, that of the paths' quoted
// forms as plain text ('"' and '&' inside get a leading '&', a '"' closes the text).
int compareQuoted(const std::wstring& a, const std::wstring& b) {
    struct Quoted {
        const std::wstring& text;
        size_t at = 0;
        bool escaped = false;  // the '&' before text[at] was given
        bool closed = false;   // the closing '"' was given
        int64_t next() {
            if (at == text.size()) {
                if (closed) return std::numeric_limits<int64_t>::min();
                closed = true;
                return L'"';
            }
            const wchar_t c = text[at];
            if ((c == L'"' || c == L'&') && !escaped) {
                escaped = true;
                return L'&';
            }
            escaped = false;
            ++at;
            return c;
        }
    };
    Quoted x{a}, y{b};
    for (;;) {
        const int64_t cx = x.next(), cy = y.next();
        if (cx != cy) return cx < cy ? -1 : 1;
        if (cx == std::numeric_limits<int64_t>::min()) return 0;
    }
}

size_t hashOf(int64_t chainId, const std::wstring& path) {
    const uint64_t h = std::hash<std::wstring>()(path) ^
                       (static_cast<uint64_t>(chainId) * 0x9E3779B97F4A7C15ull);
    return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

// ---- order ------------------------------------------------------------------------------

// File order: newest run first, then chain id, newest patch, path ignoring case. Records equal
// in these four are written once; the one kept is the first by key, which is what `less` adds.
class SyncHistory::Order {
public:
    static int fileOrder(const Record& a, const Record& b) {
        if (a.syncTime != b.syncTime) return a.syncTime > b.syncTime ? -1 : 1;
        if (a.syncId != b.syncId) return a.syncId < b.syncId ? -1 : 1;
        if (a.patchedTime != b.patchedTime) return a.patchedTime > b.patchedTime ? -1 : 1;
        return a.path.compare(b.path);
    }
    // A total order (no two records share a chain id and a path), so that the result does not
    // depend on the sort's own choices.
    static bool less(const Record& a, const Record& b) {
        const int c = fileOrder(a, b);
        if (c != 0) return c < 0;
        return compareQuoted(a.path.wstring(), b.path.wstring()) < 0;
    }
};

// ---- reading ----------------------------------------------------------------------------

// Reads a document in one pass and hands over each element of its root as a record; members
// of other names and nested values are checked and passed over. Every byte is one character.
// Throws std::runtime_error on malformed text (the elements handed over so far stay handed).
class SyncHistory::Reader {
public:
    Reader(const char* data, size_t size) : s_(data), size_(size) {}

    template <class Take>
    void read(Take&& take) {
        skipSpace();
        if (pos_ >= size_) fail("unexpected end of data");
        const char c = s_[pos_];
        if (c == '{' || c == '[') {
            ++pos_;
            const char close = c == '{' ? '}' : ']';
            if (!take1(close)) {
                do {
                    if (c == '{') {
                        skipSpace();
                        if (pos_ >= size_ || s_[pos_] != '"') fail("expected key");
                        parseString(key_);
                        expect(':');
                    }
                    take(parseElement());
                } while (take1(','));
                expect(close);
            }
        } else {
            skipValue(0);
        }
        skipSpace();
        if (pos_ != size_) fail("garbage after data");
    }

private:
    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string(what) + " at offset " + std::to_string(pos_));
    }
    void skipSpace() {
        while (pos_ < size_ &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool take1(char c) {
        skipSpace();
        if (pos_ < size_ && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take1(c)) fail("unexpected character");
    }

    // An element of the root (depth 1): an object gives its members, anything else a record
    // of defaults.
    Record parseElement() {
        Record r;
        skipSpace();
        if (pos_ >= size_) fail("unexpected end of data");
        if (s_[pos_] != '{') {
            skipValue(1);
            return r;
        }
        ++pos_;
        if (take1('}')) return r;
        do {
            skipSpace();
            if (pos_ >= size_ || s_[pos_] != '"') fail("expected key");
            parseString(key_);
            expect(':');
            skipSpace();
            if (pos_ >= size_) fail("unexpected end of data");
            const char c = s_[pos_];
            if (c == '{' || c == '[') {
                skipValue(2);  // does not convert: the field keeps what it has
                continue;
            }
            if (c == '"')
                parseString(text_);
            else
                parseLiteral(text_);
            setMember(r);
        } while (take1(','));
        expect('}');
        return r;
    }

    // The member names of an element; any other name is passed over.
    enum Member { kOther, kSyncId, kSyncTime, kFrom, kOp, kPath, kSecond, kType, kSize,
                  kPatchedTime, kErrCode, kErrMsg };

    static bool named(const std::wstring& key, const char* name) {
        for (size_t i = 0; i < key.size(); ++i)
            if (key[i] != static_cast<wchar_t>(static_cast<unsigned char>(name[i]))) return false;
        return true;
    }
    // Chosen by length first: a member is read millions of times in a large history.
    static Member memberOf(const std::wstring& key) {
        switch (key.size()) {
            case 2: return named(key, "op") ? kOp : kOther;
            case 4:
                if (named(key, "from")) return kFrom;
                if (named(key, "path")) return kPath;
                if (named(key, "type")) return kType;
                if (named(key, "size")) return kSize;
                return kOther;
            case 7:
                if (named(key, "sync_id")) return kSyncId;
                if (named(key, "err_msg")) return kErrMsg;
                return kOther;
            case 8:
                if (named(key, "path_2nd")) return kSecond;
                if (named(key, "err_code")) return kErrCode;
                return kOther;
            case 9: return named(key, "sync_time") ? kSyncTime : kOther;
            case 12: return named(key, "patched_time") ? kPatchedTime : kOther;
            default: return kOther;
        }
    }

    void setMember(Record& r) const {
        const std::wstring& t = text_;
        switch (memberOf(key_)) {
            case kSyncId: setNumber<int64_t>(t, r.syncId, 0); break;
            case kSyncTime: setNumber<int64_t>(t, r.syncTime, 0); break;
            case kFrom: setNumber<int32_t>(t, r.from, 0); break;
            case kOp: setNumber<int32_t>(t, r.op, 0); break;
            case kPath: r.path = FilePath(t); break;
            case kSecond: r.second = FilePath(t); break;
            case kType: setNumber<int32_t>(t, r.type, '?'); break;
            case kSize: setNumber<int64_t>(t, r.size, 0); break;
            case kPatchedTime: setNumber<int64_t>(t, r.patchedTime, 0); break;
            case kErrCode: setNumber<int32_t>(t, r.errCode, 0); break;
            case kErrMsg: r.message = SharedText(t); break;
            case kOther: break;
        }
    }

    // Checks one value of any kind and passes over it.
    void skipValue(size_t depth) {
        if (depth > kMaxDepth) fail("nesting too deep");
        skipSpace();
        if (pos_ >= size_) fail("unexpected end of data");
        const char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            if (take1('}')) return;
            do {
                skipSpace();
                if (pos_ >= size_ || s_[pos_] != '"') fail("expected key");
                parseString(text_);
                expect(':');
                skipValue(depth + 1);
            } while (take1(','));
            expect('}');
        } else if (c == '[') {
            ++pos_;
            if (take1(']')) return;
            do {
                skipValue(depth + 1);
            } while (take1(','));
            expect(']');
        } else if (c == '"') {
            parseString(text_);
        } else {
            parseLiteral(text_);
        }
    }

    // true and false as their words, null as nothing, a number as its text.
    void parseLiteral(std::wstring& out) {
        out.clear();
        const size_t start = pos_;
        static const char* const words[] = {"true", "false", "null"};
        for (const char* w : words) {
            const size_t n = std::strlen(w);
            if (size_ - pos_ >= n && std::memcmp(s_ + pos_, w, n) == 0) {
                pos_ += n;
                if (w[0] != 'n') out.assign(w, w + n);
                return;
            }
        }
        if (pos_ < size_ && s_[pos_] == '-') ++pos_;
        while (pos_ < size_ &&
               (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-'))
            ++pos_;
        if (pos_ == start) fail("unexpected character");
        out.assign(s_ + start, s_ + pos_);
    }

    unsigned hex4() {
        if (pos_ + 4 > size_) fail("short \\u escape");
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

    void parseString(std::wstring& out) {
        out.clear();
        ++pos_;  // the opening quote
        while (true) {
            // The run of bytes that stand for themselves.
            const size_t run = pos_;
            while (pos_ < size_) {
                const unsigned char c = static_cast<unsigned char>(s_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            const size_t had = out.size();
            out.resize(had + (pos_ - run));
            for (size_t i = run; i < pos_; ++i)
                out[had + (i - run)] = static_cast<wchar_t>(static_cast<unsigned char>(s_[i]));
            if (pos_ >= size_) fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return;
            if (c < 0x20) fail("control character in string");
            parseEscape(out);
        }
    }

    void parseEscape(std::wstring& out) {
        if (pos_ >= size_) fail("unterminated escape");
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
                const unsigned u = hex4();
                if (u >= 0xD800 && u <= 0xDBFF && pos_ + 6 <= size_ && s_[pos_] == '\\' &&
                    s_[pos_ + 1] == 'u') {
                    const size_t save = pos_;
                    pos_ += 2;
                    const unsigned low = hex4();
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        out.push_back(
                            static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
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

    const char* const s_;
    const size_t size_;
    size_t pos_ = 0;
    std::wstring key_;   // the member name being read
    std::wstring text_;  // the scalar being read (reused: no allocation per member)
};

// ---- the history ------------------------------------------------------------------------

std::wstring SyncHistory::keyOf(int64_t chainId, const FilePath& path) {
    return std::to_wstring(chainId) + L"_" + quotePath(path.wstring());
}

std::string SyncHistory::toJson(const std::vector<SyncHistoryItem>& items) {
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
        const SyncHistoryItem& it = items[i];
        if (i > 0) out += ",\n";
        appendElement(out, ElementView{it.sync_id, it.sync_time, it.from, it.op,
                                       it.path.wstring(), it.path_2nd, it.type, it.size,
                                       it.patched_time, it.err_code, it.err_msg});
    }
    if (!items.empty()) out += '\n';
    out += "]\n";
    return out;
}

std::vector<SyncHistoryItem> SyncHistory::fromJson(const std::string& text) {
    std::vector<SyncHistoryItem> out;
    Reader(text.data(), text.size()).read([&out](Record&& r) { out.push_back(itemOf(r)); });
    return out;
}

SyncHistoryItem SyncHistory::itemOf(const Record& r) {
    SyncHistoryItem item;
    item.sync_id = r.syncId;
    item.sync_time = r.syncTime;
    item.from = r.from;
    item.op = r.op;
    item.path = r.path;
    item.path_2nd = r.second.wstring();
    item.type = r.type;
    item.size = r.size;
    item.patched_time = r.patchedTime;
    item.err_code = r.errCode;
    item.err_msg = r.message.str();
    return item;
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
        Reader(text.data(), text.size()).read([this](Record&& r) {
            const uint32_t at = recordFor(r.syncId, r.path);
            Record& kept = records_[at];
            const bool listed = kept.unsorted;
            kept = std::move(r);
            kept.unsorted = listed;
            if (!listed) {
                kept.unsorted = true;
                unsorted_.push_back(at);
            }
        });
    } catch (const std::exception& e) {
        resetLocked();
        KD_LOGE("kd.HIST", L"History DB read error: " << fromUtf8(e.what()));
    }
    // The copy served its reading only: none stays behind in the work folder.
    fileRemoveQuietly(copy.native());
}

SyncHistory::~SyncHistory() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    write();
}

uint32_t SyncHistory::recordFor(int64_t chainId, const FilePath& path) {
    if ((records_.size() + 1) * 2 > index_.size()) growIndex();
    const std::wstring& text = path.wstring();
    const size_t slot = slotOf(chainId, text, hashOf(chainId, text));
    if (index_[slot] != 0) return index_[slot] - 1;
    records_.emplace_back();
    Record& r = records_.back();
    r.syncId = chainId;
    r.path = path;
    r.unsorted = true;
    const uint32_t at = static_cast<uint32_t>(records_.size() - 1);
    unsorted_.push_back(at);
    index_[slot] = at + 1;
    return at;
}

size_t SyncHistory::slotOf(int64_t chainId, const std::wstring& path, size_t hash) const {
    const size_t mask = index_.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint32_t entry = index_[slot];
        if (entry == 0) return slot;
        const Record& r = records_[entry - 1];
        if (r.syncId == chainId && r.path.wstring() == path) return slot;
    }
}

void SyncHistory::growIndex() { rebuildIndex(std::max<size_t>(64, index_.size() * 2)); }

void SyncHistory::rebuildIndex(size_t slots) {
    std::vector<uint32_t>(slots).swap(index_);
    const size_t mask = index_.size() - 1;
    for (size_t i = 0; i < records_.size(); ++i) {
        const Record& r = records_[i];
        size_t slot = hashOf(r.syncId, r.path.wstring()) & mask;
        while (index_[slot] != 0) slot = (slot + 1) & mask;
        index_[slot] = static_cast<uint32_t>(i + 1);
    }
}

void SyncHistory::resetLocked() {
    std::vector<Record>().swap(records_);
    std::vector<uint32_t>().swap(index_);
    std::vector<uint32_t>().swap(order_);
    std::vector<uint32_t>().swap(unsorted_);
}

void SyncHistory::addRun(const SyncInfoPtr& run) {
    if (!run) return;
    // Visited in place: a copy of every result would come on top of the run's own at the
    // moment its memory is highest.
    const int64_t chainId = run->getChainId();
    run->withPatchResults([this, chainId](const PatchResultMap& results) {
        addResults(chainId, results);
    });
}

void SyncHistory::addResults(int64_t chainId, const PatchResultMap& results) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t now = clock_ ? clock_() : currentTimeMillis();
    // Room for every result as a new record, taken at once rather than by doubling: a first
    // run of many files would otherwise leave up to half of the vector unused.
    if (records_.capacity() < records_.size() + results.size())
        records_.reserve(records_.size() + results.size());
    SharedText lastMessage;  // most results share their message: keep one copy of it
    for (const auto& entry : results) {
        const PatchPtr& patch = entry.first;
        const _patch_result& result = entry.second;
        if (!patch) continue;
        const uint32_t at = recordFor(chainId, patch->path());
        Record& r = records_[at];
        if (!r.unsorted) {
            r.unsorted = true;
            unsorted_.push_back(at);
        }
        r.syncTime = now;
        r.from = patch->side;
        r.op = patch->operation;
        const FilePath& second = patch->secondaryPath();
        // No second path (a new item) is recorded as none, not as the invalid-path text.
        r.second = (second != FilePath::UNKNOWN && second != patch->path()) ? second : FilePath();
        r.type = patch->type();
        r.size = patch->size();
        r.patchedTime = result.finishTime;
        r.errCode = result.error.code();
        const std::wstring message = result.error.message().empty()
                                         ? errorTextOf(r.errCode)
                                         : result.error.message();
        if (lastMessage.str() != message) lastMessage = SharedText(message);
        r.message = lastMessage;
    }
}

std::vector<uint32_t> SyncHistory::writtenLocked() {
    if (!unsorted_.empty()) {
        auto less = [this](uint32_t a, uint32_t b) {
            return Order::less(records_[a], records_[b]);
        };
        // A loaded file is in order already, and a run's results mostly are.
        if (!std::is_sorted(unsorted_.begin(), unsorted_.end(), less))
            std::sort(unsorted_.begin(), unsorted_.end(), less);
        order_.erase(std::remove_if(order_.begin(), order_.end(),
                                    [this](uint32_t at) { return records_[at].unsorted; }),
                     order_.end());
        std::vector<uint32_t> merged;
        merged.reserve(order_.size() + unsorted_.size());
        std::merge(order_.begin(), order_.end(), unsorted_.begin(), unsorted_.end(),
                   std::back_inserter(merged), less);
        for (uint32_t at : unsorted_) records_[at].unsorted = false;
        order_.swap(merged);
        std::vector<uint32_t>().swap(unsorted_);
    }
    std::vector<uint32_t> written;
    written.reserve(std::min(order_.size(), kMaxRecords));
    for (uint32_t at : order_) {
        // Equal records are neighbours in the order; the first of them is written.
        if (!written.empty() && Order::fileOrder(records_[written.back()], records_[at]) == 0)
            continue;
        if (written.size() == kMaxRecords) break;
        written.push_back(at);
    }
    return written;
}

std::vector<SyncHistoryItem> SyncHistory::records() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<SyncHistoryItem> out;
    for (uint32_t at : writtenLocked()) out.push_back(itemOf(records_[at]));
    return out;
}

size_t SyncHistory::size() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return records_.size();
}

void SyncHistory::setClock(std::function<int64_t()> clock) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void SyncHistory::write() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::vector<uint32_t> written = writtenLocked();
    std::string why;
    const bool ok = fileWriteReplacing(
        path_,
        [this, &written](const FileWriteSink& sink) {
            // The text goes out a piece at a time: written whole it was several megabytes held
            // at the end of every big run.
            std::string text;
            text.reserve(kWritePiece + kElementBytes);
            text += "[\n";
            for (size_t i = 0; i < written.size(); ++i) {
                const Record& r = records_[written[i]];
                if (i > 0) text += ",\n";
                appendElement(text, ElementView{r.syncId, r.syncTime, r.from, r.op,
                                                r.path.wstring(), r.second.wstring(), r.type,
                                                r.size, r.patchedTime, r.errCode, r.message.str()});
                if (text.size() >= kWritePiece) {
                    if (!sink(text.data(), text.size())) return;
                    text.clear();
                }
            }
            if (!written.empty()) text += '\n';
            text += "]\n";
            sink(text.data(), text.size());
        },
        why);
    if (!ok) KD_LOGE("kd.SYNC", L" History DB write error: " << fromUtf8(why));
    // Held whole, the records grew with every path ever synced (about a tenth of a kilobyte
    // a file), though no more than kMaxRecords of them ever reach the file.
    keepOnlyLocked(written);
}

void SyncHistory::keepOnlyLocked(const std::vector<uint32_t>& written) {
    if (written.size() == records_.size()) return;
    std::vector<Record> kept;
    kept.reserve(written.size());
    for (uint32_t at : written) kept.push_back(std::move(records_[at]));
    records_.swap(kept);
    std::vector<Record>().swap(kept);
    size_t slots = 64;
    while (slots < (records_.size() + 1) * 2) slots *= 2;
    rebuildIndex(slots);
    // They are in file order already, and none waits to be sorted.
    std::vector<uint32_t> order(records_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    order_.swap(order);
    std::vector<uint32_t>().swap(unsorted_);
}

void SyncHistory::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    resetLocked();
    write();
}

}  // namespace kalder
