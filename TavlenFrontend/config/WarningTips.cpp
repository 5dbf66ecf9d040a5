/*
 * Builds the main window's warning bar and the service that puts it up and takes it down. ShowTips
 * creates the bar on first use, finds a parent for it under the main window's root and passes the
 * records to SetTips, which rebuilds the whole row. A text piece's name is its index in m_items,
 * and that is how a click finds its record again. CreateTips comes before SetTips, so that the row
 * lands inside the loaded layout content. HideTips destroys the bar, so the next ShowTips starts
 * from a new one.
 */
#include "TavlenFrontend/config/WarningTips.h"

#include <atomic>
#include <cwchar>
#include <vector>

#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "platform/com/object.h"
#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentCallback.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentDiag.h"

namespace VurUrar {
namespace GUI {

// The statics sit inside the function, so both ids have their own storage and parsed flag, and
// neither depends on the order in which other files' globals are initialised.
#define TIPS_CLASS_ID(name, text)                        \
  const CLSID& name() {                                  \
    static GUID storage;                                 \
    static std::atomic<bool> parsed{false};              \
    return ::com::GuidConstant(text, &storage, &parsed); \
  }
TIPS_CLASS_ID(ClsidWarningTips, "{A45258E1-FEF3-4CB5-822E-05304BD4048D}")
TIPS_CLASS_ID(ClsidWarningTipsLogic, "{658697F2-ED16-4A78-AFE1-85E6FEE865B3}")
#undef TIPS_CLASS_ID

namespace {

// A copy of one caller record, so that a click needs nothing from the array after SetTips has
// returned. With linkType 0 a click uses linkUrl, with 1 the callback, and with other values
// neither. A textColor of 0 means that no colour was given.
struct WarningTipItem {
  CZentStringW text;
  int isLink = 0;
  DWORD textColor = 0;
  int linkType = 0;
  CZentComPtr<IZentCallback> callback;
  CZentStringW linkUrl;
};

const wchar_t kWarnIcon[] = L"platformtheme:YellowBar\\icon_18warn.png";
const wchar_t kReserveIcon[] = L"platformtheme:ServiceNotify\\reserve_warn.png";

class CWarningTips : public TVeldCustomControl<CWarningTips, IWarningTips> {
 public:
  explicit CWarningTips(IUnknown* outer) : TVeldCustomControl(outer) {}
  ~CWarningTips() override { m_events.RemoveAllListeners(); }

  // Without a parent this returns 1 before it loads any content; SetTips then hangs its row on the
  // bar itself.
  HRESULT CreateTips(IVeldElement* parent) override {
    if (!parent) return 1;
    parent->AddChild(this);
    CZentComPtr<IVeldElement> self;
    QueryInterface(__uuidof(IVeldElement), reinterpret_cast<void**>(&self));
    CZentComPtr<IVeldElement> content;
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:Tips\\WarningTips.xml|WarningTips",
                                           &content, self);
    // The bar takes over the size of the loaded content. If the layout does not load, m_content
    // stays empty and the size is left alone.
    if (content) {
      SIZE size{0, 0};
      content->GetSize(&size);
      SetSize(size.cx, size.cy);
      m_content = content;
    }
    // The bar stays hidden until SetTips has a row to show.
    SetHidden(TRUE);
    return 0;
  }

