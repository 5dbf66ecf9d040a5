#pragma once
// Marks what the server command library exports.
#define TAVLEN_KERNEL_EXPORT __attribute__((visibility("default")))
