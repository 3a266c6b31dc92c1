/*
 * Keeps devices in a map by instance number, filled as they are created and emptied as they are
 * freed, so FindDevice needs no search; a match also needs the right reference.
 */
#include "framework/echotype.h"

using namespace plat;

void CBrxIndexedDeviceType::OnObjectCreated(CProxyObject* object) {
    auto* device = static_cast<CPolledDevice*>(object);
    m_byInstance[device->GetInstanceNumber()] = device;
}

void CBrxIndexedDeviceType::OnObjectFreed(CProxyObject* object) {
    auto* device = static_cast<CPolledDevice*>(object);
    auto it = m_byInstance.find(device->GetInstanceNumber());
    // A later device with the same number has replaced this entry, and must keep it.
    if (it != m_byInstance.end() && it->second == device)
        m_byInstance.erase(it);
}

CPolledDevice* CBrxIndexedDeviceType::FindDevice(DWORD instance, DWORD reference) const {
    auto it = m_byInstance.find(instance);
    if (it == m_byInstance.end() || it->second->GetReference() != reference)
        return nullptr;
    int code = 0;
    return CProxyObject::IsProxyObject(it->second, &code) ? it->second : nullptr;
}
