// Per-account store file: opening with the mark check, resets, and backups of database files.

#include "common/StoreReset.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/DiskUtilString.h"
#include "common/BtreeEngine.h"
#include "common/DeviceDbOps.h"
#include "common/DiskLog.h"
#include "common/SharedConstants.h"
#include "platform/win/special_folders.h"

namespace VurUrar {

namespace {

const unsigned char kMark[16] = {'O', 'm', 'b', 'r', 'i', 'x', ' ', 'D', 'a', 't', 'a', ' ', '1', '0', '8', 0};
const wchar_t kModule[] = L"OmbrixCommon";

void StoreLog(const wchar_t* source, int line, const wchar_t* function, const wchar_t* format,
              const std::wstring& a, const std::wstring& b = std::wstring()) {
    CDiskLog::LogThreadSafe(source, line, function, 2, kModule, format, a.c_str(), b.c_str());
}

std::string utf8(const std::wstring& w) { return DiskUtil::Utf8FromWS(w); }
std::wstring wide(const std::string& s) { return DiskUtil::Utf8ToWS(s); }

// A file name given by a caller: one plain component.
bool plainName(const std::wstring& name) { return devicedb::IsPlainFileName(name); }

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensureDir(const std::string& p) {
    if (mkdir(p.c_str(), 0700) == 0) return true;
    return errno == EEXIST && isDir(p);
}

std::string appData(bool create) { return winplat::SpecialFolder(CSIDL_APPDATA, create); }

// "<appdata>/Zenvoro/TavlenDesk", created when asked; empty on failure.
std::string dataFolder(bool create) {
    std::string app = appData(create);
    if (app.empty()) return std::string();
    std::string dir = app + "/Zenvoro";
    if (create ? !ensureDir(dir) : !isDir(dir)) return std::string();
    dir += "/TavlenDesk";
    if (create ? !ensureDir(dir) : !isDir(dir)) return std::string();
    return dir;
}

void truncateFile(const std::string& p) {
    int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (ftruncate(fd, 0) == 0) fsync(fd);
    close(fd);
}

// First free name of the form "<path>.bad", "<path>.bad.1", ...
std::string asideName(const std::string& path) {
    std::string p = path + ".bad";
    for (int i = 1; i < 100 && access(p.c_str(), F_OK) == 0; ++i) p = path + ".bad." + std::to_string(i);
    return p;
}

// Checks the mark of an existing store file.  1: usable (absent, empty or marked, or held by
// another writer, which the open will refuse); 0: the file could not be read.
int checkMark(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 1 : 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 1;
    }
    unsigned char head[16];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t r = pread(fd, head + got, sizeof head - got, off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            close(fd);
            return 0;  // a read error is not a reason to throw the file away
        }
        if (r == 0) break;
        got += size_t(r);
    }
    if (got == 0 || (got == sizeof head && memcmp(head, kMark, sizeof head) == 0)) {
        close(fd);
        return 1;
    }
    // Not a store: keep its bytes beside it and start an empty store.
    std::string aside = asideName(path);
    bool moved = rename(path.c_str(), aside.c_str()) == 0;
    close(fd);
    if (!moved) return 0;
    std::string journal = BtJournalPath(path);
    if (access(journal.c_str(), F_OK) == 0) rename(journal.c_str(), asideName(journal).c_str());
    StoreLog(L"src\\VurUrarDb", __LINE__, L"VurUrar::CVurUrarDb::Open",
             L"Store file without its mark moved aside: %ls -> %ls", wide(path), wide(aside));
    return 1;
}

}  // namespace

CVurUrarDb::CVurUrarDb() = default;

CVurUrarDb::~CVurUrarDb() {
    if (m_flush) {
        try {
            Flush();
        } catch (...) {
        }
    }
}

int CVurUrarDb::Open(const std::wstring& name) {
    if (!plainName(name)) return 0;
    std::string dir = dataFolder(true);
    if (dir.empty()) return 0;
    std::string path = dir + "/" + utf8(name);
    if (!checkMark(path)) return 0;
    std::wstring wpath = wide(path);
    if (CBTree::Open(wpath) != 0) return 0;
    m_path = wpath;
    return 1;
}

