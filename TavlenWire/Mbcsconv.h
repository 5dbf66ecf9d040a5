#pragma once
// Text conversions between byte strings in a named code page and wide strings.  Every operation
// replaces the whole output; an empty or unconvertible input gives a one-character output holding
// a single 0, never an empty string (callers of the library rely on that shape).
//
//   std::string agent;
//   OmbrixNet::CMbcsconv::DecodeUtf8(L"Yomo_Folder_Client", agent);
//
// Code-page names compare with A-Z lower-cased and nothing else changed: "gb2312" 20936,
// "utf-8" 65001, "big5" 10002, "utf-16" the system code page (0, UTF-8 here), anything else 936.
// Named code pages go through the platform conversion (iconv).
#include <string>

#include "TavlenWire/wire_export.h"

namespace OmbrixNet {

class TAVLEN_WIRE_EXPORT CMbcsconv {
 public:
  CMbcsconv() = default;
  CMbcsconv(const CMbcsconv&) = default;
  CMbcsconv& operator=(const CMbcsconv&) = default;
  virtual ~CMbcsconv();

  static void AnsitoGb2312(const std::string& in, std::wstring& out);
  static void AnsitoGbk(const std::string& in, std::wstring& out);
  static void AnsitoUtf16(const std::string& in, std::wstring& out);
  static void AnsitoUtf8(const std::string& in, std::string& out);
  static void Big5toAnsi(const std::wstring& in, std::string& out);
  static void DecodeUtf8(const std::wstring& in, std::string& out);
  static void EncodeUtf8(const std::string& in, std::wstring& out);
  static void Gb2312toAnsi(const std::wstring& in, std::string& out);
  static void GbktoAnsi(const std::wstring& in, std::string& out);
  static void Utf16toAnsi(const std::wstring& in, std::string& out);
  static void Utf16toUtf8(const std::wstring& in, std::string& out);
  static void Utf8toAnsi(const std::string& in, std::string& out);

  // The code page of a name (table above).  Public for the tests.
  static unsigned getCodePage(const std::string& name);

 private:
  static void Encode(const std::string& name, const std::string& in, std::wstring& out);
  static void Decode(const std::string& name, const std::wstring& in, std::string& out);
  static void EncodeCp(unsigned codePage, const std::string& in, std::wstring& out);
  static void DecodeCp(unsigned codePage, const std::wstring& in, std::string& out);
};

}  // namespace OmbrixNet
