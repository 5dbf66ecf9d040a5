// The XML document: walking levels, attributes and text, building and saving, malformed input.
#include "platform/markup/Markup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The name is fixed, so tests that run at the same time must not share one. Each caller removes
// its file at the end.
std::string TempPath(const char* name) {
  return std::string(testing::TempDir()) + "/markup_" + name;
}

// Widens byte by byte, which gives the right text for ASCII alone. It is used for paths, which
// Load and Save turn back into UTF-8.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Binary mode keeps CR LF as it stands, so a comparison sees the exact bytes. A file that cannot
// be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MarkupTest, WalksLevelsAndReadsAttributesAndText) {
  CMarkup xml;
  ASSERT_TRUE(
      xml.SetDoc(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Root a=\"1\">\n"
                 L"  <Item id=\"7\">seven &amp; more</Item>\n  <Other/>\n"
                 L"  <Item id=\"8\">\u7f51\u7edc</Item>\n</Root>\n"));
  EXPECT_FALSE(xml.FindElem(L"Item"));  // not at the document level
  ASSERT_TRUE(xml.FindElem(L"Root"));
  EXPECT_EQ(L"1", xml.GetAttrib(L"a"));
  EXPECT_EQ(L"", xml.GetAttrib(L"missing"));
  ASSERT_TRUE(xml.IntoElem());
  ASSERT_TRUE(xml.FindElem(L"Item"));
  EXPECT_EQ(L"7", xml.GetAttrib(L"id"));
  EXPECT_EQ(L"seven & more", xml.GetData());
  ASSERT_TRUE(xml.FindElem(L"Item"));  // skips <Other/>
  EXPECT_EQ(L"8", xml.GetAttrib(L"id"));
  EXPECT_EQ(L"\u7f51\u7edc", xml.GetData());
  // A failed search leaves the position on item 8 and the level unchanged, so OutOfElem still goes
  // up to Root.
  EXPECT_FALSE(xml.FindElem(L"Item"));
  ASSERT_TRUE(xml.OutOfElem());
  EXPECT_EQ(L"1", xml.GetAttrib(L"a"));  // the level's element is the main position again
  // Root's parent is the document, which is not an element, so the level is already the top one.
  EXPECT_FALSE(xml.OutOfElem());
  xml.ResetPos();
  // Without the reset the search would start after Root and find nothing.
  EXPECT_TRUE(xml.FindElem());
}

