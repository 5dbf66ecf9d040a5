#include "kalderCore/public/sync/RepoTasks.h"

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

Repository* nullRepository() {
    static Repository* repository = new Repository();  // lives for the whole process
    return repository;
}

AccessFuture guardedAccess(const std::function<AccessFuture()>& call) {
    std::wstring reason;
    try {
        AccessFuture future = call();
        if (future.valid()) return future;
        reason = L"no operation started.";
    } catch (const Exception& e) {
        reason = fromUtf8(e.what());
    } catch (const std::exception& e) {
        // For instance no thread could be started for the task (std::system_error).
        reason = fromUtf8(e.what());
    }
    _repo_access_result r;
    KD_RAISE(r.error, kErrorItemOperation, builtinString(kTextInterrupted) + reason);
    return AccessFuture::completed(r);
}

}  // namespace kalder
