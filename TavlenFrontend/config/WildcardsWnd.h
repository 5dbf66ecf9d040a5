#pragma once
// The wildcard editor ("VurUrarMain@WildcardsWnd", layout "MainFrame.xml|WildcardsWnd"): up to
// five patterns, one per edit box; box 0 has no delete link.  Submitting drops blank and
// repeated patterns (kept as typed otherwise), and a list that differs from the stored one is
// stored (after a confirmation unless it is empty), the daemon is made to quit (22221) so that
// it starts again with the new filter, and the sync-path-changed flag is set.  UI thread only.
#include <vector>

#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldEvents.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CWildcardsWnd : public CVeldView {
 public:
  static constexpr int kMaxPatterns = 5;

  explicit CWildcardsWnd(const CZentStringW& id);
  ~CWildcardsWnd() override;

  void Show(int command) override;
  void CreateInternal(void* parameter) override;
  void OnClose() override;
  void GetRootElement(IVeldElement** root) override;

  // The list a submit would store, from the boxes as they are: blanks and repeats dropped.
  static std::vector<CZentStringW> CleanList(const std::vector<CZentStringW>& edited);

 private:
  void SyncWildcardsView();
  void UpdateWildcardData();
  void Save(const std::vector<CZentStringW>& list);
  void OnSubmit(IZentData* data);
  void OnCancel(IZentData* data);
  void OnAdd(IZentData* data);
  void OnDelete(IUnknown* sender, IZentData* data);

  CZentComPtr<IVeldElement> m_window;
  CZentComPtr<IVeldButton> m_submit, m_cancel;
  CZentComPtr<IVeldElement> m_add;
  CZentComPtr<IVeldElement> m_delete[kMaxPatterns];  // [0] stays empty
  veld::CVeldEventListenerHelper<CWildcardsWnd> m_events{this};
  std::vector<CZentStringW> m_wildcards;
  CZentComPtr<IVeldEdit> m_edits[kMaxPatterns];
};

}  // namespace GUI
}  // namespace VurUrar
