// The language of Qt's own windows (the folder and file pickers, their buttons and menus): the
// desktop's where Qt has it, else the program's.  Qt speaks English itself and reads its other
// languages from its translation files (qtbase_<language>.qm, a package of the system that may be
// missing); for every other case the pickers' texts come from the table below, in the language
// of the program's own windows.
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <map>
#include <string>
#include <utility>

#include "platform/veld/qt/VeldQt.h"

namespace veld {
namespace qt {

namespace {

// What the pickers show, by Qt's context and English text.
const std::map<std::pair<std::string, std::string>, const char*>& PickerTexts() {
  // The table is built on the first call and then kept for the rest of the process. Keys are
  // std::string pairs, so a lookup compares the characters and not the addresses Qt passes in. A
  // key must match Qt's source text exactly, with its ampersands, colons and line breaks. A "%1"
  // must survive in the translation, because Qt puts the file or folder name there.
  static const std::map<std::pair<std::string, std::string>, const char*> texts = {
      {{"QFileDialog", "Look in:"}, "查找范围："},
      {{"QFileDialog", "Back"}, "后退"},
      {{"QFileDialog", "Go back"}, "后退"},
      {{"QFileDialog", "Forward"}, "前进"},
      {{"QFileDialog", "Go forward"}, "前进"},
      {{"QFileDialog", "Parent Directory"}, "上一级"},
      {{"QFileDialog", "Go to the parent directory"}, "转到上一级文件夹"},
      {{"QFileDialog", "Create New Folder"}, "新建文件夹"},
      {{"QFileDialog", "Create a New Folder"}, "新建文件夹"},
      {{"QFileDialog", "List View"}, "列表"},
      {{"QFileDialog", "Change to list view mode"}, "以列表显示"},
      {{"QFileDialog", "Detail View"}, "详细信息"},
      {{"QFileDialog", "Change to detail view mode"}, "显示详细信息"},
      {{"QFileDialog", "Sidebar"}, "侧栏"},
      {{"QFileDialog", "List of places and bookmarks"}, "位置和书签"},
      {{"QFileDialog", "Files"}, "文件"},
      {{"QFileDialog", "Files of type:"}, "文件类型："},
      {{"QFileDialog", "Find Directory"}, "选择文件夹"},
      {{"QFileDialog", "Open"}, "打开"},
      {{"QFileDialog", "&Open"}, "打开(&O)"},
      {{"QFileDialog", "&Choose"}, "选择(&C)"},
      {{"QFileDialog", "&Rename"}, "重命名(&R)"},
      {{"QFileDialog", "&Delete"}, "删除(&D)"},
      {{"QFileDialog", "Show &hidden files"}, "显示隐藏文件(&H)"},
      {{"QFileDialog", "&New Folder"}, "新建文件夹(&N)"},
      {{"QFileDialog", "New Folder"}, "新建文件夹"},
      {{"QFileDialog", "Directory:"}, "文件夹："},
      {{"QFileDialog", "File &name:"}, "文件名(&N)："},
      {{"QFileDialog", "Directories"}, "文件夹"},
      {{"QFileDialog", "All files (*)"}, "所有文件 (*)"},
      {{"QFileDialog", "Recent Places"}, "最近访问"},
      {{"QFileDialog", "Are you sure you want to delete '%1'?"}, "确定要删除“%1”吗？"},
      {{"QFileDialog",
        "%1\nDirectory not found.\nPlease verify the correct directory name was given."},
       "%1\n找不到该文件夹。\n请确认文件夹名称是否正确。"},
      {{"QFileDialog", "%1\nFile not found.\nPlease verify the correct file name was given."},
       "%1\n找不到该文件。\n请确认文件名称是否正确。"},
      {{"QFileDialog", "Could not delete directory."}, "无法删除文件夹。"},
      {{"QFileSystemModel", "Name"}, "名称"},
      {{"QFileSystemModel", "Size"}, "大小"},
      {{"QFileSystemModel", "Type"}, "类型"},
      {{"QFileSystemModel", "Kind"}, "类型"},
      {{"QFileSystemModel", "Date Modified"}, "修改日期"},
      {{"QFileSystemModel", "Folder"}, "文件夹"},
      {{"QFileSystemModel", "Drive"}, "驱动器"},
      {{"QFileSystemModel", "%1 File"}, "%1 文件"},
      {{"QFileSystemModel", "Computer"}, "计算机"},
      {{"QAbstractFileIconProvider", "Folder"}, "文件夹"},
      {{"QAbstractFileIconProvider", "Drive"}, "驱动器"},
      {{"QAbstractFileIconProvider", "Unknown"}, "未知"},
      {{"QPlatformTheme", "OK"}, "确定"},
      {{"QPlatformTheme", "Cancel"}, "取消"},
      {{"QPlatformTheme", "Open"}, "打开"},
      {{"QPlatformTheme", "Save"}, "保存"},
      {{"QPlatformTheme", "Close"}, "关闭"},
      {{"QWidgetTextControl", "&Copy"}, "复制(&C)"},
      {{"QLineEdit", "&Undo"}, "撤销(&U)"},
      {{"QLineEdit", "&Redo"}, "重做(&R)"},
      {{"QLineEdit", "Cu&t"}, "剪切(&T)"},
      {{"QLineEdit", "&Copy"}, "复制(&C)"},
      {{"QLineEdit", "&Paste"}, "粘贴(&P)"},
      {{"QLineEdit", "Delete"}, "删除"},
      {{"QLineEdit", "Select All"}, "全选"},
  };
  return texts;
}

// Answers Qt's lookups from the table above instead of a .qm file. The disambiguation and the
// plural number are ignored, so one text in one context has one translation.
class PickerTranslator : public QTranslator {
 public:
  QString translate(const char* context, const char* source, const char*, int) const override {
    // Building a std::string from a null pointer is undefined, so null is turned away before the
    // lookup.
    if (!context || !source) return QString();
    auto it = PickerTexts().find({context, source});
    // A null QString tells Qt that this translator has no answer, and Qt then falls back to the
    // English source. So ("QLineEdit", "&Copy") gives 复制(&C), while a text missing from the table
    // stays English.
    return it == PickerTexts().end() ? QString() : QString::fromUtf8(it->second);
  }
  // The base class calls a translator without loaded data empty, and Qt announces no language
  // change for an empty one. This one has its data in the table.
  bool isEmpty() const override { return false; }
};

// The translator now installed, or null while Qt speaks its own English. It is a child of the
// application object.
QTranslator* g_installed = nullptr;

}  // namespace

// Can be called again at any time to switch languages: the previous translator goes first, then
// Qt's file for the desktop's language is tried, then the table.
void SetDialogLanguage(const QLocale& desktop) {
  QCoreApplication* app = QCoreApplication::instance();
  // Without an application object there is nothing to install into and no parent for the
  // translator.
  if (!app) return;
  // This comes before the check for English, so that a switch from Chinese to English really
  // brings back Qt's own texts.
  if (g_installed) {
    QCoreApplication::removeTranslator(g_installed);
    delete g_installed;
    g_installed = nullptr;
  }
  if (desktop.language() == QLocale::English) return;  // Qt's own language
  auto* own = new QTranslator(app);
  // Qt tries file names made from the locale, for example qtbase_zh_CN.qm and then the shorter
  // qtbase_zh.qm, in its own translations folder.
  if (own->load(desktop, QStringLiteral("qtbase"), QStringLiteral("_"),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    g_installed = own;
  } else {
    delete own;
    g_installed = new PickerTranslator;
    // PickerTranslator has no constructor that takes a parent, so the application is made its
    // owner here.
    g_installed->setParent(app);
  }
  // Installing does not pass ownership; the parent set above does that.
  QCoreApplication::installTranslator(g_installed);
}

}  // namespace qt
}  // namespace veld
