#pragma once
// Firewall exceptions for the client's programs.  The rules live in a firewall policy: a list of
// named rules, each permitting one program.  Linux firewall managers keep no per-program rules,
// so by default there is no policy: Init fails and every operation answers E_POINTER, as with a
// firewall that cannot be reached.  A policy can be installed (tests, a future manager).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/win_types.h"

namespace setup {

struct FirewallRule {
  std::wstring name;
  std::wstring description;
  std::wstring application;
  long profiles = 0;
  long action = 0;
  bool enabled = false;
};

class FirewallPolicy {
 public:
  virtual ~FirewallPolicy() = default;
  virtual std::vector<FirewallRule> Rules() = 0;
  virtual HRESULT Add(const FirewallRule& rule) = 0;
  virtual HRESULT Remove(const std::wstring& name) = 0;  // one rule of that name
};

// Replaces the policy source (null: none, the default here).
void SetFirewallPolicySourceForTesting(std::function<std::shared_ptr<FirewallPolicy>()> source);

class CFirewall {
 public:
  virtual HRESULT Init() = 0;
  virtual HRESULT Uninit() = 0;
  virtual HRESULT AddApplication(const wchar_t* name, const wchar_t* path,
                                 const wchar_t* description) = 0;
  virtual HRESULT RemoveApplication(const wchar_t* name, const wchar_t* path) = 0;
  virtual ~CFirewall() = default;
};

class CFirewallPolicyRules : public CFirewall {
 public:
  HRESULT Init() override;
  HRESULT Uninit() override;
  // Adds the rule unless a rule of the same name for the same program is there already.
  HRESULT AddApplication(const wchar_t* name, const wchar_t* path,
                         const wchar_t* description) override;
  HRESULT RemoveApplication(const wchar_t* name, const wchar_t* path) override;

 private:
  std::shared_ptr<FirewallPolicy> policy_;
};

// A new firewall object, Init already called; the caller owns it.
CFirewall* CreateFirewall();

}  // namespace setup
