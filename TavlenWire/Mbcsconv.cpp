/*
 * Converts text between bytes in a code page and wide characters, keeping no state between calls.
 * Encode and Decode turn a code-page name into its number and pass on to EncodeCp (bytes to wide)
 * or DecodeCp (wide to bytes), where the platform calls are made. Byte-to-byte conversions go
 * through a temporary wide string.
 */
#include "TavlenWire/Mbcsconv.h"

#include <climits>

#include "platform/win/codepage.h"

namespace OmbrixNet {

CMbcsconv::~CMbcsconv() = default;

unsigned CMbcsconv::getCodePage(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "gb2312") return 20936;
  if (lower == "utf-8") return CP_UTF8;
  if (lower == "big5") return 10002;
  if (lower == "utf-16") return CP_ACP;
  // "gbk" has no line of its own and gets its code page here, as does a spelling such as "utf8"
  // without the hyphen.
  return 936;
}

void CMbcsconv::EncodeCp(unsigned codePage, const std::string& in, std::wstring& out) {
  // The input's length is given: embedded NUL bytes convert like any other byte.
  int length = in.size() > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(in.size());
  // With a null buffer the call only returns the length needed; the second call fills a buffer of
  // exactly that size. Empty input and input longer than INT_MAX skip both calls and end in the
  // single-0 output.
  int n = length == 0 ? 0 : MultiByteToWideChar(codePage, 0, in.data(), length, nullptr, 0);
  if (n <= 0) {
    out.assign(1, L'\0');
    return;
  }
  out.resize(static_cast<size_t>(n));
  MultiByteToWideChar(codePage, 0, in.data(), length, &out[0], n);
}

void CMbcsconv::DecodeCp(unsigned codePage, const std::wstring& in, std::string& out) {
  int length = in.size() > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(in.size());
  int n = length == 0
              ? 0
              : WideCharToMultiByte(codePage, 0, in.data(), length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    out.assign(1, '\0');
    return;
  }
  out.resize(static_cast<size_t>(n));
  WideCharToMultiByte(codePage, 0, in.data(), length, &out[0], n, nullptr, nullptr);
}

void CMbcsconv::Encode(const std::string& name, const std::string& in, std::wstring& out) {
  EncodeCp(getCodePage(name), in, out);
}

void CMbcsconv::Decode(const std::string& name, const std::wstring& in, std::string& out) {
  DecodeCp(getCodePage(name), in, out);
}

void CMbcsconv::AnsitoGb2312(const std::string& in, std::wstring& out) {
  Encode("gb2312", in, out);
}
void CMbcsconv::AnsitoGbk(const std::string& in, std::wstring& out) { Encode("gbk", in, out); }
void CMbcsconv::AnsitoUtf16(const std::string& in, std::wstring& out) { Encode("utf-16", in, out); }

void CMbcsconv::AnsitoUtf8(const std::string& in, std::string& out) {
  std::wstring wide;
  // Empty input keeps its shape through both steps: wide becomes one 0 character, which converts
  // to one 0 byte.
  Encode("utf-16", in, wide);
  DecodeUtf8(wide, out);
}

// The input is wide text and the bytes written are in the Big5 code page, not the system one; the
// GB2312 and GBK counterparts below work the same way.
void CMbcsconv::Big5toAnsi(const std::wstring& in, std::string& out) { Decode("big5", in, out); }
void CMbcsconv::DecodeUtf8(const std::wstring& in, std::string& out) { DecodeCp(CP_UTF8, in, out); }
void CMbcsconv::EncodeUtf8(const std::string& in, std::wstring& out) { Encode("utf-8", in, out); }
void CMbcsconv::Gb2312toAnsi(const std::wstring& in, std::string& out) {
  Decode("gb2312", in, out);
}
void CMbcsconv::GbktoAnsi(const std::wstring& in, std::string& out) { Decode("gbk", in, out); }
void CMbcsconv::Utf16toAnsi(const std::wstring& in, std::string& out) { Decode("utf-16", in, out); }
void CMbcsconv::Utf16toUtf8(const std::wstring& in, std::string& out) { DecodeUtf8(in, out); }

void CMbcsconv::Utf8toAnsi(const std::string& in, std::string& out) {
  std::wstring wide;
  Encode("utf-8", in, wide);
  Decode("utf-16", wide, out);
}

}  // namespace OmbrixNet
