#pragma once
// String resources that the framework's items and the echo devices use. A
// plug-in joins them into its own table:
//     constexpr auto kStrings = BrxJoinStrings(kOwnStrings, kBrxFrameworkStrings);
#include <array>
#include <cstddef>

#include "platform/module.h"

// The "Poll settings" and "Poll statistics" items.
inline constexpr std::array<plat::RESOURCE_STRING, 11> kBrxFrameworkStrings = {{
    {4097, "Reset statistics"},
    {4098, "Last contacted"},
    {4099, "Queries sent"},
    {4100, "Responses received"},
    {4101, "Queries sent since last response"},
    {4102, "Last response delay"},
    {4103, "Average response delay"},
    {4104, "Responsability [%]"},
    {4353, "Polling enabled"},
    {4354, "Polling interval"},
    {4355, "Polling retries"},
}};

// The status texts and root items of the UDP echo and ICMP ping devices.
inline constexpr std::array<plat::RESOURCE_STRING, 15> kBrxEchoDeviceStrings = {{
    {13, "Device contacted."},
    {14, "Device not responding."},
    {15, "Device unknown."},
    {16, "Device warning."},
    {17, "Device information."},
    {23, "Address"},
    {31, "Poll statistics"},
    {32, "Poll settings"},
    {33, "Not assigned"},
    {34, "Status"},
    {35, "Normal"},
    {36, "Unknown"},
    {37, "Informational"},
    {38, "Warning"},
    {39, "Critical"},
}};

template <size_t A, size_t B>
constexpr std::array<plat::RESOURCE_STRING, A + B>
BrxJoinStrings(const std::array<plat::RESOURCE_STRING, A>& a,
               const std::array<plat::RESOURCE_STRING, B>& b) {
    std::array<plat::RESOURCE_STRING, A + B> out{};
    for (size_t i = 0; i < A; ++i)
        out[i] = a[i];
    for (size_t i = 0; i < B; ++i)
        out[A + i] = b[i];
    return out;
}

template <size_t A, size_t B, size_t... C>
constexpr auto BrxJoinStrings(const std::array<plat::RESOURCE_STRING, A>& a,
                              const std::array<plat::RESOURCE_STRING, B>& b,
                              const std::array<plat::RESOURCE_STRING, C>&... rest) {
    return BrxJoinStrings(BrxJoinStrings(a, b), rest...);
}
