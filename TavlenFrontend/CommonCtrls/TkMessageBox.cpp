// The product's message box window, the functions that show it, and the per-operation manager.
#include "TavlenFrontend/CommonCtrls/TkMessageBox.h"

#include <algorithm>
#include <string>

#include "TavlenFrontend/helpers/TkData.h"
#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldMetrics.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentDiag.h"
#include "platform/zentcommon/ZentText.h"

namespace Tavkit {

const CLSID& ClsidTkMessageBox() {
  static GUID storage;
  static std::atomic<bool> parsed{false};
  return com::GuidConstant("{E04540E7-2C0A-48F6-98CE-51B5CF91BB56}", &storage, &parsed);
}

namespace {

// Box button ids.
enum BoxButton {
  // Ids start at 1 because 0 marks an empty slot in kButtonSets. Arrays of captions are indexed by
  // id - 1, so kOk reads entry 0 and kContinue entry 7.
  kOk = 1,
  kCancel = 2,
  kRetry = 3,
  kYes = 4,
  kNo = 5,
  kAbort = 6,
  kIgnore = 7,
  kContinue = 8
};
constexpr int kButtonCount = 9;  // Help (8) has a caption and no button

// Same order as kIconPaths and m_icons: the index of a bit here picks the icon path, so the three
// must be changed together.
constexpr DWORD kIconBits[] = {0x1, 0x2, 0x4, 0x8};
// The index of a bit is a position among the buttons shown, not a slot or a button id.
constexpr DWORD kDefaultBits[] = {0x1000000, 0x2000000, 0x4000000};
struct ButtonSet {
  DWORD bit;
  int slots[3];  // box ids left to right, 0 for an empty slot
};
// Searched from the top, so the first row whose bit is set wins. Slots are filled from the right:
// a lone OK uses the third button control and leaves the first two hidden.
constexpr ButtonSet kButtonSets[] = {
    {0x100, {0, 0, kOk}},
    {0x200, {0, kOk, kCancel}},
    {0x400, {0, kRetry, kCancel}},
    {0x800, {0, kYes, kNo}},
    {0x1000, {kYes, kNo, kCancel}},
    {0x2000, {kAbort, kRetry, kIgnore}},
    {0x4000, {kCancel, kRetry, kContinue}},
};
// Order follows the button ids, with Help last; the setter table in SetIconsAndCaptions relies on
// the same order.
const wchar_t* const kCaptionIds[kButtonCount] = {
    L"SYS_MESSAGEBOX_OK",     L"SYS_MESSAGEBOX_CANCEL",   L"SYS_MESSAGEBOX_RETRY",
    L"SYS_MESSAGEBOX_YES",    L"SYS_MESSAGEBOX_NO",       L"SYS_MESSAGEBOX_ABORT",
    L"SYS_MESSAGEBOX_IGNORE", L"SYS_MESSAGEBOX_CONTINUE", L"SYS_MESSAGEBOX_HELP"};
const wchar_t* const kIconPaths[] = {
    L"platformtheme:\\MessageBox\\pc_ic_warn.vdx", L"platformtheme:\\MessageBox\\pc_ic_help.vdx",
    L"platformtheme:\\MessageBox\\pc_ic_info.vdx", L"platformtheme:\\MessageBox\\pc_ic_error.vdx"};
// Three separate event numbers: the first is listened for on the check box, the second is fired at
// the caller's supporter for links in the message, the third is fired from the box itself by
// OnLink.
constexpr int kCheckedEvent = 352;
constexpr int kLinkForwardEvent = 102;
constexpr int kBoxLinkEvent = 576;
constexpr wchar_t kSource[] = L"CommonCtrls\\TkMessageBox";
// The window's element name, by which scripts and views find an open box.
constexpr wchar_t kBoxWindowName[] = L"TkMessageBox";
// Everything of the box but its text's scroll view, in height.
constexpr LONG kBoxChrome = 107;
// A box grows to its text up to this height; a longer text scrolls inside it.
constexpr LONG kMaxBoxHeight = 480;
// The buttons' row ends this far above the box's bottom.
constexpr LONG kFooterRowBottom = 24;
// Without an icon the text keeps this much room on its left (ShowIcon).
constexpr LONG kTextIndentWithoutIcon = 44;

// The height the text takes in a scroll view of this width: each line wraps at the width, in
// the element tree's text metric.
LONG WrappedTextHeight(const std::wstring& text, LONG width) {
  const std::wstring plain = veld::PlainText(text);
  // At least one character per line, which keeps the division below from dividing by zero when the
  // width is smaller than a character.
  const LONG perLine = width > veld::kCharWidth ? width / veld::kCharWidth : 1;
  LONG lines = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = plain.find(L'\n', start);
    LONG units = 0;  // UTF-16 code units of the line
    // Where wchar_t has 32 bits, a character above 0xFFFF counts as two units, as its surrogate
    // pair does where wchar_t has 16 bits, so both give the same height.
    for (size_t i = start; i < (end == std::wstring::npos ? plain.size() : end); ++i)
      units += static_cast<uint32_t>(plain[i]) > 0xFFFF ? 2 : 1;
    // Rounds up, and an empty line still takes one: with 40 units per line, 41 units give (41 +
    // 39) / 40 = 2 lines. Text ending in a line break therefore counts one more, empty line.
    lines += units == 0 ? 1 : (units + perLine - 1) / perLine;
    // The bound is a height used as a line count: with more than 480 lines the text already
    // exceeds the tallest box, so counting the rest would change nothing.
    if (end == std::wstring::npos || lines > kMaxBoxHeight) break;
    start = end + 1;
  }
  return lines * veld::kLineHeight;
}

// Attach takes over the reference that came with the new object instead of adding a second one.
CZentComPtr<IZentData> NewData() {
  CZentComPtr<IZentData> data;
  data.Attach(Util::Data::CreateZentData());
  return data;
}

// The creation data of elements placed in the window's layout.
CZentComPtr<IZentData> PlacementData() {
  CZentComPtr<IZentData> attach = NewData();
  attach->PutInt(L"client", 2);
  CZentComPtr<IZentData> data = NewData();
  data->PutInterface(L"attachParam", attach);
  return data;
}

RECT Box4(LONG l, LONG t, LONG r, LONG b) { return RECT{l, t, r, b}; }

// A message box around an inner toolkit window, reached through Inner(). The order of calls
// matters: Create builds the children, hidden where they are optional; the setters mostly just
// store values; ShowModal then applies type, texts and sizes to the children and blocks until the
// box closes. The result is read with GetResult afterwards. Values stored once ShowModal has
// applied them do not reach the children by themselves.
class CTkMessageBox : public TVeldCustomStandardWin<CTkMessageBox, ITkMessageBox> {
 public:
  explicit CTkMessageBox(IUnknown* outer) : TVeldCustomStandardWin(outer) {}

