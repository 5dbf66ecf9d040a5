#pragma once
// Marks what the HTTP client library exports: the plain functions of TavlenFetch.h.
#define TAVLEN_FETCH_EXPORT __attribute__((visibility("default")))
