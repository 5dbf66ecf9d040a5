// The key-frame animation control: passes and loops on timer ticks, the label's place and
// values between key frames.
#include "FrontendTestSupport.h"

#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/CommonCtrls/DiskKeyFrameAnima.h"

namespace {

using frontendtest::RunOnUiLoop;

class KeyFrameTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    Tavkit::RegisterControlClasses();
  }
  CZentComPtr<IDiskKeyFrameAnima> Build() {
    EXPECT_EQ(Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:Widgets.xml|Widgets", &m_root),
              S_OK);
    return Child<IDiskKeyFrameAnima>(m_root, L"Anima");
  }
  static KeyFrameLabelPaint Paint(IDiskKeyFrameAnima* anima) {
    KeyFrameLabelPaint paint;
    CZentComPtr<IVeldMessageSupporter> messages;
    anima->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&messages));
    messages->SendVeldMessage(VeldMsg::kPaint, 0, reinterpret_cast<LPARAM>(&paint));
    return paint;
  }
  // Ticks, each followed by the paint its redraw asks for; the last paint.
  static KeyFrameLabelPaint Advance(IDiskKeyFrameAnima* anima, int ticks) {
    KeyFrameLabelPaint paint;
    for (int i = 0; i < ticks; ++i) {
      anima->OnTimer(1);
      paint = Paint(anima);
    }
    return paint;
  }
  CZentComPtr<IVeldElement> m_root;
};

TEST_F(KeyFrameTest, ARunEndsAfterItsPassesAndHidesTheControl) {
  RunOnUiLoop([&] {
    CZentComPtr<IDiskKeyFrameAnima> anima = Build();
    ASSERT_TRUE(anima);
    EXPECT_TRUE(anima->IsHidden()) << "created hidden";
    anima->SetHidden(FALSE);
    anima->OnTimer(1);  // loop counter -1 to 0
    EXPECT_FALSE(anima->IsHidden());
    anima->OnTimer(1);  // 0 to 1: the end
    EXPECT_TRUE(anima->IsHidden());
    EXPECT_EQ(anima->GetCurrentFrame(), -1);
    EXPECT_EQ(anima->GetLoopCounter(), 0);
    anima->SetHidden(FALSE);
    anima->OnTimer(1);  // frame -1 to 0
    EXPECT_FALSE(anima->IsHidden());
    anima->OnTimer(1);
    EXPECT_TRUE(anima->IsHidden()) << "a run started again ends on its second tick";
    anima->OnTimer(2);
    EXPECT_EQ(anima->GetCurrentFrame(), -1) << "other timers do nothing";
  });
}

TEST_F(KeyFrameTest, LabelFollowsTheKeyFrames) {
  RunOnUiLoop([&] {
    CZentComPtr<IDiskKeyFrameAnima> anima = Build();
    anima->SetLabel(L"ab", 0xFF112233);
    KeyFrameLabelPaint paint = Paint(anima);  // no key frame: top left, measured size + 6
    EXPECT_TRUE(paint.drawn);
    EXPECT_EQ(paint.rect.left, 0);
    EXPECT_EQ(paint.rect.top, 0);
    EXPECT_EQ(paint.rect.right, 14 + 6);
    EXPECT_EQ(paint.rect.bottom, 16 + 6);
    EXPECT_EQ(paint.byteA, 0);
    EXPECT_EQ(paint.byteB, 0);
    anima->SetKeyFrame(3, 50, 30, 100, 200);  // one key frame: centred on it, its values
    paint = Paint(anima);
    EXPECT_EQ(paint.rect.left, 50 - 10);
    EXPECT_EQ(paint.rect.top, 30 - 11);
    EXPECT_EQ(paint.byteA, 100);
    EXPECT_EQ(paint.byteB, 200);
    anima->SetDrawMode(2);
    EXPECT_FALSE(Paint(anima).drawn);
  });
}

TEST_F(KeyFrameTest, FramesBeforeTheFirstKeyStartFromAnAddedZeroKey) {
  RunOnUiLoop([&] {
    CZentComPtr<IDiskKeyFrameAnima> anima = Build();
    anima->SetLabel(L"ab", 0xFF112233);
    anima->SetFrameCount(20);
    anima->SetLoopLimit(3);
    anima->SetKeyFrame(5, 100, 50, 50, 0);
    anima->SetKeyFrame(10, 200, 50, 150, 100);
    KeyFrameLabelPaint paint = Paint(anima);  // frame 0: key 0 (all zero) is added and shown
    EXPECT_EQ(paint.rect.left, 0 - 10);
    EXPECT_EQ(paint.byteA, 0);
    paint = Advance(anima, 5);  // frame 5 starts the segment 5..10
    EXPECT_EQ(paint.rect.left, 100 - 10);
    paint = Advance(anima, 2);  // frame 7: 0.4 of the way
    EXPECT_EQ(paint.rect.left, 140 - 10);
    EXPECT_EQ(paint.byteA, 90);
    EXPECT_EQ(paint.byteB, 40);
    paint = Advance(anima, 5);  // frame 12: resting on the last key
    EXPECT_EQ(paint.rect.left, 200 - 10);
    EXPECT_EQ(paint.byteA, 150);
    Advance(anima, 8);  // the next pass, frame 0
    EXPECT_EQ(anima->GetCurrentFrame(), 0);
    paint = Advance(anima, 2);  // frame 2 of the second pass: from the added key 0 towards key 5
    EXPECT_EQ(paint.rect.left, 40 - 10);
    EXPECT_EQ(paint.byteA, 20);
  });
}

}  // namespace
