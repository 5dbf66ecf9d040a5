#pragma once
// The file manager's places: the GTK bookmarks file "$XDG_CONFIG_HOME/gtk-3.0/bookmarks" (default
// ~/.config), one place per line, "<file URI>[ <label>]", shown by the desktop's file managers
// and file dialogs in their side pane.  This is where a folder goes that the Windows shell would
// show as an entry of the computer folder.
//
// A place is known by its label: setting it replaces the line that has the label (or adds one at
// the end), removing it drops every line that has it; other lines stay as they are.  The file is
// read whole (a file over 1 MiB is left alone: every call fails) and replaced through a
// temporary file, so a crash leaves the old or the new list.
#include <string>

namespace winplat {

std::string PlacesBookmarksPath();
// "file://" and the path with every byte outside the unreserved characters and "/" escaped.
std::string FileUriOf(const std::string& path);
// folder: an absolute path; label: one line of text.  False when the file cannot be written.
bool SetPlaceBookmark(const std::string& label, const std::string& folder);
bool RemovePlaceBookmark(const std::string& label);
bool HasPlaceBookmark(const std::string& label);

}  // namespace winplat
