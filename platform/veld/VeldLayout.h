#pragma once
// Layouts: element trees described in XML files that the host ships.
//
// A reference "platformxtml:Notify.xml|NotifyWnd" names the file through the named file system
// "platformxtml:" (FS::AddFileSystem over the host's layout folder) and, after "|", the tree:
// a top-level element of the file whose name is that text.
//
//   <layouts>
//     <window name="NotifyWnd" size="360,180" title="Notice" bkcolor="#F5F5F5">
//       <text name="Tips" pos="20,20" text="Hello"/>
//       <stackpanel name="Row" pos="20,60" orientation="horizontal">
//         <checkbox name="NoAsk" text="Do not ask again" margin="0,0,8,0"/>
//       </stackpanel>
//       <button name="OKBtn" pos="260,140,80,28" text="OK" default="1"/>
//       <custom name="Bar" clsid="{...}" pos="0,0,360,4"/>    (a custom control by class id)
//     </window>
//   </layouts>
//
// Tags are the element kinds (element, panel, stackpanel, window, text, link, image, button,
// checkbox, edit, accountedit, progressbar, listview, tree, menu, menuitem, webctrl, combobox);
// any element with a "clsid" attribute is created by that class id instead.  Attributes: name,
// text, tooltip, style, title, image, pos ("x,y" or "x,y,w,h"), size, padding and margin
// ("l,t,r,b"), hidden, enabled, checked, default, orientation (vertical, horizontal),
// itemheight, template, limit, password, readonly, opacity; any other attribute is kept as an
// element attribute (color, bkcolor, cursor, align...).  Elements without a size take the size
// of their content (VeldMetrics.h).  Files are read at most kMaxLayoutBytes long.
#include <string>

#include "platform/veld/VeldNode.h"

namespace veld {

constexpr long kMaxLayoutBytes = 4 * 1024 * 1024;

// Builds the tree of a reference; the caller owns one reference on *root (the identity's
// IVeldElement).  E_INVALIDARG for a malformed reference, an unknown tag or class; E_FAIL when
// the file cannot be read or parsed; S_FALSE... never: a missing tree is E_INVALIDARG.
HRESULT BuildLayout(const std::wstring& reference, IVeldElement** root);
// A tree of a file that is already resolved to its file-system part ("Notify.xml").
HRESULT BuildLayoutTree(const std::wstring& file, const std::wstring& tree, IVeldElement** root);
// Drops the parsed files (a host that changed its layouts).
void ClearLayoutCache();

}  // namespace veld
