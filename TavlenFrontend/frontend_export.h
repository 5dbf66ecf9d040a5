#pragma once
// Marks what the UI library exports to its host program and to the other UI subsystems.
#define TAVLEN_FRONTEND_EXPORT __attribute__((visibility("default")))
