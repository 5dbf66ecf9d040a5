// Trees from layout files: lookups by name and interface, exact geometry, bad references.
#include "VeldTestSupport.h"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

namespace {

using veldtest::VeldTest;

class LayoutTest : public VeldTest {};

TEST_F(LayoutTest, NamedChildrenAreFoundByTheInterfaceOfTheirKindOnly) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  ASSERT_TRUE(root);
  CZentComPtr<IVeldStandardWin> window;
  ASSERT_EQ(S_OK,
            root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window)));

  // A miss has two causes here: the name exists but its element lacks the interface (OKBtn asked
  // for as IVeldText), or no element has the name (Missing). Both must give the same answer.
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
    // S_FALSE is a success code, so SUCCEEDED could not tell a miss from a hit; the exact code and
    // the pointer are both compared.
    HRESULT hr = root->GetChildByName(c.name, c.iid, &found);
    EXPECT_EQ(c.found ? S_OK : S_FALSE, hr) << std::string(c.name, c.name + wcslen(c.name));
    EXPECT_EQ(c.found, found != nullptr);
    // The lookup hands its reference back in a bare void*, which no smart pointer will release.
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
  // Each entry departs from the working reference platformxtml:Sample.xml|Dialog in one part: tree
  // name, file name, empty tree name, prefix, missing bar, a path through "..", and another tree.
  const wchar_t* bad[] = {
      L"platformxtml:Sample.xml|NoSuchTree",
      L"platformxtml:Missing.xml|Dialog",
      L"platformxtml:Sample.xml|",
      L"platformtheme:Sample.xml|Dialog",
      L"platformxtml:Sample.xml",
      L"platformxtml:../tests/layouts/Sample.xml|Dialog",
      L"platformxtml:Sample.xml|Broken",
  };
  for (const wchar_t* reference : bad) {
    // A new pointer for each reference, so the emptiness check below speaks for this call alone.
    CZentComPtr<IVeldElement> root;
    EXPECT_TRUE(
        FAILED(Util::Veld::RawCreateVeldElementByXtml(reference, &root, nullptr, nullptr, 0)));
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
  // Rect is relative to the parent, here the Options stack. Account starts at 2 + 16 + 4 = 22:
  // padding, check box height, and the gap below it.
  RECT account = Rect(Child<IVeldElement>(root, L"Account"));
  RECT options = Rect(Child<IVeldElement>(root, L"Options"));
  EXPECT_EQ(2, remember.left);
  EXPECT_EQ(2, remember.top);
  EXPECT_EQ(2 + 77 + 24, remember.right);
  EXPECT_EQ(18, remember.bottom);
  EXPECT_EQ(22, account.top);
  EXPECT_EQ(44, account.bottom);
  // The widest member sets the width: the edit's 150 beats the check box's 77 + 24 = 101, and
  // padding adds 2 on each side. The height is 2 + 16 + 4 + 22 + 2 = 46.
  EXPECT_EQ(10 + 150 + 4, options.right);
  EXPECT_EQ(40 + 46, options.bottom);
  // A hidden member takes no room; a longer text widens the auto-sized parent.
  Child<IVeldElement>(root, L"Remember")->SetHidden(TRUE);
  // The 4 pixels below the check box go with it, so the edit moves up to the padding.
  EXPECT_EQ(2, Rect(Child<IVeldElement>(root, L"Account")).top);
  Child<IVeldElement>(root, L"Remember")->SetHidden(FALSE);
  Child<IVeldElement>(root, L"Remember")->SetText(L"Remember me on this computer");
  // The check box is now 28 * 7 + 24 = 220 wide, more than the edit's 150, so it decides the
  // panel's width: the right edge is 10 + 2 + 220 + 2 = 234.
  EXPECT_EQ(10 + 2 + 28 * 7 + 24 + 2, Rect(Child<IVeldElement>(root, L"Options")).right);
  // Window coordinates add the parents' offsets.
  RECT onScreen{};
  Child<IVeldElement>(root, L"Account")->GetWindowRect(&onScreen);
  RECT window = Rect(root);
  // Account sits at (2, 22) in Options and Options at (10, 40) in the window. The wider text moved
  // neither, as it changed only the width.
  EXPECT_EQ(window.left + 10 + 2, onScreen.left);
  EXPECT_EQ(window.top + 40 + 22, onScreen.top);
}

