#pragma once
// VurUrar::DiskUtil: every member, by topic.
#include "base/DiskUtilFile.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilProcess.h"
#include "base/DiskUtilString.h"