  // Replaces the whole row. A null or empty list returns S_OK before anything is touched, so the
  // bar keeps what it showed; clearing it away is the job of HideTips.
  HRESULT SetTips(IZentArray* items, int type, const wchar_t* icon) override {
    if (!items || items->GetCount() == 0) return S_OK;
    IVeldElement* host = m_content ? m_content.p() : static_cast<IVeldElement*>(this);
    // The old row, its listeners and its records go together. A piece left over from the old row
    // would carry an index that now points into the new list.
    if (m_panel) {
      host->RemoveChild(m_panel);
      m_panel->Destroy();
      m_panel.Release();
    }
    m_events.RemoveAllListeners();
    m_items.clear();
    Util::Veld::CreateObject(veld::ClsidStackPanel(), __uuidof(IVeldStackPanel),
                             reinterpret_cast<void**>(&m_panel));
    if (!m_panel) return E_FAIL;
    m_panel->SetOrientation(2);  // one row, sized to its content
    host->AddChild(m_panel);
    CZentComPtr<IVeldImage> image;
    Util::Veld::CreateObject(veld::ClsidImage(), __uuidof(IVeldImage),
                             reinterpret_cast<void**>(&image));
    if (image) {
      image->SetAttribute(L"align", L"LEFTCENTER");
      const RECT margin{15, 0, 0, 0};
      image->SetMargin(&margin);
      image->SetSize(18, 18);
      if (type == 0 || type == 1)
        image->SetImage(kWarnIcon);
      else if (type == 2)
        image->SetImage(kReserveIcon);
      else
        image->SetImage(icon ? icon : L"");
      m_panel->AddChild(image);
    }
    if (type == 2) SetStyle(L"RedBackGround");
    // Type 2 has its own link style to go with the background set above.
    const wchar_t* linkStyle = type == 2 ? L"RichStaticEx_WhiteLink" : L"LinkStatic";
    for (ULONG i = 0; i < items->GetCount(); ++i) {
      CZentComPtr<IZentData> record;
      items->GetInterface(i, __uuidof(IZentData), reinterpret_cast<void**>(&record));
      // An array entry that yields no record still gets a blank item, so indexes in m_items keep
      // matching the caller's array.
      WarningTipItem item;
      if (record) {
        item.text = record->GetStringOr(L"strText");
        BOOL link = FALSE;
        if (record->GetBool(L"bIsLink", &link) == S_OK) item.isLink = link ? 1 : 0;
        int32_t color = 0;
        if (record->GetInt(L"dwTextColor", &color) == S_OK) item.textColor = static_cast<DWORD>(color);
        item.linkType = record->GetIntOr(L"linkType", 0);
        // Only the field that belongs to the link type is read: a record with linkType 1 and a
        // linkUrl keeps an empty linkUrl here.
        if (item.linkType == 0) item.linkUrl = record->GetStringOr(L"linkUrl");
        if (item.linkType == 1)
          record->GetInterface(L"callback", __uuidof(IZentCallback),
                               reinterpret_cast<void**>(&item.callback));
      }
      m_items.push_back(item);
    }
    // The pieces are made only after m_items is complete, so the reference taken below is not
    // invalidated by a growing vector.
    for (size_t i = 0; i < m_items.size(); ++i) {
      const WarningTipItem& item = m_items[i];
      CZentComPtr<IVeldText> piece;
      Util::Veld::CreateObject(veld::ClsidText(), __uuidof(IVeldText),
                               reinterpret_cast<void**>(&piece));
      // A piece that cannot be created leaves a gap in the row but shifts nothing, because names
      // come from i and not from the position in the panel.
      if (!piece) continue;
      if (item.isLink) {
        piece->SetStyle(linkStyle);
        piece->SetCursor(L"hand");
      }
      piece->SetText(item.text.GetString());
      // The top byte is replaced by FF, so 0x00FF8000 becomes 0xFFFF8000. Since 0 means no colour,
      // black has to be given as 0xFF000000, which passes this test and keeps its zero low 24
      // bits.
      if (item.textColor != 0) {
        const DWORD rgb = item.textColor & 0xFFFFFF;
        piece->SetTextColor(0xFF000000u | rgb);
      }
      piece->SetAttribute(L"align", L"LEFTCENTER");
      // Plain pieces listen too; OnLinkClick decides by linkType and does not look at isLink.
      m_events.AddListener(piece, VeldEvent::kLinkClick, &CWarningTips::OnLinkClick);
      // An int takes at most 11 characters plus the terminator, so 16 is enough.
      wchar_t name[16];
      std::swprintf(name, 16, L"%d", static_cast<int>(i));
      piece->SetName(name);
      const RECT margin{5, 0, 0, 0};
      piece->SetMargin(&margin);
      m_panel->AddChild(piece);
    }
    // On a bar's first fill it is still hidden from CreateTips, so it appears with its row already
    // laid out.
    m_panel->UpdateLayout();
    SetHidden(FALSE);
    return S_OK;
  }

  IVeldElement* GetElement() override { return this; }

