#pragma once
// Marks what the sync service library exports.
#define TAVLEN_MIRROR_EXPORT __attribute__((visibility("default")))
