#pragma once
// Marks what the common services library exports.
#define TAVLEN_SHARED_EXPORT __attribute__((visibility("default")))
