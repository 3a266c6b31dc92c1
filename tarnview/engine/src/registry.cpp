#include "engine/registry.h"

using plat::BYTE;
using plat::DWORD;
using plat::UINT;

CRegistrySettings RegistrySettings;

CRegistrySettings::CRegistrySettings(const char* application) {
    m_profile.SetRegistryKey("HALVERN");
    m_profile.SetProfileName(application);
}

std::string CRegistrySettings::ReadString(const char* section, const char* name, const char* def) {
    return m_profile.GetProfileString(section, name, def);
}

DWORD CRegistrySettings::ReadDword(const char* section, const char* name, DWORD def) {
    return m_profile.GetProfileInt(section, name, static_cast<int>(def));
}

int CRegistrySettings::WriteString(const char* section, const char* name, const char* text) {
    return m_profile.WriteProfileString(section, name, text) ? 1 : 0;
}

int CRegistrySettings::WriteDword(const char* section, const char* name, DWORD value) {
    return m_profile.WriteProfileInt(section, name, static_cast<int>(value)) ? 1 : 0;
}

int CRegistrySettings::ReadBinary(const char* section, const char* name, std::vector<BYTE>* data) {
    if (data == nullptr)
        return 0;
    data->clear();
    BYTE* bytes = nullptr;
    UINT size = 0;
    if (!m_profile.GetProfileBinary(section, name, &bytes, &size))
        return 0;
    data->assign(bytes, bytes + size);
    delete[] bytes;
    return 1;
}

int CRegistrySettings::WriteBinary(const char* section, const char* name, const BYTE* data,
                                   DWORD size) {
    return m_profile.WriteProfileBinary(section, name, data, size) ? 1 : 0;
}