TEST_F(LayoutTest, AnchorsPlaceChildrenAcrossTheirParent) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Anchors");
  ASSERT_TRUE(root);
  struct Case {
    const wchar_t* name;
    // In the parent's coordinates. For Right this works out as {169, 42, 190, 58}: a 21-pixel text
    // ending 10 short of 200, with the 64 spare pixels of height split evenly.
    RECT expected;
  } cases[] = {
      {L"Right",
       {200 - 10 - 21, 10 + (80 - 16) / 2, 200 - 10,
        10 + (80 - 16) / 2 + 16}},   // right edge, centred
      {L"B1", {4, 10, 34, 30}},      // centred in the bar
      {L"Wide", {10, 10, 185, 26}},  // stretched to the right
  };
  for (const Case& c : cases) {
    RECT r = Rect(Child<IVeldElement>(root, c.name));
    EXPECT_EQ(c.expected.left, r.left) << std::string(c.name, c.name + wcslen(c.name));
    EXPECT_EQ(c.expected.top, r.top);
    EXPECT_EQ(c.expected.right, r.right);
    EXPECT_EQ(c.expected.bottom, r.bottom);
  }
  // A longer text keeps its right edge.
  Child<IVeldText>(root, L"Right")->SetText(L"abcdef");
  // Six characters take 42 pixels; the right edge stays at 190, so the left edge moves to 148.
  EXPECT_EQ(190 - 42, Rect(Child<IVeldElement>(root, L"Right")).left);
}

TEST_F(LayoutTest, ChildrenAreAddedCountedRemovedAndDestroyed) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldElement> options = Child<IVeldElement>(root, L"Options");
  CZentComPtr<IVeldText> text;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidText(), &text));
  text->SetName(L"Added");
  text->SetText(L"abc");
  EXPECT_EQ(2u, options->GetChildCount());
  // Index 0 puts the text ahead of the check box. It is 16 high and has no gap below it, so
  // Remember moves from 2 to 18.
  ASSERT_EQ(S_OK, options->InsertChild(text, 0));
  EXPECT_EQ(3u, options->GetChildCount());
  EXPECT_TRUE(Child<IVeldText>(root, L"Added"));
  EXPECT_EQ(16 + 2, Rect(Child<IVeldElement>(root, L"Remember")).top);
  // An element cannot take its own ancestor.
  EXPECT_EQ(E_INVALIDARG, text->AddChild(options));
  // RemoveChild only detaches: the text can no longer be found from the root but is still alive,
  // unlike the children that DeleteChildren destroys below.
  ASSERT_EQ(S_OK, options->RemoveChild(text));
  EXPECT_FALSE(Child<IVeldText>(root, L"Added"));
  EXPECT_FALSE(text->IsDestroyed());
  // This reference keeps the object reachable after its destruction, so its state and its missing
  // parent can still be asked for.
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
  // One wchar_t holds the whole character here, yet the limit counts it as two UTF-16 units. After
  // seven letters one unit is left, so the character is dropped whole.
  typed += static_cast<wchar_t>(0x1F600);
  // Text cut at the limit still counts as success; only the read-only edit below refuses.
  EXPECT_EQ(S_OK, edit->TypeText(typed.c_str()));
  EXPECT_EQ(L"abcdefg", Text(edit));
  edit->SetReadOnly(TRUE);
  EXPECT_EQ(E_ACCESSDENIED, edit->TypeText(L"x"));
}

