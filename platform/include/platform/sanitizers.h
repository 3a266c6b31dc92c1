#pragma once
// Whether this translation unit is built with AddressSanitizer or
// ThreadSanitizer (1 or 0), for code that must step aside for them: gcc says
// so with __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang with
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HV_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef HV_ADDRESS_SANITIZER
#define HV_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define HV_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HV_THREAD_SANITIZER 1
#endif
#endif
#ifndef HV_THREAD_SANITIZER
#define HV_THREAD_SANITIZER 0
#endif
