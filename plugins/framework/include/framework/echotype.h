#pragma once
// The device type of a plug-in whose devices share one socket: the ICMP ping
// and UDP echo types. Every query carries the device's instance number and
// reference; a reply finds its device again through an index by instance
// number, so that a type with thousands of devices looks one up at once.
#include <new>
#include <unordered_map>

#include "framework/device.h"
#include "framework/module.h"
#include "framework/object.h"
#include "platform/base.h"

// A device type, whose objects are all polled devices, that indexes its live
// devices by instance number.
class CBrxIndexedDeviceType : public CProxyObjectType {
public:
    using CProxyObjectType::CProxyObjectType;

    void OnObjectCreated(CProxyObject* object) override;
    void OnObjectFreed(CProxyObject* object) override;

    // The live device with this instance number and object reference, or
    // null (plug-in lock held). The echoed words are only compared.
    CPolledDevice* FindDevice(plat::DWORD instance, plat::DWORD reference) const;

    // For a reply that names a device: takes the plug-in lock, finds the
    // live device, and counts the reply (OnResponse) when accept(device)
    // agrees. True when it counted.
    template <class Accept>
    bool CountReply(plat::DWORD instance, plat::DWORD reference, Accept accept) {
        plat::CriticalSectionLock lock(BrxGetPluginLock());
        if (BrxGetModule() == nullptr || !IsValid())
            return false;
        CPolledDevice* device = FindDevice(instance, reference);
        if (device == nullptr || !accept(*device))
            return false;
        device->OnResponse();
        return true;
    }

private:
    std::unordered_map<plat::DWORD, CPolledDevice*> m_byInstance;
};

// An indexed device type whose devices, laid out as layout says, send their
// queries through one Transport that the type owns: opened once the type is
// described, closed before the type goes. Transport is a
// CBrxSocketTransport made with the type (CBrxIndexedDeviceType*), with
// bool Send(CPolledDevice*) for one query of a live device that can send.
template <class Transport> class CBrxEchoDeviceType : public CBrxIndexedDeviceType {
public:
    CBrxEchoDeviceType(const BrxDeviceLayout& layout, plat::UINT nameId, plat::UINT smallBitmapId,
                       plat::UINT largeBitmapId, plat::UINT descriptionId)
        : CBrxIndexedDeviceType(nameId, smallBitmapId, largeBitmapId, descriptionId),
          m_layout(layout), m_transport(this) {}
    ~CBrxEchoDeviceType() override { m_transport.Close(); }

    CProxyObject* CreateInstance() override { return new (std::nothrow) CDevice(m_layout); }
    bool Describe(int typeIndex) override {
        return CProxyObjectType::Describe(typeIndex) && m_transport.Open();
    }

private:
    class CDevice : public CPolledDevice {
    public:
        explicit CDevice(const BrxDeviceLayout& layout) : CPolledDevice(layout) {}
        bool SendQuery() override {
            auto* type = static_cast<CBrxEchoDeviceType*>(GetType());
            int code = 0;
            return type != nullptr && type->IsValid() && CProxyObject::IsProxyObject(this, &code) &&
                   CanSend() && type->m_transport.Send(this);
        }
    };

    const BrxDeviceLayout& m_layout;
    Transport m_transport;
};