  // ---- ITkMessageBox
  HRESULT Create(IVeldElement* parent, IZentData* createData) override;
  HRESULT SetWarnIcon(const wchar_t* p) override { return Store(m_icons[0], p); }
  HRESULT SetHelpIcon(const wchar_t* p) override { return Store(m_icons[1], p); }
  HRESULT SetInfoIcon(const wchar_t* p) override { return Store(m_icons[2], p); }
  HRESULT SetErrorIcon(const wchar_t* p) override { return Store(m_icons[3], p); }
  HRESULT SetOkText(const wchar_t* t) override { return Store(m_captions[kOk - 1], t); }
  HRESULT SetCancelText(const wchar_t* t) override { return Store(m_captions[kCancel - 1], t); }
  HRESULT SetRetryText(const wchar_t* t) override { return Store(m_captions[kRetry - 1], t); }
  HRESULT SetYesText(const wchar_t* t) override { return Store(m_captions[kYes - 1], t); }
  HRESULT SetNoText(const wchar_t* t) override { return Store(m_captions[kNo - 1], t); }
  HRESULT SetAbortText(const wchar_t* t) override { return Store(m_captions[kAbort - 1], t); }
  HRESULT SetIgnoreText(const wchar_t* t) override { return Store(m_captions[kIgnore - 1], t); }
  HRESULT SetContinueText(const wchar_t* t) override { return Store(m_captions[kContinue - 1], t); }
  HRESULT SetHelpText(const wchar_t* t) override { return Store(m_captions[8], t); }
  HRESULT SetType(DWORD flags) override {
    m_type = flags;
    return S_OK;
  }
  HRESULT SetContent(const wchar_t* t) override { return Store(m_content, t); }
  HRESULT SetAuxText1(const wchar_t* t) override { return Store(m_aux[0], t); }
  HRESULT SetAuxText2(const wchar_t* t) override { return Store(m_aux[1], t); }
  // Acts on the message element directly instead of storing the option, so it has an effect only
  // after Create; before that it does nothing and still returns S_OK.
  HRESULT SetTextOption(int option) override {
    if (m_message) m_message->SetAttribute(L"textoption", std::to_wstring(option).c_str());
    return S_OK;
  }
  HRESULT GetResult(int* result) override { return Read(result, m_result); }
  HRESULT GetCheckState(int* state) override { return Read(state, m_checkState); }
  HRESULT SetEventSupporter(IVeldEventSupporter* supporter) override {
    m_supporter = supporter;
    return S_OK;
  }
  // Takes effect in PlaceChildren, so it has to be called before ShowModal. The height is a
  // starting value that a long text can raise.
  HRESULT SetWindowSize(LONG width, LONG height) override {
    m_size = SIZE{width, height};
    return S_OK;
  }
  HRESULT SetSecondSize(LONG width, LONG height) override {
    m_secondSize = SIZE{width, height};
    return S_OK;
  }

