#pragma once
// Marks what a shared library exports; everything else stays hidden.
#define HV_EXPORT __attribute__((visibility("default")))