TEST(MarkupTest, BuildsAndSavesWithDeclarationAndCrLf) {
  CMarkup xml;
  ASSERT_TRUE(xml.SetDoc(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
  ASSERT_TRUE(xml.AddElem(L"StringBundle"));
  // The refusal leaves the main position on StringBundle, so the IntoElem below enters the right
  // element.
  EXPECT_FALSE(xml.AddElem(L"Second"));  // one root element
  ASSERT_TRUE(xml.IntoElem());
  // IntoElem cleared the main position, so this element goes to the end of the level and the next
  // String goes after it.
  ASSERT_TRUE(xml.AddElem(L"String", L"a<b \"q\""));
  ASSERT_TRUE(xml.SetAttrib(L"id", 510002));
  ASSERT_TRUE(xml.AddElem(L"String"));
  ASSERT_TRUE(xml.SetAttrib(L"id", L"x\"&"));
  ASSERT_TRUE(xml.SetData(L"\u7f51"));
  const std::string path = TempPath("saved.xml");
  ASSERT_TRUE(xml.Save(W(path)));
  // Quotes are escaped in attribute values but stay plain in text. U+7F51 becomes the three bytes
  // E7 BD 91.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<StringBundle>\r\n"
      "<String id=\"510002\">a&lt;b \"q\"</String>\r\n"
      "<String id=\"x&quot;&amp;\">\xe7\xbd\x91</String>\r\n</StringBundle>\r\n",
      ReadAll(path));

  CMarkup back;
  ASSERT_TRUE(back.Load(W(path)));
  ASSERT_TRUE(back.FindElem(L"StringBundle"));
  ASSERT_TRUE(back.IntoElem());
  ASSERT_TRUE(back.FindElem(L"String"));
  EXPECT_EQ(L"a<b \"q\"", back.GetData());
  ASSERT_TRUE(back.FindElem(L"String"));
  EXPECT_EQ(L"x\"&", back.GetAttrib(L"id"));
  EXPECT_EQ(L"\u7f51", back.GetData());
  std::remove(path.c_str());
}

TEST(MarkupTest, AddElemInsertsAfterTheMainPosition) {
  CMarkup xml;
  ASSERT_TRUE(xml.SetDoc(L"<R><A/><C/></R>"));
  ASSERT_TRUE(xml.FindElem());
  ASSERT_TRUE(xml.IntoElem());
  // With no main position B would be added at the end, giving A, C, B.
  ASSERT_TRUE(xml.FindElem(L"A"));
  ASSERT_TRUE(xml.AddElem(L"B"));
  EXPECT_EQ(L"<R>\r\n<A/>\r\n<B/>\r\n<C/>\r\n</R>\r\n", xml.GetDoc());
}

TEST(MarkupTest, RefusesMissingAndMalformedInput) {
  CMarkup xml;
  EXPECT_FALSE(xml.Load(W(TempPath("does-not-exist.xml"))));
  EXPECT_FALSE(xml.FindElem());
  const std::string path = TempPath("bad.xml");
  { std::ofstream(path) << "<a><b></a>"; }
  // The stream above is a temporary that closes with its statement, so the whole text is in the
  // file before Load opens it.
  EXPECT_FALSE(xml.Load(W(path)));
  EXPECT_FALSE(xml.FindElem());
  EXPECT_FALSE(xml.SetDoc(L"<open>"));
  EXPECT_FALSE(xml.SetDoc(L"text <a/>"));  // text beside the root
  EXPECT_FALSE(xml.SetDoc(L"<a/><b/>"));   // two roots
  // The failed SetDoc calls left no main position, so both setters have nothing to change and
  // refuse.
  EXPECT_FALSE(xml.SetData(L"x"));
  EXPECT_FALSE(xml.SetAttrib(L"a", L"b"));
  std::remove(path.c_str());
}

}  // namespace