  // ---- overridden window operations
  HRESULT SetTitle(const wchar_t* title) override { return Store(m_title, title); }
  HRESULT ShowModal(HWND owner, int flags, int* code) override;
  HRESULT Destroy() override;

 private:
  // Null is refused and the field keeps its former value; an empty string is accepted and stored.
  HRESULT Store(CZentStringW& field, const wchar_t* value) {
    if (!value) {
      ZentAssert(L"value", kSource, __LINE__);
      return E_INVALIDARG;
    }
    field = value;
    return S_OK;
  }
  HRESULT Read(int* out, int value) {
    if (!out) {
      ZentAssert(L"out", kSource, __LINE__);
      return E_INVALIDARG;
    }
    *out = value;
    return S_OK;
  }
  // Returns null when the object cannot be created, so callers test the pointer before using it.
  // With a null parent the child is still created but added to nothing.
  template <class I>
  CZentComPtr<I> MakeChild(const CLSID& clsid, IVeldElement* parent, IZentData* data) {
    CZentComPtr<I> child;
    Util::Veld::CreateObject(clsid, __uuidof(I), reinterpret_cast<void**>(&child), data);
    if (child && parent) parent->AddChild(child);
    return child;
  }
  void BuildChildren();
  void ShowIcon();
  void ShowButtons();
  void PlaceChildren();

  HRESULT OnButtonClick(IUnknown* sender, IZentData*);
  HRESULT OnChecked(IZentData* data);
  HRESULT OnLink(IZentData* data);
  HRESULT OnMessageLink(IZentData* data);

