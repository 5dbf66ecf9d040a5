#include "kalderCore/public/common/DigestCache.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {
const wchar_t kTag[] = L"kd.DiskLib";
const wchar_t kCreate[] =
    L"CREATE TABLE IF NOT EXISTS _kd_disk_library_ (      _path_  TEXT    NOT NULL PRIMARY KEY "
    L"COLLATE NOCASE, _dgst_  TEXT    NOT NULL  );";
const wchar_t kSelect[] = L"SELECT _path_, _dgst_ FROM _kd_disk_library_;";
const wchar_t kInsert[] =
    L"INSERT OR REPLACE INTO _kd_disk_library_ (_path_, _dgst_) VALUES (?, ?);";
const wchar_t kDelete[] = L"DELETE FROM _kd_disk_library_ WHERE _path_= ? ;";

}  // namespace

std::wstring quotedPath(const FilePath& path) {
    std::wstring out = L"\"";
    for (wchar_t c : path.wstring()) {
        if (c == L'"' || c == L'&') out += L'&';
        out += c;
    }
    out += L'"';
    return out;
}

namespace {

// A path text kept by the library: a count of its holders, its length in bytes and the bytes
// after this header. Every wide character is written in the classic multibyte form (UTF-8 for
// every character, longer forms for values beyond U+10FFFF), so any wide text comes back as it
// was, in about a quarter of its wide size. The count needs no atomics: the library's lock
// guards every holder.
struct TextNode {
    uint32_t refs;
    uint32_t size;
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this + 1); }
};

int unitLength(uint32_t u) {
    if (u < 0x80) return 1;
    if (u < 0x800) return 2;
    if (u < 0x10000) return 3;
    if (u < 0x200000) return 4;
    if (u < 0x4000000) return 5;
    if (u < 0x80000000u) return 6;
    return 7;
}

unsigned char* putUnit(unsigned char* out, uint32_t u) {
    static const unsigned char kLead[8] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    const int n = unitLength(u);
    if (n == 1) {
        *out++ = static_cast<unsigned char>(u);
        return out;
    }
    const uint64_t v = u;
    const int extra = n - 1;
    // The lead byte carries the bits above the 6 of each following byte (none in the 7-byte form).
    *out++ = static_cast<unsigned char>(kLead[n] | (extra < 6 ? (v >> (6 * extra)) : 0));
    for (int i = extra - 1; i >= 0; --i)
        *out++ = static_cast<unsigned char>(0x80 | ((v >> (6 * i)) & 0x3F));
    return out;
}

// Reads the character that starts at `p` (written by putUnit); returns the position after it.
const unsigned char* nextUnit(const unsigned char* p, uint32_t& u) {
    const unsigned char b = *p++;
    if (b < 0x80) {
        u = b;
        return p;
    }
    int extra;
    uint64_t v;
    if (b < 0xE0) {
        extra = 1, v = b & 0x1F;
    } else if (b < 0xF0) {
        extra = 2, v = b & 0x0F;
    } else if (b < 0xF8) {
        extra = 3, v = b & 0x07;
    } else if (b < 0xFC) {
        extra = 4, v = b & 0x03;
    } else if (b < 0xFE) {
        extra = 5, v = b & 0x01;
    } else {
        extra = 6, v = 0;
    }
    for (int i = 0; i < extra; ++i) v = (v << 6) | (*p++ & 0x3F);
    u = static_cast<uint32_t>(v);
    return p;
}

// Position of a folded character in the order of paths (as FilePath compares them).
inline uint32_t unitOrder(wchar_t c) {
    uint32_t u = static_cast<uint32_t>(c);
    if (u >= 0xE000 && u <= 0xFFFF) return u + 0x100000;
    return u;
}