TEST(MarkupTest, ADocumentReadAndWrittenBackIsTheSameDocument) {
  struct Case {
    const wchar_t* doc;
    const wchar_t* text;  // the data of the first element below the root, when it has any
  } cases[] = {
      {L"<a>x<b/>y</a>", nullptr},
      {L"<a>\r\n  <b>v</b>\r\n  <c/>\r\n</a>", L"v"},
      {L"<?xml version=\"1.0\"?>\r\n<a><b>one\ntwo</b>tail</a>\r\n", L"one\ntwo"},
      {L"\r\n\r\n<?xml version=\"1.0\"?>\r\n\r\n<a/>\r\n\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.doc));
    CMarkup first;
    ASSERT_TRUE(first.SetDoc(c.doc));
    // The first output may differ from the input: the second case loses its two-space indent. The
    // written form is therefore the reference, and it must stay the same through two more passes.
    const std::wstring once = first.GetDoc();
    CMarkup second;
    ASSERT_TRUE(second.SetDoc(once));
    EXPECT_EQ(once, second.GetDoc());
    CMarkup third;
    ASSERT_TRUE(third.SetDoc(second.GetDoc()));
    EXPECT_EQ(once, third.GetDoc());
    // The first FindElem reaches the root and the second, one level down, its first child element.
    if (c.text) {
      ASSERT_TRUE(third.FindElem());
      ASSERT_TRUE(third.IntoElem());
      ASSERT_TRUE(third.FindElem());
      EXPECT_EQ(c.text, third.GetData());
    }
  }
  CMarkup cr;
  ASSERT_TRUE(cr.SetDoc(L"<a/>"));
  ASSERT_TRUE(cr.FindElem());
  // A carriage return has to survive in text and in an attribute value, which are escaped by
  // separate calls.
  ASSERT_TRUE(cr.SetData(L"one\rtwo"));
  ASSERT_TRUE(cr.SetAttrib(L"v", L"x\ry"));
  CMarkup crBack;
  ASSERT_TRUE(crBack.SetDoc(cr.GetDoc()));
  ASSERT_TRUE(crBack.FindElem());
  EXPECT_EQ(L"one\rtwo", crBack.GetData());
  EXPECT_EQ(L"x\ry", crBack.GetAttrib(L"v"));
  CMarkup mixed;
  ASSERT_TRUE(mixed.SetDoc(L"<a>x<b/>y</a>"));
  // Text on both sides of b allows no break inside the root. The final CR LF comes from the
  // document level, whose last node is an element.
  EXPECT_EQ(L"<a>x<b/>y</a>\r\n", mixed.GetDoc());
}

TEST(MarkupTest, SeededDamageParsesWalksAndRoundTripsWithoutFault) {
  // Documents damaged at random (bytes replaced, inserted or cut) are loaded from a file,
  // walked to every element, written back and read again; the sanitizer build proves no read
  // leaves the input.  TAVLEN_FUZZ_ROUNDS runs a longer pass.
  const std::string seeds[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Root a=\"1\">\r\n<Item id=\"7\">seven &amp; "
      "more</Item>\r\n"
      "<a>x<b/>y</a><Other/>\r\n</Root>\r\n",
      "\xEF\xBB\xBF<S><String id=\"1\">\xE4\xB8\xAD</String><String "
      "id=\"2\"><![CDATA[<raw>]]></String></S>",
      "<!-- c --><r><x a='1' b=\"&#x4E2D;&lt;\"/>text<y>\n  <z/>\n</y></r>",
  };
  // A value that is not a number counts as 0, and then no round runs.
  const char* env = std::getenv("TAVLEN_FUZZ_ROUNDS");
  const int rounds = env ? std::atoi(env) : 300;
  // The fixed seed gives the same damage in each run, so the round number in a failure message is
  // enough to find the document again. A longer pass starts with the same rounds as a short one.
  std::mt19937 rng(20261213);
  const std::string path = TempPath("fuzz.xml");
  // A std::function lets the lambda call itself. OutOfElem makes the entered element the main
  // position again, so the loop goes on with its next sibling.
  std::function<void(CMarkup&, int)> walk = [&](CMarkup& xml, int depth) {
    while (xml.FindElem()) {
      xml.GetAttrib(L"id");
      xml.GetData();
      // The limit bounds the recursion: elements found at depth 32 are read but not entered.
      if (depth < 32 && xml.IntoElem()) {
        walk(xml, depth + 1);
        xml.OutOfElem();
      }
    }
  };
  for (int round = 0; round < rounds; ++round) {
    std::string text = seeds[round % 3];
    // One to six changes are made. The test for empty text also keeps the modulo below from
    // dividing by zero.
    for (int hits = 1 + int(rng() % 6); hits > 0 && !text.empty(); --hits) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        // One replacement in four is a character from the markup set, which disturbs the structure
        // more often than random bytes would.
        case 0: text[at] = rng() % 4 == 0 ? "<>/&;\"'=!["[rng() % 10] : char(rng()); break;
        case 1: text.insert(at, 1, char(rng())); break;
        // Cuts one to three bytes; erase stops at the end of the text when fewer are left.
        default: text.erase(at, 1 + rng() % 3); break;
      }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    CMarkup xml;
    // Refusing a damaged file is a valid result. The checks below apply to what the parser
    // accepted.
    if (!xml.Load(W(path))) continue;
    walk(xml, 0);
    // Written and read back, the document is the same document.
    CMarkup once;
    ASSERT_TRUE(once.SetDoc(xml.GetDoc())) << "round " << round;
    EXPECT_EQ(xml.GetDoc(), once.GetDoc()) << "round " << round;
  }
  std::remove(path.c_str());
}