  CZentStringW m_icons[4];
  CZentStringW m_captions[kButtonCount];
  // The default height leaves 207 - 107 = 100 for the text before the box has to grow.
  SIZE m_size{367, 207};
  SIZE m_secondSize{367, 230};
  DWORD m_type = 0;
  CZentStringW m_title, m_content, m_aux[2];
  CZentComPtr<IVeldImage> m_icon;
  CZentComPtr<IVeldElement> m_scroll, m_message, m_footer;
  CZentComPtr<IVeldButton> m_buttons[3];
  CZentComPtr<IVeldCheckBox> m_check;
  // Stays at this value unless a button click replaces it, so a box closed by other means reports
  // cancel.
  int m_result = kCancel;
  int m_checkState = 0;
  CVeldEventListenerHelper<CTkMessageBox> m_events{this};
  // The message element has listeners for link clicks in both helpers: OnMessageLink here and
  // OnLink in m_events. Footer links reach OnLink alone.
  CVeldEventListenerHelper<CTkMessageBox> m_linkEvents{this};
  IVeldEventSupporter* m_supporter = nullptr;
};

// The parent is not used here. Call it once, before SetTextOption and ShowModal: every call builds
// a new set of children.
HRESULT CTkMessageBox::Create(IVeldElement*, IZentData* createData) {
  if (!Inner()) {
    ZentAssert(L"inner window", kSource, __LINE__);
    return E_FAIL;
  }
  if (createData) Inner()->SetCreateData(createData);
  BuildChildren();
  for (auto& button : m_buttons)
    m_events.AddListener(button, VeldEvent::kClick, &CTkMessageBox::OnButtonClick);
  m_events.AddListener(m_check, kCheckedEvent, &CTkMessageBox::OnChecked);
  m_events.AddListener(m_message, VeldEvent::kRichLinkClick, &CTkMessageBox::OnLink);
  m_events.AddListener(m_footer, VeldEvent::kRichLinkClick, &CTkMessageBox::OnLink);
  return S_OK;
}

void CTkMessageBox::BuildChildren() {
  IVeldElement* root = Inner()->Element();
  RECT margin;
  m_icon = MakeChild<IVeldImage>(veld::ClsidImage(), root, nullptr);
  if (m_icon) {
    margin = Box4(0, 0, 16, 0);
    m_icon->SetMargin(&margin);
    m_icon->SetPos(16, 23);
    m_icon->SetSize(52, 48);
    // Hidden until ShowIcon finds an icon bit in the type.
    m_icon->SetHidden(TRUE);
  }
  m_scroll = MakeChild<IVeldElement>(veld::ClsidScrollView(), root, nullptr);
  if (m_scroll) {
    m_scroll->SetStyle(L"scrollview");
    // Provisional position and size; PlaceChildren replaces both before the box is shown.
    m_scroll->SetPos(72, 21);
    m_scroll->SetSize(245, 14);
  }
  m_message = MakeChild<IVeldElement>(veld::ClsidRichText(), m_scroll, nullptr);
  if (m_message) {
    // Tied to the left and right edges of the scroll view, so the text follows the width
    // PlaceChildren gives that view.
    m_message->SetAttribute(L"anchor", L"TOPLEFT,RIGHT");
    // The value in force unless SetTextOption replaces it.
    m_message->SetAttribute(L"textoption", L"2");
    m_message->SetAttribute(L"font", L"9.0");
    m_linkEvents.AddListener(m_message, VeldEvent::kRichLinkClick, &CTkMessageBox::OnMessageLink);
  }
  CZentComPtr<IZentData> placed = PlacementData();
  // The check box, the footer and the buttons share the strip below the text: anchored to the
  // box's bottom, so that they stay there when the box grows to its text.
  m_check = MakeChild<IVeldCheckBox>(veld::ClsidCheckButton(), root, placed);
  if (m_check) {
    m_check->SetStyle(L"checkbutton");
    // The bottom margin is 24 + 7 = 31, a little above the buttons' lower edge at 24, which sets
    // the lower check box level with the taller buttons.
    margin = Box4(33, 0, 0, kFooterRowBottom + 7);
    m_check->SetMargin(&margin);
    m_check->SetAttribute(L"anchor", L"LEFTBOTTOM");
    m_check->SetHidden(TRUE);
  }
  m_footer = MakeChild<IVeldElement>(veld::ClsidRichText(), root, placed);
  if (m_footer) {
    margin = Box4(33, 0, 0, kFooterRowBottom + 7);
    m_footer->SetMargin(&margin);
    m_footer->SetAttribute(L"anchor", L"LEFTBOTTOM");
    m_footer->SetHidden(TRUE);
  }
  CZentComPtr<IVeldElement> bar = MakeChild<IVeldElement>(veld::ClsidStackPanel(), root, placed);
  if (bar) {
    // The margins add up with those of the buttons: 16 + 8 = 24 below them, and 23 + 10 = 33 to
    // the right of the last one, equal to the left margin of the check box and footer.
    margin = Box4(0, 0, 23, kFooterRowBottom - 8);  // the buttons keep 8 below themselves
    bar->SetMargin(&margin);
    bar->SetAttribute(L"anchor", L"RIGHTBOTTOM");
    CZentComPtr<IVeldFrame> frame;
    // The orientation is set through IVeldFrame, which has to be queried for; if the panel does
    // not offer it, its default orientation stays.
    if (SUCCEEDED(bar->QueryInterface(__uuidof(IVeldFrame), reinterpret_cast<void**>(&frame))) &&
        frame) {
      frame->SetOrientation(2);
    }
  }
  const wchar_t* const names[] = {L"Button1", L"Button2", L"Button3"};
  for (int i = 0; i < 3; ++i) {
    // Added in slot order, so index i here is the same position as slots[i] in a ButtonSet.
    m_buttons[i] = MakeChild<IVeldButton>(veld::ClsidButton(), bar, placed);
    if (!m_buttons[i]) continue;
    m_buttons[i]->SetName(names[i]);
    m_buttons[i]->SetStyle(L"tk_default_button");
    margin = Box4(0, 0, 10, 8);
    m_buttons[i]->SetMargin(&margin);
    m_buttons[i]->SetSize(88, 30);
    m_buttons[i]->SetHidden(TRUE);
  }
}

void CTkMessageBox::ShowIcon() {
  for (int i = 0; i < 4; ++i) {
    // The lowest set bit wins: for 0x5 the warning icon is shown and the information bit is
    // ignored.
    if (!(m_type & kIconBits[i])) continue;
    if (m_icon) {
      m_icon->SetImage(m_icons[i]);
      m_icon->SetHidden(FALSE);
    }
    return;
  }
  // Reached only without an icon bit. PlaceChildren subtracts the same indent when it measures the
  // text, so the two must stay in step.
  RECT margin = Box4(kTextIndentWithoutIcon, 0, 0, 0);
  if (m_message) m_message->SetMargin(&margin);
}

void CTkMessageBox::ShowButtons() {
  const ButtonSet* set = nullptr;
  for (const ButtonSet& s : kButtonSets) {
    if (m_type & s.bit) {
      set = &s;
      break;
    }
  }
  // A type without a button bit leaves all three buttons hidden.
  if (!set) return;
  IVeldButton* shown[3] = {};
  int count = 0;
  for (int slot = 0; slot < 3; ++slot) {
    int id = set->slots[slot];
    if (id == 0) continue;
    // A slot without a control or caption is skipped and stays hidden; the remaining buttons are
    // still set up.
    if (!m_buttons[slot] || m_captions[id - 1].IsEmpty()) {
      ZentAssert(L"button and caption", kSource, __LINE__);
      continue;
    }
    m_buttons[slot]->SetText(m_captions[id - 1]);
    CZentComPtr<IZentData> data = NewData();
    // The id travels with the button in its creation data, where OnButtonClick reads it back. One
    // handler can thus serve all slots.
    data->PutInt(L"returnValue", id);
    m_buttons[slot]->SetCreateData(data);
    m_buttons[slot]->SetHidden(FALSE);
    // Packed without gaps, so that the default position counts visible buttons: for OK/Cancel,
    // shown[0] is the control of slot 1.
    shown[count++] = m_buttons[slot];
  }
  // Position 0 applies when no default bit is set. With OK/Cancel, 0x2000000 gives position 1,
  // which is Cancel.
  int chosen = 0;
  for (int i = 0; i < 3; ++i) {
    if (m_type & kDefaultBits[i]) {
      chosen = i;
      break;
    }
  }
  // A position past the last shown button, such as the third of two, leaves the box with no
  // default button.
  if (chosen < count && shown[chosen]) {
    shown[chosen]->SetStyle(L"tk_blue_button");
    shown[chosen]->SetDefault(TRUE);
  }
}

void CTkMessageBox::PlaceChildren() {
  Inner()->SetSize(m_size.cx, m_size.cy);
  // The size is read back, so the layout below works from what the window reports and not from
  // what was asked for.
  SIZE size{};
  Inner()->GetSize(&size);
  if (!m_scroll) return;
  const bool withIcon = (m_type & 0xFF) != 0;
  // The text gets the same width either way: 257 beside an icon, or 301 less the indent of 44
  // without one.
  const LONG width = withIcon ? 257 : 301;
  LONG height = size.cy - kBoxChrome;
  // A text taller than its place makes the box taller, up to a bound; beyond it the text scrolls.
  const LONG textWidth = withIcon ? width : width - kTextIndentWithoutIcon;
  const LONG needed = WrappedTextHeight(m_content.GetString(), textWidth);
  // A box already at or above the bound keeps its height; without this test the minimum below
  // would shrink it.
  if (needed > height && size.cy < kMaxBoxHeight) {
    // From a height of 207 with 100 for the text, a text needing 160 gives 207 + 60 = 267. One
    // needing 600 would give 707, is held at 480, and scrolls in the remaining 373.
    const LONG grown = std::min(size.cy + (needed - height), kMaxBoxHeight);
    Inner()->SetSize(size.cx, grown);
    Inner()->GetSize(&size);
    height = size.cy - kBoxChrome;
  }
  if (withIcon) {
    if (m_icon) m_icon->SetPos(34, 30);
    m_scroll->SetPos(77, 37);
  } else {
    m_scroll->SetPos(33, 30);
  }
  m_scroll->SetSize(width, height);
}

// Everything stored so far is applied here, just before the modal loop starts. An empty title or
// content leaves the window or message element as it was.
HRESULT CTkMessageBox::ShowModal(HWND owner, int flags, int* code) {
  if (!m_title.IsEmpty()) Inner()->SetTitle(m_title);
  ShowIcon();
  if (!m_content.IsEmpty() && m_message) m_message->SetText(m_content);
  ShowButtons();
  PlaceChildren();
  return Inner()->ShowModal(owner, flags, code);
}

// Listeners go first, so that no event calls back into this object while its children are being
// released; the inner window is destroyed last.
HRESULT CTkMessageBox::Destroy() {
  m_events.RemoveAllListeners();
  m_linkEvents.RemoveAllListeners();
  m_icon.Release();
  m_scroll.Release();
  m_message.Release();
  m_footer.Release();
  m_check.Release();
  for (auto& button : m_buttons) button.Release();
  return Inner()->Destroy();
}

HRESULT CTkMessageBox::OnButtonClick(IUnknown* sender, IZentData*) {
  CZentComPtr<IVeldElement> element;
  CZentComPtr<IZentData> data;
  if (sender) sender->QueryInterface(__uuidof(IVeldElement), reinterpret_cast<void**>(&element));
  if (!element || FAILED(element->GetCreateData(&data)) || !data) {
    // Without creation data the box still closes, with the result it already had.
    ZentAssert(L"creation data", kSource, __LINE__);
  } else {
    data->GetInt(L"returnValue", reinterpret_cast<int32_t*>(&m_result));
  }
  return Inner()->Close(m_result);
}

HRESULT CTkMessageBox::OnChecked(IZentData* data) {
  if (data) {
    BOOL checked = FALSE;
    // The state may arrive as a boolean or as an integer. An integer is stored unchanged, and if
    // neither can be read the former state stays.
    if (data->GetBool(L"bChecked", &checked) == S_OK) {
      m_checkState = checked ? 1 : 0;
    } else {
      m_checkState = data->GetIntOr(L"bChecked", m_checkState);
    }
  }
  return S_OK;
}

// Republishes a link click as the box's own event, with the clicked label under "strLink". Missing
// data gives an empty link, and the event is still fired.
HRESULT CTkMessageBox::OnLink(IZentData* data) {
  CZentComPtr<IZentData> link = NewData();
  link->PutString(L"strLink", data ? data->GetStringOr(L"strLabel").GetString() : L"");
  CZentComPtr<IVeldEventSupporter> own;
  if (SUCCEEDED(QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&own))) &&
      own) {
    own->FireEvent(kBoxLinkEvent, link);
  }
  return S_OK;
}

