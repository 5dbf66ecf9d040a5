#pragma once
// The bus of the storage device behind a volume, in place of the storage property query.
//
// A volume is named either by its device path "\\?\Y:" (a drive of the per-user device table,
// platform/win/dos_devices.h: the device of the folder it stands for) or by an absolute local
// path (the device of the file system that holds it).  The device number of that folder leads
// to /sys/dev/block/<major>:<minor>; the place of the block device in the device tree tells
// the bus (a USB host controller on the way: BusTypeUsb).
#include <string>

#include "platform/win/win_types.h"

enum STORAGE_BUS_TYPE {
  BusTypeUnknown = 0x00,
  BusTypeScsi = 0x01,
  BusTypeAtapi = 0x02,
  BusTypeAta = 0x03,
  BusType1394 = 0x04,
  BusTypeSsa = 0x05,
  BusTypeFibre = 0x06,
  BusTypeUsb = 0x07,
  BusTypeRAID = 0x08,
  BusTypeiScsi = 0x09,
  BusTypeSas = 0x0A,
  BusTypeSata = 0x0B,
  BusTypeSd = 0x0C,
  BusTypeMmc = 0x0D,
  BusTypeVirtual = 0x0E,
  BusTypeFileBackedVirtual = 0x0F,
  BusTypeSpaces = 0x10,
  BusTypeNvme = 0x11,
};

namespace winplat {

// FALSE with the last error set when the volume cannot be found or has no block device
// (a network or memory file system).
BOOL QueryVolumeBusType(const std::wstring& volume, STORAGE_BUS_TYPE* bus);

// Tests: the folder that stands for /sys (empty: /sys).
void SetSysfsRootForTesting(const std::string& root);

}  // namespace winplat
