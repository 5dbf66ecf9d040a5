#pragma once
// The whole stream layer: observables, subscribers, subjects, subscriptions, coded errors and
// the current-thread scheduler.
#include "platform/rx/current_thread.h"
#include "platform/rx/errors.h"
#include "platform/rx/observable.h"
#include "platform/rx/subject.h"
#include "platform/rx/subscription.h"