HRESULT CTkMessageBox::OnMessageLink(IZentData* data) {
  if (!data) return S_OK;
  // Set before firing, in the same bag the supporter receives, so it finds a defined value there
  // beside the click's original fields.
  data->PutInt(L"bHandle", 0);
  if (m_supporter) m_supporter->FireEvent(kLinkForwardEvent, data);
  return S_OK;
}

// The frame parentless boxes go over: the host frame service's.
CZentComPtr<IVeldFrame> HostFrame() {
  CZentComPtr<IVeldHostFrameService> service;
  Tavkit::FindService(__uuidof(IVeldHostFrameService), reinterpret_cast<void**>(&service));
  CZentComPtr<IVeldElement> element;
  CZentComPtr<IVeldFrame> frame;
  // Only S_OK counts; any other success code is treated as no host frame, and the function then
  // returns null.
  if (service && service->GetHostFrame(&element) == S_OK && element) {
    element->QueryInterface(__uuidof(IVeldFrame), reinterpret_cast<void**>(&frame));
  }
  return frame;
}

void SetIconsAndCaptions(ITkMessageBox* box, const CZentStringW* captions) {
  box->SetWarnIcon(kIconPaths[0]);
  box->SetHelpIcon(kIconPaths[1]);
  box->SetInfoIcon(kIconPaths[2]);
  box->SetErrorIcon(kIconPaths[3]);
  // Entry i sets the caption of button id i + 1, the last one Help; the order must match
  // kCaptionIds.
  HRESULT (ITkMessageBox::*setters[kButtonCount])
  (const wchar_t*) = {
      &ITkMessageBox::SetOkText,     &ITkMessageBox::SetCancelText,   &ITkMessageBox::SetRetryText,
      &ITkMessageBox::SetYesText,    &ITkMessageBox::SetNoText,       &ITkMessageBox::SetAbortText,
      &ITkMessageBox::SetIgnoreText, &ITkMessageBox::SetContinueText, &ITkMessageBox::SetHelpText};
  for (int i = 0; i < kButtonCount; ++i) {
    // A caller's caption wins only if it is not empty, so a caller can replace just OK and leave
    // the other entries blank.
    CZentStringW caption =
        captions && !captions[i].IsEmpty() ? captions[i] : ZentLoadString(kCaptionIds[i]);
    (box->*setters[i])(caption);
  }
}

