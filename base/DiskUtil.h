#pragma once
// VurUrar::DiskUtil: every member, by topic.
#include "base/DiskUtilPath.h"
#include "base/DiskUtilProcess.h"
#include "base/DiskUtilString.h"
