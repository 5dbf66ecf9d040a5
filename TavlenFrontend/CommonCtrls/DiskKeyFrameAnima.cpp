// The key-frame animation control.
#include "TavlenFrontend/CommonCtrls/DiskKeyFrameAnima.h"

#include <cmath>

#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentTimer.h"

namespace VurUrar {
namespace GUI {

// Moves one line of text along a set of key frames, working out a position and two byte values for
// the frame being painted. The setters just store values; Start shows the control and sets the
// timer, whose ticks go through OnTimer to Step, which advances the frame and either asks for a
// redraw or ends the run. The paint message leads to Paint, which has FindSegment choose the two
// keys to blend and then fills the caller's struct. The chosen keys are kept between paints, so a
// frame that lies between keys relies on an earlier paint.
const CLSID& ClsidDiskKeyFrameAnima() {
  static GUID storage;
  static std::atomic<bool> parsed{false};
  return com::GuidConstant("{5FF96018-4AC4-498e-8FBE-E440B9F73B82}", &storage, &parsed);
}

namespace {

constexpr UINT kTimerId = 1;
constexpr int kNoDrawMode = 2;
constexpr double kNoSegment = -1.01;
constexpr UINT kDrawFormat = 0x8824;  // vertically centred, one line, no prefix, end ellipsis

struct KeyFrame {
  int x = 0;
  int y = 0;
  BYTE a = 0;
  BYTE b = 0;
};

class CDiskKeyFrameAnima : public TVeldCustomControl<CDiskKeyFrameAnima, IDiskKeyFrameAnima> {
 public:
  explicit CDiskKeyFrameAnima(IUnknown* outer) : TVeldCustomControl(outer) {}
  // The timer callback was built with this object's pointer, so it is removed before the object
  // goes away.
  ~CDiskKeyFrameAnima() override { ZentTimer::EraseTimerCallback(&m_timer, kTimerId); }

  HRESULT OnCreate() override {
    Util::Veld::CreateObject(veld::ClsidTextPrimitive(), __uuidof(IVeldElement),
                             reinterpret_cast<void**>(&m_text));
    SetHidden(TRUE);
    return S_OK;
  }
  HRESULT SetKeyFrame(int frame, int x, int y, BYTE a, BYTE b) override {
    m_keys[frame] = KeyFrame{x, y, a, b};
    return S_OK;
  }
  HRESULT SetFrameCount(int count) override {
    m_frameCount = count;
    return S_OK;
  }
  HRESULT SetLoopLimit(int limit) override {
    m_loopLimit = limit;
    return S_OK;
  }
  HRESULT SetDrawMode(int mode) override {
    m_drawMode = mode;
    return S_OK;
  }
  HRESULT SetLabel(const wchar_t* text, DWORD argb) override {
    m_label = text ? text : L"";
    m_color = argb;
    return S_OK;
  }
  // Neither counter is reset here, so the run continues from the current frame. After a finished
  // run that frame is -1, and the first tick brings frame 0.
  HRESULT Start(UINT intervalMs) override {
    SetHidden(FALSE);
    return ZentTimer::SetInterval(intervalMs, &m_timer, kTimerId);
  }
  void OnTimer(UINT id) override {
    if (id == kTimerId) Step();
  }
  int GetCurrentFrame() override { return m_frame; }
  int GetLoopCounter() override { return m_loops; }

  LRESULT OnVeldMessage(IVeldElement*, UINT message, WPARAM, LPARAM lParam, BOOL& handled) {
    handled = FALSE;
    if (message != VeldMsg::kPaint) return 0;
    handled = TRUE;
    // In mode 2 the message still counts as handled, but the struct stays untouched and
    // FindSegment does not run.
    if (m_drawMode != kNoDrawMode) Paint(reinterpret_cast<KeyFrameLabelPaint*>(lParam));
    return 0;
  }

