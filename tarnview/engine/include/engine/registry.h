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
    explicit CRegistrySettings(const char* application = "tarnview");

    // The REG_SZ value, or the default when it is missing or of another type.
    std::string ReadString(const char* section, const char* name, const char* def = "");
    // The REG_DWORD value, or the default.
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
    plat::CWinAppProfile m_profile;
};

extern CRegistrySettings RegistrySettings;