// A counted handle of one path text.
class PathRef {
public:
    PathRef() = default;
    explicit PathRef(const std::wstring& text) {
        size_t size = 0;
        for (wchar_t c : text) size += unitLength(static_cast<uint32_t>(c));
        node_ = static_cast<TextNode*>(std::malloc(sizeof(TextNode) + size));
        if (!node_) throw std::bad_alloc();
        node_->refs = 1;
        node_->size = static_cast<uint32_t>(size);
        unsigned char* out = node_->bytes();
        for (wchar_t c : text) out = putUnit(out, static_cast<uint32_t>(c));
    }
    // Bytes already in the compact form.
    PathRef(const unsigned char* bytes, size_t size) {
        node_ = static_cast<TextNode*>(std::malloc(sizeof(TextNode) + size));
        if (!node_) throw std::bad_alloc();
        node_->refs = 1;
        node_->size = static_cast<uint32_t>(size);
        if (size) std::memcpy(node_->bytes(), bytes, size);
    }
    PathRef(const PathRef& other) noexcept : node_(other.node_) {
        if (node_) ++node_->refs;
    }
    PathRef(PathRef&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    PathRef& operator=(PathRef other) noexcept {
        std::swap(node_, other.node_);
        return *this;
    }
    ~PathRef() {
        if (node_ && --node_->refs == 0) std::free(node_);
    }

    const unsigned char* begin() const { return node_ ? node_->bytes() : nullptr; }
    const unsigned char* end() const { return node_ ? node_->bytes() + node_->size : nullptr; }
    size_t size() const { return node_ ? node_->size : 0; }
    // The same characters, case included.
    bool sameText(const PathRef& other) const {
        return size() == other.size() &&
               (size() == 0 || std::memcmp(begin(), other.begin(), size()) == 0);
    }
    std::wstring wide() const {
        std::wstring out;
        out.reserve(size());
        uint32_t u;
        for (const unsigned char* p = begin(); p != end();) {
            p = nextUnit(p, u);
            out += static_cast<wchar_t>(u);
        }
        return out;
    }

private:
    TextNode* node_ = nullptr;
};

// The order of FilePath (characters folded to upper case, UTF-16 code-unit order), on the
// compact texts.
int comparePaths(const PathRef& a, const PathRef& b) {
    const unsigned char* p = a.begin();
    const unsigned char* q = b.begin();
    const unsigned char* pe = a.end();
    const unsigned char* qe = b.end();
    // Skip the equal bytes, then step back to the start of the character they stop in (the
    // same place in both texts, as the bytes before it are the same).
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && p[i] == q[i]) ++i;
    if (i < n)
        while (i > 0 && (p[i] & 0xC0) == 0x80) --i;
    p += i;
    q += i;
    while (p != pe && q != qe) {
        uint32_t x, y;
        p = nextUnit(p, x);
        q = nextUnit(q, y);
        if (x == y) continue;
        const wchar_t fx = foldPathChar(static_cast<wchar_t>(x));
        const wchar_t fy = foldPathChar(static_cast<wchar_t>(y));
        if (fx != fy) return unitOrder(fx) < unitOrder(fy) ? -1 : 1;
    }
    if (p == pe && q == qe) return 0;
    return p == pe ? -1 : 1;
}

struct PathLess {
    bool operator()(const PathRef& a, const PathRef& b) const { return comparePaths(a, b) < 0; }
};
struct PathEqual {
    bool operator()(const PathRef& a, const PathRef& b) const noexcept {
        return a.sameText(b) || comparePaths(a, b) == 0;
    }
};
// Alike for paths that differ only in case.
struct PathHash {
    size_t operator()(const PathRef& path) const noexcept {
        uint64_t h = 1469598103934665603ull;
        uint32_t u;
        for (const unsigned char* p = path.begin(); p != path.end();) {
            if (*p < 0x80) {
                u = *p++;
                if (u >= 'a' && u <= 'z') u -= 32;  // as foldPathChar folds ASCII
            } else {
                p = nextUnit(p, u);
                u = static_cast<uint32_t>(foldPathChar(static_cast<wchar_t>(u)));
            }
            h = (h ^ u) * 1099511628211ull;
        }
        return static_cast<size_t>(h);
    }
};

