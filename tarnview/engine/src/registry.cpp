/*
 * Reads and writes settings below Software, company, application and section in the current user's
 * registry. Most calls pass through m_profile, while ReadDword opens the section key itself, so
 * SetRegistryKey must set the names for both ways first.
 */
#include "engine/registry.h"

using plat::BYTE;
using plat::DWORD;
using plat::UINT;

CRegistrySettings RegistrySettings;

CRegistrySettings::CRegistrySettings(const char* application) {
    if (application != nullptr)
        SetRegistryKey("HALVERN", application);
}

// Needs two non-empty names and HKEY_CURRENT_USER as root. Otherwise the names in m_profile are
// cleared too, so old ones do not stay in use.
void CRegistrySettings::SetRegistryKey(const char* company, const char* app, plat::HKEY root) {
    m_bHasKey = company != nullptr && *company != 0 && app != nullptr && *app != 0 &&
                root == plat::HKEY_CURRENT_USER;
    m_profile.SetRegistryKey(m_bHasKey ? company : nullptr);
    m_profile.SetProfileName(m_bHasKey ? app : nullptr);
}

// Creates the key if it is missing, so even a read can leave an empty key behind. The caller must
// close the handle.
plat::HKEY CRegistrySettings::GetSectionKey(const char* section) {
    if (!m_bHasKey || section == nullptr)
        return nullptr;
    const std::string path = "Software\\" + std::string(m_profile.GetRegistryKey()) + "\\" +
                             m_profile.GetProfileName() + "\\" + section;
    plat::HKEY key = nullptr;
    if (plat::RegCreateKeyEx(plat::HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                             plat::REG_OPTION_NON_VOLATILE, plat::KEY_READ | plat::KEY_WRITE,
                             nullptr, &key, nullptr) != plat::ERROR_SUCCESS)
        return nullptr;
    return key;
}

std::string CRegistrySettings::ReadString(const char* section, const char* name, const char* def) {
    return m_profile.GetProfileString(section, name, def);
}

DWORD CRegistrySettings::ReadDword(const char* section, const char* name, DWORD def) {
    plat::HKEY key = GetSectionKey(section);
    if (key == nullptr)
        return def;
    // Starts at zero so that a value shorter than four bytes gets zeros in its upper part.
    BYTE bytes[4] = {};
    DWORD type = 0, size = sizeof bytes;
    const plat::LONG rc = plat::RegQueryValueEx(key, name, nullptr, &type, bytes, &size);
    plat::RegCloseKey(key);
    if (rc != plat::ERROR_SUCCESS)
        return def;
    // Lowest byte first: 2A 01 00 00 gives 42 + 256 = 298.
    return DWORD{bytes[0]} | DWORD{bytes[1]} << 8 | DWORD{bytes[2]} << 16 | DWORD{bytes[3]} << 24;
}

int CRegistrySettings::WriteString(const char* section, const char* name, const char* text) {
    return m_profile.WriteProfileString(section, name, text) ? 1 : 0;
}

// The cast keeps the bits: 0xFFFFFFFF goes in as -1 and ReadDword gives 0xFFFFFFFF again.
int CRegistrySettings::WriteDword(const char* section, const char* name, DWORD value) {
    return m_profile.WriteProfileInt(section, name, static_cast<int>(value)) ? 1 : 0;
}

int CRegistrySettings::ReadBinary(const char* section, const char* name, std::vector<BYTE>* data) {
    if (data == nullptr)
        return 0;
    // Cleared first, so a failed read does not leave old bytes in data.
    data->clear();
    BYTE* bytes = nullptr;
    UINT size = 0;
    if (!m_profile.GetProfileBinary(section, name, &bytes, &size))
        return 0;
    data->assign(bytes, bytes + size);
    // GetProfileBinary allocates the buffer and leaves it to the caller to free.
    delete[] bytes;
    return 1;
}

int CRegistrySettings::WriteBinary(const char* section, const char* name, const BYTE* data,
                                   DWORD size) {
    return m_profile.WriteProfileBinary(section, name, data, size) ? 1 : 0;
}
