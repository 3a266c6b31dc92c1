#pragma once
// What the tests of the echo plug-ins share: the items of an echo device's
// tree, the plug-in's description read back, devices made in a BrxHost, and
// little-endian words of the datagrams on the wire.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/brxhost.h"
#include "treeval/treeval.h"

namespace hvtest {

inline uint16_t Get16(const std::vector<uint8_t>& d, size_t at) {
    return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

inline uint32_t Get32(const std::vector<uint8_t>& d, size_t at) {
    return static_cast<uint32_t>(d[at]) | static_cast<uint32_t>(d[at + 1]) << 8 |
           static_cast<uint32_t>(d[at + 2]) << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

inline void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A fixture with a plug-in host whose plug-in makes echo devices.
class EchoDeviceTest : public ::testing::Test {
protected:
    // The device's tree: root items and the items of its two groups.
    static constexpr plat::DWORD kAddress = 0, kStatus = 1, kSettings = 2, kStatistics = 3;
    static constexpr plat::DWORD kInterval = 1, kRetries = 2;
    static constexpr plat::DWORD kQueriesSent = 2, kResponses = 3, kLastDelay = 6;

    // An active device watching address with this poll interval (s) and
    // retries; it sends its first query at once.
    void* Device(const std::string& address, unsigned cookie, plat::DWORD interval,
                 plat::DWORD retries) {
        void* d = host.Create(0);
        EXPECT_NE(d, nullptr);
        EXPECT_TRUE(host.Activate(d, cookie));
        EXPECT_TRUE(host.SetUInt(d, {kSettings, kInterval}, interval));
        EXPECT_TRUE(host.SetUInt(d, {kSettings, kRetries}, retries));
        EXPECT_TRUE(host.SetText(d, {kAddress}, address));
        return d;
    }

    // The started plug-in's description: the module (name, vendor
    // "HALVERN Corporation", version 1.0) with its one device type (name
    // and bitmap ids), and a device of the type whose root is rootName.
    // Returns the device.
    void* ExpectEchoModule(const char* moduleName, const char* typeName, int smallBitmap,
                           int largeBitmap, const char* rootName, plat::DWORD typeCount = 1) {
        CProperty* d = host.Description();
        EXPECT_NE(d, nullptr);
        if (d == nullptr)
            return nullptr;
        host.Call([&] {
            EXPECT_EQ(DescriptionText(d->GetProperty(BRX_MODULE_NAME)), moduleName);
            EXPECT_EQ(DescriptionText(d->GetProperty(BRX_MODULE_VENDOR)), "HALVERN Corporation");
            plat::DWORD version = 0;
            EXPECT_TRUE(d->GetProperty(BRX_MODULE_VERSION)->GetValue(PROP_SYNTAX_UINT32, version));
            EXPECT_EQ(version, 0x00010000u);
            EXPECT_EQ(d->GetPropertyArraySize(), 4u + typeCount);
            CProperty* type = d->GetProperty(BRX_MODULE_FIRST_TYPE);
            ASSERT_NE(type, nullptr);
            EXPECT_EQ(DescriptionText(type->GetProperty(BRX_TYPE_NAME)), typeName);
            EXPECT_EQ(DescriptionNumber(type->GetProperty(BRX_TYPE_SMALL_BITMAP)), smallBitmap);
            EXPECT_EQ(DescriptionNumber(type->GetProperty(BRX_TYPE_LARGE_BITMAP)), largeBitmap);
        });
        void* device = host.Create(0);
        EXPECT_NE(device, nullptr);
        if (device == nullptr)
            return nullptr;
        host.Call([&] {
            CProperty* root = host.Brx().GetObjectProperty(device);
            ASSERT_NE(root, nullptr);
            char* name = nullptr;
            root->GetName(name);
            EXPECT_STREQ(name, rootName);
            CProperty::FreeDescriptor(name);
        });
        return device;
    }

    plat::DWORD Responses(void* d) { return host.UInt(d, {kStatistics, kResponses}); }

    bool WaitForResponses(void* d, plat::DWORD n) {
        return BrxHost::WaitUntil([&] {
            const plat::DWORD r = Responses(d);
            return r != 0xFFFFFFFF && r >= n;
        });
    }

    BrxHost host;
};

} // namespace hvtest
