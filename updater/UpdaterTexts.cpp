/*
 * Looks up the updater's texts by number and fills in those that carry a number.
 */
#include "updater/UpdaterTexts.h"

#include <cwchar>
#include <map>

namespace VurUrar {
namespace Update {

namespace {

const std::map<int, const wchar_t*>& Table() {
  // Built on the first call and kept afterwards, so references to it stay valid.
  static const std::map<int, const wchar_t*> table = {
      {103, L"Tavlen同步助手升级程序正在收集下载信息，请稍候..."},
      {104, L"正在下载新版本...%u%%"},
      {105, L"Tavlen同步助手更新"},
      {106, L"升级失败，请您重新尝试或进入官网下载更新"},
      {107, L"Tavlen官方下载链接：\r\nhttps://tavlen.zenvoro.com/download"},
      {108, L"<a>点击直接下载</a>"},
      {109, L"https://tavlen.zenvoro.com/"},
      {110, L"<a>速度太慢？点击直接下载</a>"},
      {111, L"下载完成，准备安装..."},
      {112, L"安装完成！"},
      {113, L"您已经安装了最新版本的Tavlen同步助手，感谢您对Tavlen的关注！"},
      {114, L"请点击下载最新版本"},
      {115, L"已是最新版本$Ver$"},
      {116, L"安装"},
      {117, L"升级"},
      {120, L"完成"},
      {121, L"●版本最新特性："},
      {122, L"最新版本："},
      {123, L"正在安装新版本...%u%%"},
      {124, L"Tavlen更新提示"},
      {125,
       L"系统检测到您的Tavlen同步助手正在运行，如需继续安装请点击“确认”强制关闭Tavlen同步助手，若点"
       L"击“取消”将退出安装程序。"},
      {127, L"不升级Tavlen同步助手，将导致Tavlen同步助手无法使用"},
      {130, L"Tavlen同步助手有更新，您需要安装新版本后才能正常使用，您确认立即更新吗？"},
      {131, L"确认"},
      {132, L"取消"},
      {140, L"当前版本："},
      {141, L"升级程序参数错误，请您重新尝试或进入官网下载更新"},
  };
  return table;
}

}  // namespace

// An unknown id gives an empty text, not an error.
std::wstring UpdaterText(int id) {
  auto it = Table().find(id);
  return it == Table().end() ? std::wstring() : it->second;
}

// The text itself is the format, so pass only ids whose text has one "%u" and writes a literal
// percent sign as "%%": 104 with 42 ends in "42%". A result that does not fit the 256-character
// buffer makes swprintf return a negative value, and the caller gets "".
std::wstring UpdaterTextNumber(int id, unsigned number) {
  wchar_t buffer[256];
  int n =
      std::swprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), UpdaterText(id).c_str(), number);
  return n < 0 ? std::wstring() : std::wstring(buffer, static_cast<size_t>(n));
}

}  // namespace Update
}  // namespace VurUrar
