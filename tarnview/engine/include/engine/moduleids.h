#pragma once
// The ids of the two built-in modules, shared by the module manager and the
// event sources.
#include "platform/types.h"

inline constexpr plat::WORD kInteractiveModuleId = 512;
inline constexpr plat::WORD kStaticModuleId = 513;
