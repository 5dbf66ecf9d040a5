#pragma once
// Marks what the hang monitor library exports: the plain functions of TavlenPulse.h.
#define TAVLEN_PULSE_EXPORT __attribute__((visibility("default")))