void CVurUrarDb::Reset() {
    Close();
    if (m_path.empty()) return;
    StoreLog(L"src\\VurUrarDb", 33, L"VurUrar::CVurUrarDb::Reset", L"Clear cached database file %ls", m_path);
    std::string path = utf8(m_path);
    truncateFile(path);
    truncateFile(BtJournalPath(path));
    m_flush = 0;
}

void CVurUrarDb::ClearDBData(const std::wstring& name) {
    Close();
    if (name.empty() || !plainName(name)) return;
    std::string app = appData(false);
    if (app.empty()) return;
    std::string path = app + "/Zenvoro/TavlenDesk/" + utf8(name);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    StoreLog(L"src\\VurUrarDb", 177, L"VurUrar::CVurUrarDb::ClearDBData", L"Clear cached database file %ls",
             wide(path));
    truncateFile(path);
    truncateFile(BtJournalPath(path));
    m_flush = 0;
}

void CVurUrarDb::ResetDb(const std::wstring& name) {
    Reset();
    m_flush = 1;
    ResetDomainTable();
    Open(name);
}

int CVurUrarDb::ResetErrorDb(const std::wstring& name) {
    ClearDBData(name);
    m_flush = 1;
    ResetDomainTable();
    return Open(name);
}

// ---------------------------------------------------------------------------------------------

namespace {
bool copyFile(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::string tmp = to + ".part";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            ok = false;
            break;
        }
        if (r == 0) break;
        for (ssize_t put = 0; put < r;) {
            ssize_t w = write(out, buf + put, size_t(r - put));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            put += w;
        }
        if (!ok) break;
    }
    if (ok && fsync(out) != 0) ok = false;
    close(out);
    close(in);
    if (ok && rename(tmp.c_str(), to.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}
}  // namespace

int CDataBaseBackup::GetAppdataBakPath(std::wstring& path) {
    std::string dir = dataFolder(true);
    if (dir.empty()) return 0;
    dir += "/bak";
    if (!ensureDir(dir)) return 0;
    path = wide(dir);
    return 1;
}

int CDataBaseBackup::GetAppdataTavlenPath(std::wstring& path) {
    std::string dir = dataFolder(false);
    if (dir.empty()) return 0;
    path = wide(dir);
    return 1;
}

int CDataBaseBackup::BackupAllDataBase(uint64_t account) {
    std::wstring data, bak;
    if (!GetAppdataTavlenPath(data) || !GetAppdataBakPath(bak)) return 0;
    for (const wchar_t* ext : SharedNames::kBackupExtensions) {
        std::string name = "/" + std::to_string(account) + "." + utf8(ext);
        copyFile(utf8(data) + name, utf8(bak) + name);
    }
    return 1;
}

int CDataBaseBackup::RecoveryFromDB(const std::wstring& name) {
    std::wstring data, bak;
    if (!plainName(name) || !GetAppdataTavlenPath(data) || !GetAppdataBakPath(bak)) return 0;
    return copyFile(utf8(bak) + "/" + utf8(name), utf8(data) + "/" + utf8(name)) ? 1 : 0;
}

int CDataBaseBackup::DeleteBackupDB(const std::wstring& name) {
    std::wstring bak;
    if (!plainName(name) || !GetAppdataBakPath(bak)) return 0;
    unlink((utf8(bak) + "/" + utf8(name)).c_str());
    return 1;
}

int CDataBaseBackup::DeleteDB(const std::wstring& name) {
    std::wstring data, bak;
    if (!plainName(name) || !GetAppdataTavlenPath(data) || !GetAppdataBakPath(bak)) return 0;
    unlink((utf8(data) + "/" + utf8(name)).c_str());
    unlink((utf8(bak) + "/" + utf8(name)).c_str());
    return 1;
}

}  // namespace VurUrar
