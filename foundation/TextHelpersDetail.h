#pragma once
// Seams of the text helpers for tests: the resolver loop with its lookup and sleep passed in.

#include <cstdint>
#include <functional>
#include <string>

namespace textdetail {

inline constexpr int kResolveAttempts = 61;
inline constexpr uint32_t kResolveRetryDelayMs = 500;

using LookupFunction = std::function<uint32_t(const std::string& host, uint32_t* addressNetworkOrder)>;
using SleepFunction = std::function<void(uint32_t milliseconds)>;

uint32_t ResolveIPv4With(const std::wstring& host, uint32_t* addressNetworkOrder, const LookupFunction& lookup,
                         const SleepFunction& sleep);

}  // namespace textdetail