// A digest: the 20 bytes of 40 lower-case hexadecimal digits, or for any other text (which the
// library keeps as it was given) its number among such texts.
struct DigestKey {
    std::array<uint8_t, 20> bytes{};
    uint32_t other = 0;  // 0 for the 20 bytes, else 1 + the text's index
    bool operator==(const DigestKey& o) const { return other == o.other && bytes == o.bytes; }
};
struct DigestHash {
    size_t operator()(const DigestKey& d) const noexcept {
        uint64_t h;
        std::memcpy(&h, d.bytes.data(), sizeof h);
        return static_cast<size_t>(h ^ (uint64_t(d.other) * 0x9E3779B97F4A7C15ull));
    }
};

int hexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
}

// The 20 bytes of a text of exactly 40 lower-case hexadecimal digits; false for any other text.
bool parseDigest(const std::wstring& text, std::array<uint8_t, 20>& bytes) {
    if (text.size() != 40) return false;
    for (size_t i = 0; i < 20; ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Length of the well-formed UTF-8 text at the start of `s` up to its first zero byte, or -1
// when a byte before that is not well-formed UTF-8 (overlong forms, surrogates and values
// beyond U+10FFFF are not). Well-formed UTF-8 is already the compact form of its characters.
ptrdiff_t wellFormedUtf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        if (c == 0) break;
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        unsigned cp, min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return -1;
        }
        if (n - i <= static_cast<size_t>(extra)) return -1;
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return -1;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        i += extra + 1;
    }
    return static_cast<ptrdiff_t>(i);
}

// A stored text as the wide text conversion reads it, kept as its bytes when they are
// well-formed UTF-8 (as every row the library writes is).
struct ColumnText {
    const unsigned char* bytes = nullptr;
    size_t size = 0;
    bool wellFormed = true;
    std::wstring wide;  // when not well-formed
};
ColumnText columnText(const unsigned char* bytes, size_t size) {
    ColumnText out;
    const ptrdiff_t n = wellFormedUtf8(bytes, size);
    out.wellFormed = n >= 0;
    if (out.wellFormed) {
        out.bytes = bytes;
        out.size = static_cast<size_t>(n);
    } else {
        out.wide = fromUtf8(std::string(reinterpret_cast<const char*>(bytes), size));
    }
    return out;
}

// Appends a column's text up to its first zero byte (where its wide text ends), after its
// length.
void appendColumn(std::string& out, const db::ResultSet& rows, int column) {
    const SizedBytes raw = rows.getBlob(column);
    const void* zero = std::memchr(raw->data, 0, raw->size);
    const uint32_t size = static_cast<uint32_t>(
        zero ? static_cast<const unsigned char*>(zero) - raw->data : raw->size);
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(reinterpret_cast<const char*>(raw->data), size);
}

struct Pending {
    PathRef path;
    bool removal = false;
};

}  // namespace

struct DiskLibrary::Index {
    std::unordered_map<DigestKey, Pending, DigestHash> pending;  // digest -> change
    std::unordered_map<DigestKey, PathRef, DigestHash> stored;   // digest -> path
    // Path -> digest; paths that differ only in case are one.
    std::unordered_map<PathRef, DigestKey, PathHash, PathEqual> known;
    // Paths forgotten since the last write-back; their rows are deleted then, also rows that
    // were written by an earlier write-back.
    std::set<PathRef, PathLess> removed;
    // Rows to write at the next write-back, one per path, so that two paths with one content
    // both get their row.
    std::map<PathRef, DigestKey, PathLess> rows;
    // The rows read at opening, each as its path's and its digest's length and text, not yet
    // put into the maps: a run that asks nothing of the library never pays for them.
    std::string unread;
    // Digest texts other than 40 lower-case hexadecimal digits (kept as they were).
    std::vector<std::wstring> otherTexts;
    std::unordered_map<std::wstring, uint32_t> otherIds;

