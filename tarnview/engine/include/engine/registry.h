#pragma once
// The program's registry settings object: string, dword and binary values
// in sections under the application's key (HALVERN\<application> below
// HKEY_CURRENT_USER\Software), kept by the platform's settings store. The engine's
// managers keep their sections here ("Options", "Module").
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/types.h"

class CRegistrySettings {
public:
    // Ready for "HALVERN\<application>" at once, so the engine works without
    // the shell; a null application leaves it without names until
    // SetRegistryKey (every read gives its default, every write fails).
    explicit CRegistrySettings(const char* application = "tarnview");
    virtual ~CRegistrySettings() = default;

    // Names the key HALVERN\<app> below root; only HKEY_CURRENT_USER
    // exists, and a null name leaves the object without a key.
    void SetRegistryKey(const char* company, const char* app,
                        plat::HKEY root = plat::HKEY_CURRENT_USER);

    // The REG_SZ value, or the default when it is missing or of another type.
    std::string ReadString(const char* section, const char* name, const char* def = "");
    // The value's bytes whatever its type, zero-extended to 32 bits; the
    // default for a value longer than 4 bytes, a missing one, or no key.
    plat::DWORD ReadDword(const char* section, const char* name, plat::DWORD def);
    // A null text deletes the value; a null name deletes the whole section.
    int WriteString(const char* section, const char* name, const char* text);
    int WriteDword(const char* section, const char* name, plat::DWORD value);
    // 1 with the REG_BINARY value's bytes; 0 and no bytes when the section or
    // the value is missing, or the store cannot be read.
    int ReadBinary(const char* section, const char* name, std::vector<plat::BYTE>* data);
    int WriteBinary(const char* section, const char* name, const plat::BYTE* data,
                    plat::DWORD size);

private:
    // The section's key (made when missing, as every read does), or null.
    plat::HKEY GetSectionKey(const char* section);

    plat::CWinAppProfile m_profile;
    bool m_bHasKey = false;
};

extern CRegistrySettings RegistrySettings;
