// The sync history: one record per synced path and run chain, kept in synchist.db, a JSON
// array that the UI's history window reads on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/sync/Patch.h"
#include "kalderCore/public/sync/SyncInfo.h"

namespace kalder {

class SyncHistoryItem : Patch {
public:
    ~SyncHistoryItem() override = default;
    int64_t sync_id = 0;
    int64_t sync_time = 0;
    int32_t from = 0;
    int32_t op = 0;
    FilePath path;
    std::wstring path_2nd;
    int32_t type = '?';
    int64_t size = 0;
    int64_t patched_time = 0;
    int32_t err_code = 0;
    std::wstring err_msg;
};

class SyncHistory {
public:
    static const wchar_t* const kFileName;  // "synchist.db"
    static const size_t kMaxRecords = 10000;

    // Never fails on a missing or unreadable file (the history then starts empty).
    static std::unique_ptr<SyncHistory> open(const FilePath& file, Error& error);
    // Writes the file.
    ~SyncHistory();
    SyncHistory(const SyncHistory&) = delete;
    SyncHistory& operator=(const SyncHistory&) = delete;

    // Records every patch result of a finished run under the run's chain id.
    void addRun(const SyncInfoPtr& run);
    void addResults(int64_t chainId, const PatchResultMap& results);
    // Replaces the file (through a temporary file, so a reader never sees half of it).
    void write();
    void clear();

    // Records in file order (sorted, equal ones collapsed, at most kMaxRecords).
    std::vector<SyncHistoryItem> records();
    // The records held. A write keeps only those it wrote: the others are older than every
    // written one, and a later result for one of their paths makes a record newer than all.
    size_t size();
    // For tests: the clock that stamps sync_time (ms since 1970).
    void setClock(std::function<int64_t()> clock);

    // Key of a record: chain id, "_" and the quoted path.
    static std::wstring keyOf(int64_t chainId, const FilePath& path);
    // The file's text (UTF-8 is not used: U+0080..U+00FF are single bytes, higher characters
    // \uXXXX escapes, surrogate pairs above U+FFFF).
    static std::string toJson(const std::vector<SyncHistoryItem>& items);
    // Parses a document; throws std::runtime_error on malformed text.
    static std::vector<SyncHistoryItem> fromJson(const std::string& text);

private:
    // One record as it is kept: numbers inline, texts shared (the path and the second path with
    // the run's patch that produced them), and no key of its own: the index finds a record by
    // its chain id and path.
    struct Record {
        int64_t syncId = 0;
        int64_t syncTime = 0;
        int64_t size = 0;
        int64_t patchedTime = 0;
        int32_t from = 0;
        int32_t op = 0;
        int32_t type = '?';
        int32_t errCode = 0;
        FilePath path;
        FilePath second;
        SharedText message;
        bool unsorted = false;  // added or changed since the order was last brought up to date
    };
    class Reader;
    class Order;
    // The record as callers see it.
    static SyncHistoryItem itemOf(const Record& r);

    explicit SyncHistory(const FilePath& file, Error& error);
    // The position of the record of (chain id, path), made (and listed as unsorted) when new.
    uint32_t recordFor(int64_t chainId, const FilePath& path);
    size_t slotOf(int64_t chainId, const std::wstring& path, size_t hash) const;
    void growIndex();
    void rebuildIndex(size_t slots);
    // Drops every record but those at the positions given (in file order, as writtenLocked
    // returns them).
    void keepOnlyLocked(const std::vector<uint32_t>& written);
    // Brings order_ up to date and returns the positions of the records to write, in file
    // order, equal ones collapsed, at most kMaxRecords.
    std::vector<uint32_t> writtenLocked();
    void resetLocked();

    FilePath path_;
    std::vector<Record> records_;  // in the order they were first added
    std::vector<uint32_t> index_;  // open addressing over records_: position + 1, 0 = free
    std::vector<uint32_t> order_;  // every sorted record, in file order (collapsed ones too)
    std::vector<uint32_t> unsorted_;  // records added or changed since order_ was made
    std::recursive_mutex mutex_;
    std::function<int64_t()> clock_;
};

}  // namespace kalder