    // The key of a digest text; with `make` false, false when no key was ever made for it.
    bool keyOf(const std::wstring& text, bool make, DigestKey& key) {
        if (parseDigest(text, key.bytes)) return true;
        key.bytes.fill(0);
        auto it = otherIds.find(text);
        if (it != otherIds.end()) {
            key.other = it->second;
            return true;
        }
        if (!make) return false;
        otherTexts.push_back(text);
        key.other = static_cast<uint32_t>(otherTexts.size());
        otherIds.emplace(text, key.other);
        return true;
    }
    DigestKey keyOf(const ColumnText& text) {
        if (!text.wellFormed) return keyOf(text.wide);
        DigestKey key;
        if (text.size == 40) {
            bool hex = true;
            for (size_t i = 0; i < 20 && hex; ++i) {
                const int hi = hexValue(text.bytes[2 * i]);
                const int lo = hexValue(text.bytes[2 * i + 1]);
                hex = hi >= 0 && lo >= 0;
                if (hex) key.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
            }
            if (hex) return key;
        }
        if (text.size == 0) return keyOf(std::wstring());
        return keyOf(fromUtf8(std::string(reinterpret_cast<const char*>(text.bytes), text.size)));
    }
    DigestKey keyOf(const std::wstring& text) {
        DigestKey key;
        keyOf(text, true, key);
        return key;
    }
    std::wstring textOf(const DigestKey& key) const {
        if (key.other != 0) return otherTexts[key.other - 1];
        static const wchar_t kHex[] = L"0123456789abcdef";
        std::wstring out(40, L'0');
        for (size_t i = 0; i < 20; ++i) {
            out[2 * i] = kHex[key.bytes[i] >> 4];
            out[2 * i + 1] = kHex[key.bytes[i] & 0xF];
        }
        return out;
    }
    // Puts the rows read at opening into the maps in the order they were read.
    void readRows() {
        if (unread.empty()) return;
        std::string rows;
        rows.swap(unread);
        const unsigned char* at = reinterpret_cast<const unsigned char*>(rows.data());
        const unsigned char* end = at + rows.size();
        while (at < end) {
            uint32_t pathSize, digestSize;
            std::memcpy(&pathSize, at, sizeof pathSize);
            const unsigned char* path = at + sizeof pathSize;
            at = path + pathSize;
            std::memcpy(&digestSize, at, sizeof digestSize);
            const unsigned char* digest = at + sizeof digestSize;
            at = digest + digestSize;
            // A later row overwrites an earlier one with the same path or digest.
            const DigestKey d = keyOf(columnText(digest, digestSize));
            const ColumnText p = columnText(path, pathSize);
            stored[d] = know(p.wellFormed ? PathRef(p.bytes, p.size) : PathRef(p.wide), d);
        }
    }
    // Remembers path -> digest; answers the path text to keep elsewhere, shared with the
    // entry's own text when both are the very same.
    PathRef know(PathRef path, const DigestKey& digest) {
        auto it = known.emplace(path, digest);
        if (it.second) return path;
        it.first->second = digest;
        return it.first->first.sameText(path) ? it.first->first : path;
    }
};

DiskLibrary::DiskLibrary() : index_(new Index) {}

DiskLibrary* DiskLibrary::open(const FilePath& path, Error& error) {
    std::unique_ptr<DiskLibrary> lib(new DiskLibrary());
    lib->clock_ = &steadyTimeMillis;
    lib->database_ = std::make_shared<db::Database>(path, error);
    if (error.code() != 0) return nullptr;
    {
        db::Statement create(lib->database_.get(), kCreate);
        if (!create.execute(error)) return nullptr;
    }
    Index& index = *lib->index_;
    db::Statement select(lib->database_.get(), kSelect);
    db::ResultSet rows = select.executeQuery();
    while (rows.moveNext()) {
        appendColumn(index.unread, rows, 0);
        appendColumn(index.unread, rows, 1);
    }
    index.unread.shrink_to_fit();
    if (rows.error().code() != 0) {
        error = rows.error();
        return nullptr;
    }
    return lib.release();
}

DiskLibrary::~DiskLibrary() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    flushLocked();
}

void DiskLibrary::add(const FilePath& path, const DigestValue& digest) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::wstring d = digest.lowerStr();
    log(LogLevel::I, kTag, L"DiskLibrary + " + quotedPath(path) + L" [DIGEST] " + d);
    Index& index = *index_;
    index.readRows();
    const DigestKey key = index.keyOf(d);
    const PathRef p = index.know(PathRef(path.wstring()), key);
    index.pending[key] = Pending{p, false};
    index.rows[p] = key;
    index.removed.erase(p);
    countChange();
}

