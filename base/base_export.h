#pragma once
// Marks what the base runtime library exports.
#define TAVLEN_BASE_EXPORT __attribute__((visibility("default")))