 private:
  void Step() {
    // With a frame count of 20, frame 19 is the last one: the next tick goes back to 0 and adds a
    // loop.
    if (m_frame < m_frameCount - 1) {
      ++m_frame;
    } else {
      ++m_loops;
      m_frame = 0;
    }
    if (m_loops >= m_loopLimit) {
      m_frame = -1;
      m_loops = 0;
      SetHidden(TRUE);
      ZentTimer::EraseTimerCallback(&m_timer, kTimerId);
    } else {
      Redraw();
    }
  }
  void FindSegment() {
    if (m_keys.empty()) {
      m_start = m_end = -1;
    } else if (m_keys.size() == 1) {
      m_start = m_end = m_keys.begin()->first;
    } else {
      auto it = m_keys.find(m_frame);
      // On a frame without a key, m_start and m_end keep their values. With keys at 0 and 10,
      // frame 0 selects the segment 0 to 10, frame 5 keeps it with progress 0.5, and frame 10 sets
      // both ends to 10, so that key's values hold from there on.
      if (it != m_keys.end()) {
        m_start = m_frame;
        auto next = std::next(it);
        m_end = next == m_keys.end() ? m_frame : next->first;
      }
    }
    if (m_start == -1) {
      m_progress = kNoSegment;
      return;
    }
    // Reading a key the map lacks adds it with all values 0, as the segment's ends are read.
    m_keys[m_start];
    m_keys[m_end];
    m_progress =
        m_start == m_end ? 0.0 : static_cast<double>(m_frame - m_start) / (m_end - m_start);
  }
  int Interpolate(int from, int to) const {
    return static_cast<int>((to - from) * m_progress + from);
  }
  void Paint(KeyFrameLabelPaint* paint) {
    FindSegment();
    // Without a text primitive there is nothing to draw with.
    if (!m_text || !paint) return;
    m_text->SetText(m_label.c_str());
    m_text->SetTextColor(m_color);
    // The attribute is passed as decimal text, here "34852". It is set before the text is measured
    // below.
    m_text->SetAttribute(L"format", std::to_wstring(kDrawFormat).c_str());
    // kNoSegment, -1.01, truncates to -1, so the test needs no exact floating-point match.
    const bool none = static_cast<int>(m_progress) == -1;
    const KeyFrame start = none ? KeyFrame() : m_keys[m_start];
    const KeyFrame end = none ? KeyFrame() : m_keys[m_end];
    paint->byteB = none ? 0 : Interpolate(start.b, end.b);
    paint->byteA = none ? 0 : Interpolate(start.a, end.a);
    SIZE size{0, 0};
    CZentComPtr<IVeldCalcSizeSupporter> measure;
    if (SUCCEEDED(m_text->QueryInterface(__uuidof(IVeldCalcSizeSupporter),
                                         reinterpret_cast<void**>(&measure))) &&
        measure) {
      measure->CalcSize(&size);
    }
    RECT r{0, 0, size.cx + 6, size.cy + 6};
    if (!none) {
      const int cx = Interpolate(start.x, end.x), cy = Interpolate(start.y, end.y);
      const LONG w = r.right - r.left, h = r.bottom - r.top;
      // Centres the box on the interpolated point. A 26 by 16 box at (50, 10) becomes 37, 2, 63,
      // 18; adding w and h to the left and top keeps the full size when they are odd.
      r = RECT{cx - w / 2, cy - h / 2, cx - w / 2 + w, cy - h / 2 + h};
    }
    paint->drawn = true;
    paint->rect = r;
    paint->text = m_label;
    paint->color = m_color;
  }

  int m_loopLimit = 1;
  // Starting at -1, a fresh control with limit 1 wraps twice before it stops. Step then leaves 0
  // here, so a later run stops at its first wrap.
  int m_loops = -1;
  int m_frameCount = 1;
  int m_frame = 0;
  int m_drawMode = 1;
  int m_start = 0;
  int m_end = 0;
  double m_progress = 0;
  CZentTimerCallback<CDiskKeyFrameAnima> m_timer{this};
  CZentComPtr<IVeldElement> m_text;
  std::map<int, KeyFrame> m_keys;
  std::wstring m_label;
  DWORD m_color = 0xFF14C506;
};

}  // namespace

IClassFactory* CreateDiskKeyFrameAnimaFactory() {
  return new com::TClassFactory<CDiskKeyFrameAnima, true>();
}

}  // namespace GUI
}  // namespace VurUrar