void DiskLibrary::remove(const FilePath& path) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Index& index = *index_;
    index.readRows();
    PathRef p(path.wstring());
    auto it = index.known.find(p);
    if (it == index.known.end()) return;
    const DigestKey d = it->second;
    if (it->first.sameText(p)) p = it->first;
    index.known.erase(it);
    auto pending = index.pending.find(d);
    if (pending != index.pending.end() && !pending->second.removal &&
        comparePaths(pending->second.path, p) == 0)
        pending->second.removal = true;
    index.rows.erase(p);
    index.removed.insert(p);
    countChange();
}

void DiskLibrary::countChange() {
    const int64_t now = clock_();
    if (pendingCount_++ == 0) flushAt_ = now + kMaxPendingMillis;
    // One transaction for many changes: a scan adds every new file it finds.
    if (pendingCount_ >= kMaxPending || now >= flushAt_) flushLocked();
}

void DiskLibrary::setClock(Clock clock) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    clock_ = clock ? std::move(clock) : Clock(&steadyTimeMillis);
    flushAt_ = clock_() + kMaxPendingMillis;
}

std::wstring DiskLibrary::findByDigest(const DigestValue& digest) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::wstring d = digest.lowerStr();
    Index& index = *index_;
    index.readRows();
    DigestKey key;
    if (index.keyOf(d, false, key)) {
        auto p = index.pending.find(key);
        if (p != index.pending.end()) {
            const std::wstring answer = p->second.removal ? std::wstring() : p->second.path.wide();
            log(LogLevel::I, kTag, L"DiskLibrary ! " + quotedPath(answer) + L" [DIGEST] " + d);
            return answer;
        }
        auto s = index.stored.find(key);
        if (s != index.stored.end()) {
            const std::wstring answer = s->second.wide();
            log(LogLevel::I, kTag, L"DiskLibrary !! " + quotedPath(answer) + L" [DIGEST] " + d);
            return answer;
        }
    }
    log(LogLevel::I, kTag, L"DiskLibrary ! <FAILED> [DIGEST] " + d);
    return std::wstring();
}

std::wstring DiskLibrary::digestOf(const FilePath& path) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Index& index = *index_;
    index.readRows();
    auto it = index.known.find(PathRef(path.wstring()));
    if (it == index.known.end()) return std::wstring();
    const std::wstring d = index.textOf(it->second);
    log(LogLevel::I, kTag, L"DiskLibrary > " + quotedPath(path) + L" [DIGEST] " + d);
    return d;
}

void DiskLibrary::flush() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    flushLocked();
}

void DiskLibrary::flushLocked() {
    Index& index = *index_;
    Error error;
    bool began = false;
    if (!index.rows.empty() || !index.removed.empty()) {
        db::Statement begin(database_.get(), L"BEGIN EXCLUSIVE;");
        began = begin.execute(error);
    }
    if (began) {
        // Removals first, so that a path added again after its removal keeps its new row.
        db::Statement del(database_.get(), kDelete);
        for (const auto& path : index.removed) {
            del.reset();
            del.bindText(1, path.wide());
            del.execute();
        }
    }
    for (auto& item : index.pending)
        if (!item.second.removal) index.stored[item.first] = std::move(item.second.path);
    if (began) {
        db::Statement insert(database_.get(), kInsert);
        for (const auto& row : index.rows) {
            insert.reset();
            insert.bindText(1, row.first.wide()).bindText(2, index.textOf(row.second));
            insert.execute();
        }
    }
    index.pending.clear();
    index.rows.clear();
    index.removed.clear();
    if (began) {
        db::Statement commit(database_.get(), L"COMMIT;");
        if (!commit.execute(error)) {
            db::Statement rollback(database_.get(), L"ROLLBACK;");
            rollback.execute(error);
        }
    }
    pendingCount_ = 0;
}

}  // namespace kalder
