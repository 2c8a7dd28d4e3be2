#pragma once
// Whether this build runs under a sanitizer. Its allocator holds freed memory back
// (quarantine, shadow memory), so resident-memory figures of such a build say nothing
// about how much the program keeps: tests that measure them skip themselves there.
inline constexpr bool kSanitizerBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
