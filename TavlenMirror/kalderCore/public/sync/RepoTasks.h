// Helpers around repository operations for the appliers and pullers: the inert repository
// that cancelled appliers switch to, and a guard that turns a refused queueing into a result.
#pragma once

#include <functional>

#include "kalderCore/public/common/Repository.h"

namespace kalder {

// One process-wide base repository; every operation answers 999 "repository not implement.".
Repository* nullRepository();

// Runs one queueing call. When the repository refuses it by throwing (its executors were shut
// down: "TaskQueue had been shutdown.", or no thread could be started for the task), or starts
// no operation at all, answers a completed future whose error is kErrorItemOperation
// with "操作已中断：" and the reason, so that the step ends with an error and no exception
// escapes onto the thread that completed the previous step.
AccessFuture guardedAccess(const std::function<AccessFuture()>& call);

}  // namespace kalder