// Holds borrowed pointers that need to live only until BuildBox returns. text and caption are
// dereferenced without a test and must be set; the other pointers may be null.
struct BoxRequest {
  IVeldFrame* parent = nullptr;
  const CZentStringW* text = nullptr;
  const CZentStringW* caption = nullptr;
  DWORD flags = 0;
  const CZentStringW* captions = nullptr;  // kButtonCount entries; empty ones from the text ids
  IVeldEventSupporter* supporter = nullptr;
  const int* textOption = nullptr;
};

// Builds a box, hands it out when asked; null when the toolkit cannot make one.
CZentComPtr<ITkMessageBox> BuildBox(const BoxRequest& request, ITkMessageBox** out) {
  CZentComPtr<ITkMessageBox> box;
  if (FAILED(CreateMessageBox(&box)) || !box) return box;
  if (request.supporter) box->SetEventSupporter(request.supporter);
  // Must come before SetTextOption, which needs the message element built here.
  box->Create(request.parent, nullptr);
  box->SetStyle(L"tavlen_msg_window");
  box->SetName(kBoxWindowName);
  if (request.textOption) box->SetTextOption(*request.textOption);
  // Handed out before the box is shown, because showing blocks: the caller can reach the box while
  // it is open. The extra reference belongs to the caller.
  if (out) {
    *out = box;
    box->AddRef();
  }
  box->SetTitle(*request.caption);
  box->SetContent(*request.text);
  box->SetType(request.flags);
  SetIconsAndCaptions(box, request.captions);
  return box;
}

