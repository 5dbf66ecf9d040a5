/*
 * Reads and writes one account's pattern list as a single text array in the settings service. Both
 * directions open the same key and derive the node name from the account in the same way, so a
 * list is found again only under the identical account text.
 */
#include "TavlenFrontend/settings/WildcardsConfig.h"

#include "TavlenFrontend/settings/SettingsSection.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentDiag.h"

namespace VurUrar {

namespace {

const char kSection[] = "WildcardsDomain";
const char kKey[] = "WildcardsSubKey";
const char kMarker[] = "WildcardsConfig";
const char kItems[] = "WildcardsItems";

std::string NodeName(const CZentStringW& account) {
  return Util::Convert::Utf8FromWS(account.Std()).Std();
}

}  // namespace

std::vector<CZentStringW> GetWildcardsConfig(const CZentStringW& account) {
  std::vector<CZentStringW> patterns;
  CZentComPtr<IZentRegistryKey> key;
  key.Attach(settings::OpenSettingsKey(kSection, TRUE, kKey));
  // HasKey only looks, so reading does not create the marker.
  if (!key || !key->HasKey(kMarker)) return patterns;
  CZentComPtr<IZentRegistryKey> node;
  if (FAILED(key->OpenKey(NodeName(account).c_str(), FALSE, &node)) || !node) return patterns;
  CZentComPtr<IZentArray> items;
  if (FAILED(node->GetStringArray(kItems, &items)) || !items) return patterns;
  const ULONG count = items->GetCount();
  for (ULONG i = 0; i < count; ++i) {
    CZentBSTR text;
    // An entry that cannot be read is skipped: with three stored and the second failing, the
    // result holds the first and third, in order.
    if (SUCCEEDED(items->GetString(i, &text))) patterns.emplace_back(static_cast<BSTR>(text));
  }
  return patterns;
}

bool SetWildcardsConfig(const CZentStringW& account, const std::vector<CZentStringW>& patterns) {
  CZentComPtr<IZentRegistryKey> key;
  key.Attach(settings::OpenSettingsKey(kSection, TRUE, kKey));
  if (!key) return false;
  CZentComPtr<IZentRegistryKey> marker;
  // Made before the account's node, since a list without the marker would be read back as empty.
  if (FAILED(key->OpenKey(kMarker, TRUE, &marker)) || !marker) {
    ZENT_ASSERT(!"the wildcard marker node");
    return false;
  }
  CZentComPtr<IZentRegistryKey> node;
  if (FAILED(key->OpenKey(NodeName(account).c_str(), TRUE, &node)) || !node) return false;
  CZentComPtr<IZentArray> items;
  items.Attach(Util::Data::CreateZentArray());
  for (const CZentStringW& pattern : patterns) items->AddString(pattern);
  // The array is replaced as a whole, so patterns missing from the new list disappear with the old
  // value.
  if (FAILED(node->SetStringArray(kItems, items))) return false;
  return SUCCEEDED(key->Flush());
}

}  // namespace VurUrar
