// Firewall exceptions over a rule policy.
#include "setup/Firewall.h"

#include <cwchar>
#include <mutex>

#include "setup/PluginFrame.h"

namespace setup {
namespace {

// Keeps per-program allow rules in a policy object obtained from a replaceable source. Init
// fetches the policy into policy_ and Uninit drops it; between the two, adding and removing check
// their arguments and then pass the work to it. Without a policy both answer kPointer and change
// nothing.
constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003);
constexpr size_t kMaxPath = 260;
constexpr size_t kMaxDescription = 256;
constexpr long kAllProfiles = 7;
constexpr long kAllow = 1;

std::mutex g_sourceLock;
std::function<std::shared_ptr<FirewallPolicy>()> g_source;

// Lengths count characters without the terminator: with a max of 260, a text of 260 passes and one
// of 261 fails.
bool Usable(const wchar_t* text, size_t max) { return text && text[0] && std::wcslen(text) <= max; }

}  // namespace

void SetFirewallPolicySourceForTesting(std::function<std::shared_ptr<FirewallPolicy>()> source) {
  std::lock_guard<std::mutex> lock(g_sourceLock);
  g_source = std::move(source);
}

HRESULT CFirewallPolicyRules::Init() {
  {
    // The source runs with this lock held, so it must not call SetFirewallPolicySourceForTesting,
    // which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_sourceLock);
    if (g_source) policy_ = g_source();
  }
  if (policy_) return S_OK;
  CFuncHelper::WriteLog(kInstallLog,
                        L"Firewall: no firewall manager with program rules on this system");
  return kPointer;
}

HRESULT CFirewallPolicyRules::Uninit() {
  policy_.reset();
  return S_OK;
}

HRESULT CFirewallPolicyRules::AddApplication(const wchar_t* name, const wchar_t* path,
                                             const wchar_t* description) {
  if (!policy_) return kPointer;
  if (!Usable(name, kMaxPath) || !Usable(path, kMaxPath) || !Usable(description, kMaxDescription))
    return kInvalidArg;
  // A second call for the same program finds its rule and adds no copy of it.
  for (const FirewallRule& rule : policy_->Rules()) {
    // Name and program must both match; the same name for another program still gets a rule.
    if (rule.name == name && rule.application == path) return S_OK;
  }
  FirewallRule rule{name, description, path, kAllProfiles, kAllow, true};
  return policy_->Add(rule);
}

HRESULT CFirewallPolicyRules::RemoveApplication(const wchar_t* name, const wchar_t* path) {
  if (!policy_) return kPointer;
  if (!Usable(name, kMaxPath) || !Usable(path, kMaxPath)) return kInvalidArg;
  return policy_->Remove(name);
}

CFirewall* CreateFirewall() {
  CFirewall* firewall = new CFirewallPolicyRules();
  // The result is dropped: without a policy the caller still gets an object, whose operations
  // answer kPointer.
  firewall->Init();
  return firewall;
}

}  // namespace setup