// Damaged layout files: truncated, bytes changed, numbers out of range, nesting too deep.  Every
// tree either builds or is refused; nothing crashes (the sanitizer build checks the rest).
TEST_F(LayoutTest, DamagedLayoutFilesBuildOrAreRefusedWithoutHarm) {
  std::ifstream in(std::string(VELD_TEST_LAYOUTS) + "/Sample.xml");
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string sample = whole.str();
  std::string folder = veldtest::TempPath("veld_damaged");
  ::mkdir(folder.c_str(), 0700);
  // The copies written to this folder are reached through the same prefix as the good layouts, so
  // the references below need no change.
  FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(folder.begin(), folder.end()).c_str(),
                    L"platformxtml:");

  // Positions matter: the deep tree is pushed next, as index 3, and the last check picks it by
  // that index. The third entry uses numbers at or beyond the 32-bit and 64-bit limits, a negative
  // row height, and a template naming the tree that contains it.
  std::vector<std::string> damaged = {
      sample.substr(0, sample.size() / 2),
      "",
      "<layouts><window name=\"Dialog\" pos=\"99999999999999999999,-99999999999999999,1,1\" "
      "padding=\"2147483647,2147483647,2147483647,2147483647\">"
      "<stackpanel name=\"S\" orientation=\"vertical\" margin=\"2147483647,2147483647,0,0\"><text "
      "name=\"T\" text=\"x\" margin=\"0,2147483647,0,2147483647\"/>"
      "<text name=\"U\" text=\"y\" height=\"9223372036854775807\"/></stackpanel>"
      "<listview name=\"L\" pos=\"0,0,10,10\" itemheight=\"-5\" "
      "template=\"Dialog\"/></window></layouts>",
  };
  std::string deep = "<layouts><panel name=\"Dialog\">";
  for (int i = 0; i < 80; ++i) deep += "<panel>";  // within the parser's limit, beyond ours
  for (int i = 0; i < 80; ++i) deep += "</panel>";
  damaged.push_back(deep + "</panel></layouts>");
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(20261213);
  for (int i = 0; i < 200; ++i) {
    std::string copy = sample;
    // Four writes change at most four bytes, since a position can come up twice or receive the
    // value it already had.
    for (int flips = 0; flips < 4; ++flips)
      copy[random() % copy.size()] = static_cast<char>(random() % 256);
    damaged.push_back(copy);
  }
  int built = 0;
  for (const std::string& content : damaged) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the trees are built.
    std::ofstream(folder + "/Sample.xml", std::ios::binary | std::ios::trunc) << content;
    // Without this, a layout kept from an earlier round could answer in place of the new content.
    veld::ClearLayoutCache();
    for (const wchar_t* tree : {L"platformxtml:Sample.xml|Dialog", L"platformxtml:Sample.xml|Rows",
                                L"platformxtml:Sample.xml|Folders"}) {
      CZentComPtr<IVeldElement> root;
      HRESULT hr = Util::Veld::RawCreateVeldElementByXtml(tree, &root, nullptr, nullptr, 0);
      EXPECT_EQ(SUCCEEDED(hr), root.p() != nullptr);
      if (!root) continue;
      ++built;
      RECT r = Rect(root);
      EXPECT_LE(r.right, veld::kMaxCoordinate);
      root->Destroy();
    }
  }
  // If every file were refused, the geometry check above would never run and the test would pass
  // without testing it.
  EXPECT_GT(built, 0);
  CZentComPtr<IVeldElement> root;
  std::ofstream(folder + "/Sample.xml", std::ios::trunc) << damaged[3];
  veld::ClearLayoutCache();
  // The loop accepts any failure; this pins the exact code for nesting that is too deep.
  EXPECT_EQ(E_INVALIDARG, Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:Sample.xml|Dialog",
                                                                 &root, nullptr, nullptr, 0));
}

}  // namespace
