#pragma once
// The key-frame animation control: one line of text whose position and two byte values (A and
// B, handed to the text primitive) are interpolated between key frames while a frame counter
// advances on timer 1.  Created hidden; a host sets the key frames, frame count, loop limit and
// label, shows the control and starts the timer.  When the last pass ends the control hides
// itself and stops its timer.
//
//   anima->SetKeyFrame(0, 10, 10, 0, 0);  anima->SetKeyFrame(10, 90, 10, 255, 255);
//   anima->SetFrameCount(20);  anima->SetLabel(L"+1", 0xFF14C506);  anima->Start(40);
//
// A paint (message 901) passes a KeyFrameLabelPaint as lParam, which receives the label drawn.
#include <map>
#include <string>

#include "platform/veld/VeldInterfaces.h"

struct KeyFrameLabelPaint {
  bool drawn = false;
  RECT rect{0, 0, 0, 0};
  int byteA = 0;
  int byteB = 0;
  std::wstring text;
  DWORD color = 0;
};

struct IDiskKeyFrameAnima : IVeldControl {
  virtual HRESULT SetKeyFrame(int frame, int x, int y, BYTE a, BYTE b) = 0;
  virtual HRESULT SetFrameCount(int count) = 0;
  virtual HRESULT SetLoopLimit(int limit) = 0;
  virtual HRESULT SetDrawMode(int mode) = 0;  // 2 draws nothing
  virtual HRESULT SetLabel(const wchar_t* text, DWORD argb) = 0;
  // Shows the control and ticks every interval on the calling thread's loop.
  virtual HRESULT Start(UINT intervalMs) = 0;
  // One tick of timer id (what the timer calls).
  virtual void OnTimer(UINT id) = 0;
  virtual int GetCurrentFrame() = 0;
  virtual int GetLoopCounter() = 0;
};
ZENT_DECLARE_IID(IDiskKeyFrameAnima, IVeldControl, "{8D2E4A61-3B7C-4F9E-A1D5-6C0B2E8F4A37}")

namespace VurUrar {
namespace GUI {
const CLSID& ClsidDiskKeyFrameAnima();  // {5FF96018-4AC4-498e-8FBE-E440B9F73B82}
IClassFactory* CreateDiskKeyFrameAnimaFactory();
}  // namespace GUI
}  // namespace VurUrar
