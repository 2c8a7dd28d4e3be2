#pragma once
// Text conversions of the policy parser: numbers as the C runtime reads them, IPv4
// addresses as inet_addr/inet_ntoa read and write them, and small text utilities.

#include <cstdint>
#include <string>
#include <string_view>

// Leading white space, an optional sign, then decimal digits up to the first non-digit;
// 0 when no digit follows. Values beyond 64 bits saturate; callers keep the low bits of
// their member's width.
int64_t PolicyDecimal(std::wstring_view text);
int64_t PolicyDecimal(std::string_view text);

// wcstoul(text, NULL, 16) with a 32-bit unsigned long: white space, sign, an optional 0x,
// hex digits; an overflow gives 0xFFFFFFFF, a minus sign negates modulo 2^32.
uint32_t PolicyHex32(std::wstring_view text);

// inet_addr of the text: the address in network byte order, 0xFFFFFFFF when the text is
// not a numbers-and-dots literal.
inline constexpr uint32_t POLICY_INADDR_NONE = 0xFFFFFFFFu;
uint32_t PolicyInetAddr(std::wstring_view text);
// inet_ntoa: the dotted text of an address in network byte order.
std::wstring PolicyInetNtoa(uint32_t addressNetworkOrder);
// htons / ntohs on the values the record stores.
uint16_t PolicyHtons(uint16_t hostOrder);
inline uint16_t PolicyNtohs(uint16_t networkOrder) { return PolicyHtons(networkOrder); }

// wcsicmp(a, b) == 0 over ASCII letters.
bool PolicyEqualsNoCase(std::wstring_view a, std::wstring_view b);

// Replaces every occurrence of `from` by `to`, scanning left to right past each replacement.
void PolicyReplaceAll(std::wstring& text, std::wstring_view from, std::wstring_view to);

// The five predefined XML entities of a url attribute replaced in the order
// &amp; &apos; &quot; &gt; &lt; (an entity produced by one step is replaced by a later one).
std::wstring PolicyReplaceUrlEntities(std::wstring text);
