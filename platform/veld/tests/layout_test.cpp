// Trees from layout files: lookups by name and interface, exact geometry, bad references.
#include "VeldTestSupport.h"

namespace {

using veldtest::VeldTest;

class LayoutTest : public VeldTest {};

TEST_F(LayoutTest, NamedChildrenAreFoundByTheInterfaceOfTheirKindOnly) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  ASSERT_TRUE(root);
  CZentComPtr<IVeldStandardWin> window;
  ASSERT_EQ(S_OK, root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window)));

  struct Case {
    const wchar_t* name;
    const IID& iid;
    bool found;
  } cases[] = {
      {L"OKBtn", __uuidof(IVeldButton), true},         {L"OKBtn", __uuidof(IVeldControl), true},
      {L"OKBtn", __uuidof(IVeldText), false},          {L"Title", __uuidof(IVeldText), true},
      {L"Remember", __uuidof(IVeldCheckBox), true},    {L"Account", __uuidof(IVeldEdit), true},
      {L"Account", __uuidof(IVeldAccountEdit), false}, {L"Options", __uuidof(IVeldPanel), true},
      {L"Progress", __uuidof(IVeldProgressBar), true}, {L"Help", __uuidof(IVeldText), true},
      {L"Missing", __uuidof(IVeldElement), false},
  };
  for (const Case& c : cases) {
    void* found = nullptr;
    HRESULT hr = root->GetChildByName(c.name, c.iid, &found);
    EXPECT_EQ(c.found ? S_OK : S_FALSE, hr) << std::string(c.name, c.name + wcslen(c.name));
    EXPECT_EQ(c.found, found != nullptr);
    if (found) static_cast<IUnknown*>(found)->Release();
  }
  EXPECT_EQ(L"OK", Text(Child<IVeldButton>(root, L"OKBtn")));
  CZentComPtr<IVeldButton> ok = Child<IVeldButton>(root, L"OKBtn");
  EXPECT_TRUE(ok->IsDefault());
  BSTR color = nullptr;
  EXPECT_EQ(S_OK, ok->GetAttribute(L"bkcolor", &color));
  EXPECT_EQ(L"#2B7CE9", veld::TextOf(color));
  SysFreeString(color);
}

TEST_F(LayoutTest, UnknownFilesTreesAndTagsAnswerNoTree) {
  const wchar_t* bad[] = {
      L"platformxtml:Sample.xml|NoSuchTree", L"platformxtml:Missing.xml|Dialog", L"platformxtml:Sample.xml|",
      L"platformtheme:Sample.xml|Dialog",    L"platformxtml:Sample.xml",         L"platformxtml:../tests/layouts/Sample.xml|Dialog",
      L"platformxtml:Sample.xml|Broken",
  };
  for (const wchar_t* reference : bad) {
    CZentComPtr<IVeldElement> root;
    EXPECT_TRUE(FAILED(Util::Veld::RawCreateVeldElementByXtml(reference, &root, nullptr, nullptr, 0)));
    EXPECT_FALSE(root);
  }
}

TEST_F(LayoutTest, GeometryFollowsTheFixedTextMetricAndTheStack) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  ASSERT_TRUE(root);
  // 12 characters of 7 pixels, one line of 16.
  RECT title = Rect(Child<IVeldElement>(root, L"Title"));
  EXPECT_EQ((RECT{10, 10, 94, 26}).right, title.right);
  EXPECT_EQ(26, title.bottom);
  // The stack: padding 2, the check box (11 characters + the 16-pixel box and 8 of gap) with
  // 4 below it, then the 150 x 22 edit.
  RECT remember = Rect(Child<IVeldElement>(root, L"Remember"));
  RECT account = Rect(Child<IVeldElement>(root, L"Account"));
  RECT options = Rect(Child<IVeldElement>(root, L"Options"));
  EXPECT_EQ(2, remember.left);
  EXPECT_EQ(2, remember.top);
  EXPECT_EQ(2 + 77 + 24, remember.right);
  EXPECT_EQ(18, remember.bottom);
  EXPECT_EQ(22, account.top);
  EXPECT_EQ(44, account.bottom);
  EXPECT_EQ(10 + 150 + 4, options.right);
  EXPECT_EQ(40 + 46, options.bottom);
  // A hidden member takes no room; a longer text widens the auto-sized parent.
  Child<IVeldElement>(root, L"Remember")->SetHidden(TRUE);
  EXPECT_EQ(2, Rect(Child<IVeldElement>(root, L"Account")).top);
  Child<IVeldElement>(root, L"Remember")->SetHidden(FALSE);
  Child<IVeldElement>(root, L"Remember")->SetText(L"Remember me on this computer");
  EXPECT_EQ(10 + 2 + 28 * 7 + 24 + 2, Rect(Child<IVeldElement>(root, L"Options")).right);
  // Window coordinates add the parents' offsets.
  RECT onScreen{};
  Child<IVeldElement>(root, L"Account")->GetWindowRect(&onScreen);
  RECT window = Rect(root);
  EXPECT_EQ(window.left + 10 + 2, onScreen.left);
  EXPECT_EQ(window.top + 40 + 22, onScreen.top);
}

TEST_F(LayoutTest, ChildrenAreAddedCountedRemovedAndDestroyed) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldElement> options = Child<IVeldElement>(root, L"Options");
  CZentComPtr<IVeldText> text;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidText(), &text));
  text->SetName(L"Added");
  text->SetText(L"abc");
  EXPECT_EQ(2u, options->GetChildCount());
  ASSERT_EQ(S_OK, options->InsertChild(text, 0));
  EXPECT_EQ(3u, options->GetChildCount());
  EXPECT_TRUE(Child<IVeldText>(root, L"Added"));
  EXPECT_EQ(16 + 2, Rect(Child<IVeldElement>(root, L"Remember")).top);
  // An element cannot take its own ancestor.
  EXPECT_EQ(E_INVALIDARG, text->AddChild(options));
  ASSERT_EQ(S_OK, options->RemoveChild(text));
  EXPECT_FALSE(Child<IVeldText>(root, L"Added"));
  EXPECT_FALSE(text->IsDestroyed());
  CZentComPtr<IVeldElement> account = Child<IVeldElement>(root, L"Account");
  ASSERT_EQ(S_OK, options->DeleteChildren());
  EXPECT_EQ(0u, options->GetChildCount());
  EXPECT_TRUE(account->IsDestroyed());
  CZentComPtr<IVeldElement> parent;
  EXPECT_EQ(S_FALSE, account->GetParent(&parent));
}

TEST_F(LayoutTest, TypedTextKeepsToTheLimitWithoutSplittingACharacter) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldEdit> edit = Child<IVeldEdit>(root, L"Account");
  ASSERT_TRUE(edit);
  // The limit of 8 UTF-16 units: seven letters and half of U+1F600 would be 9.
  std::wstring typed = L"abcdefg";
  typed += static_cast<wchar_t>(0x1F600);
  EXPECT_EQ(S_OK, edit->TypeText(typed.c_str()));
  EXPECT_EQ(L"abcdefg", Text(edit));
  edit->SetReadOnly(TRUE);
  EXPECT_EQ(E_ACCESSDENIED, edit->TypeText(L"x"));
}

}  // namespace
