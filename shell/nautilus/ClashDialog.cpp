/*
 * Builds the question window on the main thread and returns at once, while the copy thread goes on
 * waiting in ClashAsker::Ask. A heap copy of the request travels with the response handler, so the
 * answer comes either from a button or close, or from the handler's destruction.
 */
#include "shell/nautilus/ClashDialog.h"

#include <gtk/gtk.h>

#include <string>

namespace VurUrar {
namespace ShellExt {

namespace {

const char kTitle[] = "正在复制文件到Tavlen网盘";

void OnResponse(GtkDialog* dialog, int response, gpointer data) {
  // Answered before the window is destroyed: the keep-both answer that FreeRequest gives
  // afterwards then finds the request done and is ignored.
  static_cast<ClashRequest*>(data)->Answer(AnswerFromResponse(response));
  gtk_window_destroy(GTK_WINDOW(dialog));
}

// A dialog gone without an answer (its window closed with the file manager): both are kept.
void FreeRequest(gpointer data, GClosure*) {
  ClashRequest* request = static_cast<ClashRequest*>(data);
  request->Answer(kTavlenClashKeepBoth);
  delete request;
}

// The file manager's active window, when there is one: the dialog sits over it.
GtkWindow* ActiveWindow() {
  GListModel* windows = gtk_window_get_toplevels();
  GtkWindow* found = nullptr;
  for (guint i = 0, n = g_list_model_get_n_items(windows); i < n && !found; ++i) {
    GtkWindow* w = GTK_WINDOW(g_list_model_get_item(windows, i));
    if (gtk_window_is_active(w)) found = w;
    // The list hands out a new reference; GTK holds its own on a toplevel, so found remains usable
    // as a borrowed pointer.
    g_object_unref(w);
  }
  return found;
}

}  // namespace

bool PresentClashDialog(const ClashRequest& request) {
  if (!gtk_is_initialized() || !gdk_display_get_default()) return false;
  const std::string& path = request.Existing();
  // For "/home/bob/Sync/a.txt" the last slash is at 14, so the name is "a.txt"; a path without a
  // slash is used whole.
  const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  const bool folder = request.Folder();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* dialog = gtk_message_dialog_new(
      ActiveWindow(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
      folder ? "同步盘中已有名为“%s”的文件夹。" : "同步盘中已有名为“%s”的文件。", name.c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      folder ? "合并：两个文件夹的内容放在一起，其中同名的项目会再次询问。保留两者：复制的文件夹改名存放。"
             : "替换：用复制的文件替换已有的文件。保留两者：复制的文件改名存放。");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "跳过", kTavlenClashSkip);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "保留两者", kTavlenClashKeepBoth);
  gtk_dialog_add_button(GTK_DIALOG(dialog), folder ? "合并" : "替换", kTavlenClashReplace);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kTavlenClashKeepBoth);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  // The caller's request ends when Present returns; this copy shares its state and is deleted by
  // FreeRequest.
  g_signal_connect_data(dialog, "response", G_CALLBACK(OnResponse), new ClashRequest(request),
                        FreeRequest, static_cast<GConnectFlags>(0));
  gtk_window_present(GTK_WINDOW(dialog));
  return true;
}

}  // namespace ShellExt
}  // namespace VurUrar
