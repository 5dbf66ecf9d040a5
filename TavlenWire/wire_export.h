#pragma once
// Marks what the network library exports.
#define TAVLEN_WIRE_EXPORT __attribute__((visibility("default")))