// The answer comes from GetResult, not from the modal code, and is translated to the Windows
// value. A null parent shows the box without an owner window.
int ShowBox(ITkMessageBox* box, IVeldFrame* parent) {
  int code = 0;
  box->ShowModal(parent ? parent->GetHWND() : nullptr, 1, &code);
  int result = kCancel;
  box->GetResult(&result);
  return MapBoxResult(result);
}

}  // namespace

// Reads the button bits (0xF) and the icon bits (0x70) of the Windows type; no default-button flag
// is set, so the first shown button is the default. Example: 0x24 has button value 4, giving
// 0x800, and icon 0x20, giving 0x2, together 0x802.
DWORD MapMessageBoxType(UINT type) {
  const UINT t = type & 0xF;
  DWORD flags;
  // Windows button types are numbers, not independent bits, so combined patterns are tested before
  // single bits: 6 also contains 4 and 2, and would otherwise end up as Yes/No.
  if ((t & 6) == 6) {
    flags = 0x4000;
  } else if ((t & 5) == 5) {
    flags = 0x400;
  } else if (t & 4) {
    flags = 0x800;
  } else if ((t & 3) == 3) {
    flags = 0x1000;
  } else if (t & 2) {
    flags = 0x2000;
  } else if (t & 1) {
    flags = 0x200;
  } else {
    flags = 0x100;
  }
  if (type & 0x40) {
    flags |= 0x4;
  } else if ((type & 0x30) == 0x30) {
    flags |= 0x1;
  } else if (type & 0x20) {
    flags |= 0x2;
  } else if (type & 0x10) {
    flags |= 0x8;
  }
  return flags;
}

int MapBoxResult(int boxId) {
  // Indexed by box id; entry 0 only fills the unused index. Yes (4) gives 6 and Continue (8) gives
  // 11.
  static const int kResults[] = {0, 1, 2, 4, 6, 7, 3, 5, 11};
  return boxId >= 1 && boxId <= kContinue ? kResults[boxId] : 0;
}