  // Turns the sender's name back into an index: the piece named "2" stands for m_items[2]. An
  // index outside the list is ignored.
  void OnLinkClick(IUnknown* sender, IZentData*) {
    CZentComPtr<IVeldText> piece;
    if (!sender ||
        FAILED(sender->QueryInterface(__uuidof(IVeldText), reinterpret_cast<void**>(&piece))) ||
        !piece)
      return;
    BSTR raw = nullptr;
    piece->GetName(&raw);
    const long index = std::wcstol(veld::TextOf(raw).c_str(), nullptr, 10);
    SysFreeString(raw);
    if (index < 0 || static_cast<size_t>(index) >= m_items.size()) return;
    const WarningTipItem item = m_items[static_cast<size_t>(index)];  // the call may rebuild
    if (item.linkType == 0) {
      // Plain pieces carry no address: only a web address goes to the browser.
      if (configui::IsWebAddress(item.linkUrl))
        Url::OpenUrl(item.linkUrl.GetString(), Url::URL_MODIFY_ALL);
    } else if (item.linkType == 1 && item.callback) {
      // The callback gets -2 and a record with nEventId 1. Nothing in them tells which piece was
      // clicked, so a caller that needs to know must give its pieces different callbacks.
      CZentComPtr<IZentData> record;
      record.Attach(Util::Data::CreateZentData());
      record->PutInt(L"nEventId", 1);
      item.callback->OnCallback(-2, record);
    }
  }

 private:
  CZentComPtr<IVeldElement> m_content;
  std::vector<WarningTipItem> m_items;
  veld::CVeldEventListenerHelper<CWarningTips> m_events{this};
  CZentComPtr<IVeldStackPanel> m_panel;
};

// The main window's root element, when the main window is a toolkit view.
CZentComPtr<IVeldElement> MainRoot() {
  // Stays empty when there is no view manager, no such view or a view of another class, so callers
  // must test it.
  CZentComPtr<IVeldElement> root;
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    if (CVeldView* view = dynamic_cast<CVeldView*>(mgr->FindView(L"MainWindow@VurUrarMain").get()))
      view->GetRootElement(&root);
  return root;
}

class CWarningTipsLogic : public com::TComObject<CWarningTipsLogic, IWarningTipsLogic> {
 public:
  explicit CWarningTipsLogic(IUnknown* outer = nullptr) : TComObject(outer) {}

  // The parent is looked up only when the bar is created. Later calls refill the same bar where it
  // is, until HideTips drops it.
  HRESULT ShowTips(IZentArray* items, int type, const wchar_t* icon) override {
    if (!m_tips) {
      Util::Core::CreateObject(ClsidWarningTips(), __uuidof(IWarningTips),
                               reinterpret_cast<void**>(&m_tips));
      if (!m_tips) return E_FAIL;
      CZentComPtr<IVeldElement> root = MainRoot();
      // The bar sits at the top of the main window's content, above everything else in it.
      CZentComPtr<IVeldElement> place;
      if (root) root->GetChildByName(L"WarningTipsPlace", __uuidof(IVeldElement),
                                     reinterpret_cast<void**>(&place));
      // Falls back from the named place to the root. With neither, the parent is null, and
      // m_placed is set all the same so that HideTips still destroys and releases the bar.
      m_tips->CreateTips(place ? place.p() : root.p());
      m_placed = true;
    }
    return m_tips->SetTips(items, type, icon);
  }

  // A second call in a row does nothing and returns S_OK.
  HRESULT HideTips() override {
    if (!m_placed) return S_OK;
    if (m_tips) {
      // GetElement adds no reference, so m_tips has to be held until the element is out of its
      // parent and destroyed; it is released only after that.
      IVeldElement* element = m_tips->GetElement();
      CZentComPtr<IVeldElement> parent;
      if (element) element->GetParent(&parent);
      if (parent) parent->RemoveChild(element);
      if (element) element->Destroy();
    }
    m_tips.Release();
    m_placed = false;
    return S_OK;
  }

 private:
  CZentComPtr<IWarningTips> m_tips;
  bool m_placed = false;
};

}  // namespace

IClassFactory* CreateWarningTipsFactory() { return new com::TClassFactory<CWarningTips, true>(); }
IClassFactory* CreateWarningTipsLogicFactory() {
  return new com::TClassFactory<CWarningTipsLogic, false>();
}

}  // namespace GUI
}  // namespace VurUrar
