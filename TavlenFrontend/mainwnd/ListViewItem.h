#pragma once
// A row of the transfer list (one record: icon, name, status or error, progress, sizes, speed,
// the ignore button in the error view and, on hover over a download, "postpone"), and the two
// group headers.  Each builds its tree of "MainFrame.xml" and raises its events to one slot:
//
//   auto row = std::make_shared<CListViewItem>();
//   row->OnCreate(nullptr);                                  // "MainFrame.xml|FileSyncStatusItem"
//   row->SetEventSlot([](UINT id, IZentData* bag) { ... });  // 10000 ignore, 10001 postpone
//   row->SetData(record, false);
//
// A double click on a row shows the file in the file manager (an argument vector, never a
// shell).  UI thread only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/mainwnd/SyncListItemInfo.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

typedef std::function<void(UINT id, IZentData* bag)> ListEventSlot;

class TAVLEN_FRONTEND_EXPORT CListViewItem {
 public:
  typedef std::function<bool(const std::string& folder, const std::vector<std::string>& items)>
      FolderShower;

  CListViewItem();
  ~CListViewItem();
  CListViewItem(const CListViewItem&) = delete;
  CListViewItem& operator=(const CListViewItem&) = delete;

  // Builds the row (inside parent when given); S_OK when the layout stood.
  HRESULT OnCreate(IVeldElement* parent);
  void SetData(const SyncListItemInfo& record, bool showIgnore);
  void SetEventSlot(ListEventSlot slot) { m_slot = std::move(slot); }
  IVeldElement* Root() const { return m_root; }
  const SyncListItemInfo& Record() const { return m_record; }

  // "正在下载", "下载完成", "状态未知"...
  static std::wstring GetStatusText(int source, int operation, int state, int kind);
  // "" for 0; "[code]" without a message; else "[code]" and the message after its first ')'.
  static std::wstring GetErrorText(int code, const std::string& message);
  bool CanLagDownload() const;

  // The toolkit's messages and the row's clicks.
  LRESULT OnMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                    BOOL& handled);
  void OnIgnoreClick();
  void OnLagClick();
  // A click on the row body; a second within the double-click time shows the file.
  void OnBodyClick();

  // The double-click time source and the file-manager call (tests).
  static void SetTickSourceForTesting(std::function<uint32_t()> ticks);
  static void SetFolderShowerForTesting(FolderShower shower);

 private:
  void Raise(UINT id, IZentData* bag);

  CZentComPtr<IVeldElement> m_root, m_icon, m_name, m_status, m_error, m_size, m_speed, m_ignore,
      m_left, m_ignoreFrame, m_lag;
  CZentComPtr<IVeldProgressBar> m_progress;
  CZentComPtr<IUnknown> m_resource;
  SyncListItemInfo m_record;
  bool m_hovered = false;
  uint32_t m_lastClick = 0;
  ListEventSlot m_slot;
  veld::CVeldEventListenerHelper<CListViewItem> m_events{this};
  veld::CVeldMessageListener<CListViewItem> m_messages{this, &CListViewItem::OnMessage};
};

class TAVLEN_FRONTEND_EXPORT CListViewErrorHeader {
 public:
  CListViewErrorHeader();
  ~CListViewErrorHeader();
  HRESULT OnCreate(IVeldElement* parent);
  // "ErrorCount"; a missing key leaves the text.
  void SetData(IZentData* bag);
  void SetEventSlot(ListEventSlot slot) { m_slot = std::move(slot); }
  IVeldElement* Root() const { return m_root; }
  int Count() const { return m_count; }
  LRESULT OnMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                    BOOL& handled);
  void OnRetry();
  void OnIgnoreAll();

 private:
  CZentComPtr<IVeldElement> m_root, m_count_text, m_retry, m_ignore;
  int m_count = 0;
  ListEventSlot m_slot;
  veld::CVeldEventListenerHelper<CListViewErrorHeader> m_events{this};
  veld::CVeldMessageListener<CListViewErrorHeader> m_messages{this,
                                                              &CListViewErrorHeader::OnMessage};
};

class TAVLEN_FRONTEND_EXPORT CListViewCompleteHeader {
 public:
  ~CListViewCompleteHeader();
  HRESULT OnCreate(IVeldElement* parent);
  // "CompleteCount"; a missing key leaves the text.
  void SetData(IZentData* bag);
  IVeldElement* Root() const { return m_root; }

 private:
  CZentComPtr<IVeldElement> m_root, m_count;
};

}  // namespace GUI
}  // namespace VurUrar
