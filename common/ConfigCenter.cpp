#include "common/ConfigCenter.h"

namespace VurUrar {

CConfigCenter::CConfigCenter() { ResetConfig(); }

CConfigCenter::~CConfigCenter() = default;

void CConfigCenter::ResetConfig() { m_dwCommandStartDelay = kDefaultCommandStartDelay; }

}  // namespace VurUrar