IClassFactory* CreateMessageBoxFactory() { return new com::TClassFactory<CTkMessageBox, true>(); }

HRESULT CreateMessageBox(ITkMessageBox** box) {
  if (!box) return E_POINTER;
  *box = nullptr;
  // Comes before the constructor, which already creates the inner window through the toolkit.
  Util::Veld::Initialize();
  CTkMessageBox* created = new CTkMessageBox(nullptr);
  if (!created->Inner()) {
    // Drops the only reference, so the unusable box is freed and the caller's pointer stays null.
    created->Release();
    return E_FAIL;
  }
  *box = created;
  return S_OK;
}

int MessageBoxExW(const CZentStringW& text, const CZentStringW& caption, UINT type,
                  const CZentStringW& okCaption, ITkMessageBox** box) {
  // The temporary that holds the host frame lives until this call returns, so the frame stays
  // referenced while the box is open.
  return MessageBoxExW(HostFrame(), text, caption, type, okCaption, box);
}

// A null parent is passed on as it is and the box has no owner; the host frame is looked up only
// by the overload without a parent.
int MessageBoxExW(IVeldFrame* parent, const CZentStringW& text, const CZentStringW& caption,
                  UINT type, const CZentStringW& okCaption, ITkMessageBox** box) {
  CZentStringW captions[kButtonCount];
  captions[0] = okCaption;
  BoxRequest request;
  request.parent = parent;
  request.text = &text;
  request.caption = &caption;
  request.flags = MapMessageBoxType(type);
  request.captions = captions;
  CZentComPtr<ITkMessageBox> built = BuildBox(request, box);
  // 0 means that no box could be built; a shown box gives a Windows result.
  return built ? ShowBox(built, parent) : 0;
}

int MessageBoxW(IVeldFrame* parent, const CZentStringW& text, const CZentStringW& caption,
                UINT type, IVeldEventSupporter* supporter, ITkMessageBox** box, int textOption,
                IZentData* captionData) {
  // Keeps the looked-up frame referenced for the whole call, since parent is only a plain pointer
  // to it.
  CZentComPtr<IVeldFrame> host;
  if (!parent) {
    host = HostFrame();
    parent = host;
  }
  // Only OK and Cancel can be replaced through captionData; blank entries take the text from the
  // resources.
  CZentStringW captions[kButtonCount];
  if (captionData) {
    captions[0] = captionData->GetStringOr(L"btOK");
    captions[1] = captionData->GetStringOr(L"btCancel");
  }
  BoxRequest request;
  request.parent = parent;
  request.text = &text;
  request.caption = &caption;
  request.flags = MapMessageBoxType(type);
  request.captions = captions;
  request.supporter = supporter;
  request.textOption = &textOption;
  CZentComPtr<ITkMessageBox> built = BuildBox(request, box);
  return built ? ShowBox(built, parent) : 0;
}

int MsgBoxMgr::ShowMsgBox(IVeldFrame* parent, Operation_Type operation, const CZentStringW& message,
                          int extra, int errorCode, UINT type, const CZentStringW&,
                          ITkMessageBox** box, int textOption) {
  const CZentStringW title = L"删除文件";
  CZentStringW text;
  FormatErrorCode(text, operation, errorCode, message, extra);
  // ShowBox runs a modal loop, so a further call for the same operation can arrive while the first
  // is still waiting and find its box here.
  auto open = m_boxes.find(operation);
  // Only a plain OK request can be answered without asking: it returns 1, the OK result, at once.
  // A request with a choice of buttons needs a box of its own.
  if (open != m_boxes.end() && (type & 0xF) == 0) {
    CZentStringW again;
    FormatErrorCode(again, operation, errorCode, message, 1);
    open->second->SetContent(again);
    return 1;
  }
  BoxRequest request;
  request.parent = parent;
  request.text = &text;
  request.caption = &title;
  request.flags = MapMessageBoxType(type);
  request.textOption = &textOption;
  CZentComPtr<ITkMessageBox> built = BuildBox(request, box);
  if (!built) return 0;
  // Entered before showing, because ShowBox returns only after the box has closed. The map keeps
  // its own reference meanwhile.
  m_boxes.emplace(operation, built);
  int result = ShowBox(built, parent);
  m_boxes.erase(operation);
  return result;
}

}  // namespace Tavkit
