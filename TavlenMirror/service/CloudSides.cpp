/*
 * Adapters that put the cloud repository and the kernel singleton behind the interfaces the facade
 * uses. The repository side creates one ServerRepo when it is built and forwards its calls to it,
 * converting the proxy's wide strings and wrapping the selective-sync rule as a filter on the way.
 * The kernel link keeps no state and looks the singleton up at each call.
 */
#include "service/CloudSides.h"

#include "TavlenKernel/TavlenKernel.h"
#include "base/DiskUtilString.h"
#include "cloud/ServerRepo.h"

namespace VurUrar {

namespace {

// The selective-sync rule as the cloud repository's folder filter.
class RuleFilter : public ServerFilter {
 public:
  explicit RuleFilter(std::shared_ptr<ISyncPathRule> rule) : rule_(std::move(rule)) {}
  int32_t accept(const kalder::FilePath& path, int type) override {
    // rule_ is used without a check; SetPathRule keeps this valid by building a filter only for a
    // non-null rule.
    return rule_->AcceptCloud(path, type);
  }

 private:
  std::shared_ptr<ISyncPathRule> rule_;
};

class ServerRepoSide : public ICloudSide {
 public:
  ServerRepoSide() : repo_(std::make_shared<ServerRepo>()) {}
  ~ServerRepoSide() override = default;

  // The pointer is borrowed: repo_ keeps the ownership, so callers must neither delete it nor rely
  // on it after this object is gone.
  kalder::Repository* Repository() override { return repo_.get(); }
  void Init(const CloudStartInfo& info,
            const std::shared_ptr<OrbiTavlenSDKContext>& context) override {
    repo_->init(info.tempDir, info.osName, info.osVersion, info.appVersion, info.clientCode,
                info.deviceWord, info.clientNumber, info.mainDirKey, context, info.syncRoot);
  }
  void SetSizeLimits(int64_t download, int64_t upload) override {
    repo_->pullThreshold.store(download);
    repo_->pushThreshold.store(upload);
  }
  void SetRetryErrorCodes(const std::string& codes) override { repo_->setRetryErrorCodes(codes); }
  void SetPathRule(const std::shared_ptr<ISyncPathRule>& rule) override {
    // A null rule is ignored, so a filter set earlier stays in force instead of being cleared.
    if (rule) repo_->setFilter(std::make_shared<RuleFilter>(rule));
  }
  void SetProxy(const std::wstring& url, int port, const std::wstring& user,
                const std::wstring& password) override {
    // The port must not be negative, as the cast would turn -1 into 4294967295.
    repo_->setProxy(DiskUtil::Utf8FromWS(url), static_cast<uint32_t>(port),
                    DiskUtil::Utf8FromWS(user), DiskUtil::Utf8FromWS(password));
  }
  void ClearRetryRecord() override { repo_->clearRetryRecord(); }
  void Fini() override { repo_->fini(); }

 private:
  std::shared_ptr<ServerRepo> repo_;
};

class KernelLink : public IKernelLink {
 public:
  boost::signals2::connection SubscribeOnSynchronizeIntervalFetched(
      const std::function<void(long)>& slot) override {
    // Without a kernel the caller gets an empty connection, which can be disconnected harmlessly
    // but never delivers an interval.
    CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr();
    return kernel ? kernel->SubscribeOnSynchronizeIntervalFetched(slot, 0)
                  : boost::signals2::connection();
  }
  void GetUserTimeStamp() override {
    if (CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr()) kernel->GetUserTimeStamp();
  }
};

}  // namespace

std::shared_ptr<ICloudSide> MakeServerRepoSide() { return std::make_shared<ServerRepoSide>(); }

std::shared_ptr<IKernelLink> MakeKernelLink() {
  // This check covers only the moment of creation, which is why the link's methods test the
  // singleton again.
  return CTavlenKernel::GetSingletonPtr() ? std::make_shared<KernelLink>() : nullptr;
}

}  // namespace VurUrar
