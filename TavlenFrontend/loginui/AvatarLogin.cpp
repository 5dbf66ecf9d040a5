// The fast-login list.
#include "TavlenFrontend/loginui/AvatarLogin.h"

#include "base/DiskUtilPath.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/codepage.h"

namespace VurUrar {
namespace GUI {

namespace {

// Build appends the item's position to this text, so position 1 loads
// "platformxtml:LoginWnd.xml|FastLoginFrame1". OnMessage relies on the same naming to tell which
// item was clicked.
const wchar_t kItemLayout[] = L"platformxtml:LoginWnd.xml|FastLoginFrame";
const wchar_t kFirstItem[] = L"FastLoginFrame0";
constexpr size_t kItems = 2;

// Empty when the root is null or the lookup stores nothing, so callers test the result before they
// use it.
template <class I>
CZentComPtr<I> Find(IVeldElement* root, const wchar_t* name) {
  CZentComPtr<I> child;
  if (root) root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
  return child;
}

// The element must not be null. The BSTR belongs to this function once GetName has filled it, so
// it is copied by its stored length and then freed; freeing a null one does nothing.
std::wstring NameOf(IVeldElement* element) {
  BSTR name = nullptr;
  element->GetName(&name);
  std::wstring text = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
  SysFreeString(name);
  return text;
}

}  // namespace

CAvatarLogin::CAvatarLogin() : m_listener(this, &CAvatarLogin::OnMessage) {}

// Listening ends first, so no message can reach a half-destroyed list. Destroying the downloads
// ends their lifetime tokens, and a completion that arrives later then does nothing.
CAvatarLogin::~CAvatarLogin() {
  m_listener.RemoveAll();
  m_accounts.clear();
  m_container.Release();
  m_downloads.clear();
}

// A null container is ignored and the earlier one stays.
void CAvatarLogin::SetContainer(IVeldElement* container) {
  if (!container) return;
  m_container = container;
  // The count is read once and bounds the loop. Child 0 is taken each time because destroying it
  // moves the next one to the front.
  for (ULONG n = container->GetChildCount(); n > 0; --n) {
    CZentComPtr<IVeldElement> child;
    if (FAILED(container->GetChild(0, &child)) || !child) break;
    child->Destroy();
  }
}

void CAvatarLogin::SetAccounts(const std::vector<tagYomoAccountItem>& accounts) {
  m_accounts = accounts;
}

// Needs SetContainer and SetAccounts first. Items are added to what the container already holds,
// so a rebuild has to pass through SetContainer again to empty it.
void CAvatarLogin::Build() {
  m_first = 0;
  if (!m_container) return;
  for (size_t i = 0; i < kItems && i < m_accounts.size(); ++i) {
    CZentComPtr<IVeldElement> item;
    const std::wstring layout = kItemLayout + std::to_wstring(i);
    Util::Veld::RawCreateVeldElementByXtml(layout.c_str(), &item);
    if (!item) continue;
    if (auto normal = Find<IVeldElement>(item, L"FastLoginUserNormalFrame")) normal->SetHidden(FALSE);
    if (auto hover = Find<IVeldElement>(item, L"FastLoginUserHoverFrame")) hover->SetHidden(TRUE);
    FillItem(item, i);
    const RECT padding{25, 0, 0, 0};
    item->SetPadding(&padding);
    m_container->AddChild(item);
    // A click on the item's picture or name reaches the item too, as the pointer's click
    // does: the item alone listens, so a click signs in once.
    m_listener.AddTo(item);
  }
  m_container->UpdateLayout();
}

void CAvatarLogin::FillItem(IVeldElement* item, size_t index) {
  if (index >= m_accounts.size()) return;
  if (auto name = Find<IVeldElement>(item, L"FastLoginUserName"))
    name->SetText(m_accounts[index].nickname);
  if (auto avatar = Find<IVeldImage>(item, L"FastLoginUserAvatar"))
    SetAvatar(m_accounts[index].account, avatar);
}

// A round picture already in the cache is shown without a transfer; otherwise the plain picture is
// fetched and the download makes the round one. Without a cache folder the image is left as it is.
void CAvatarLogin::SetAvatar(const CZentStringW& account, IVeldImage* image) {
  const CZentStringW folder = GetAvatarCacheDir();
  if (folder.IsEmpty()) return;
  const CZentStringW masked = AvatarFilePath(folder, account, true);
  if (DiskUtil::IsFileExist(masked.Std())) {
    image->SetImage((L"OSRoot:" + masked.Std()).c_str());
    return;
  }
  auto download = std::make_unique<CAvatarHttpDownload>();
  download->SetImage(image);
  download->Download(CZentStringW(winplat::Utf8ToWide(AvatarAddress(account))),
                     AvatarFilePath(folder, account, false));
  // The list keeps the download alive: if it were destroyed on return, its completion would be
  // dropped and no picture would appear.
  m_downloads.push_back(std::move(download));
}

bool CAvatarLogin::ShowPrevious() {
  if (m_first <= 0) return false;
  --m_first;
  Rebind();
  return m_first > 0;
}

// The last valid first index is the count less the two visible items. With 3 accounts, one step
// moves m_first from 0 to 1 and returns false, as 1 is not below 1. The count is signed so that 0
// or 1 accounts give a negative limit instead of wrapping.
bool CAvatarLogin::ShowNext() {
  const int count = static_cast<int>(m_accounts.size());
  if (m_first >= count - 2) return false;
  ++m_first;
  Rebind();
  return m_first < count - 2;
}

// Paging reuses the existing elements and changes only their name and picture: the first child
// shows account m_first, the last child the one after it.
void CAvatarLogin::Rebind() {
  if (!m_container) return;
  const ULONG items = m_container->GetChildCount();
  if (items == 0) return;
  CZentComPtr<IVeldElement> first, last;
  m_container->GetChild(0, &first);
  m_container->GetChild(items - 1, &last);
  if (first) FillItem(first, static_cast<size_t>(m_first));
  if (last) FillItem(last, static_cast<size_t>(m_first) + 1);
}

boost::signals2::connection CAvatarLogin::SubscribeOnUserSelected(
    const UserSelectedSignal::slot_type& slot) {
  return m_selected.connect(slot);
}

LRESULT CAvatarLogin::OnMessage(IVeldElement* from, UINT message, WPARAM, LPARAM,
                                BOOL& handled) {
  handled = FALSE;
  // The item the message concerns: the element itself or the item it lies in.
  CZentComPtr<IVeldElement> sender(from);
  // Climbs to the nearest ancestor whose name starts with the 14 characters of "FastLoginFrame".
  // Inner parts such as "FastLoginUserHoverFrame" differ after "FastLogin" and are passed over.
  while (sender && NameOf(sender).compare(0, 14, L"FastLoginFrame") != 0) {
    CZentComPtr<IVeldElement> parent;
    sender->GetParent(&parent);
    sender = parent;
  }
  if (!sender) return 0;
  auto show = [sender](const wchar_t* shown, const wchar_t* hidden) {
    if (auto a = Find<IVeldElement>(sender, shown)) a->SetHidden(FALSE);
    if (auto b = Find<IVeldElement>(sender, hidden)) b->SetHidden(TRUE);
  };
  switch (message) {
    case VeldMsg::kMouseEnter:
      show(L"FastLoginUserHoverFrame", L"FastLoginUserNormalFrame");
      handled = TRUE;
      break;
    case VeldMsg::kMouseLeave:
      show(L"FastLoginUserNormalFrame", L"FastLoginUserHoverFrame");
      handled = TRUE;
      break;
    case VeldMsg::kClick: {
      // The position on screen becomes an account index: with m_first at 3, a click on
      // FastLoginFrame1 reports 4.
      const unsigned index =
          static_cast<unsigned>(m_first) + (NameOf(sender) == kFirstItem ? 0u : 1u);
      handled = TRUE;
      m_selected(index);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace GUI
}  // namespace VurUrar
