#pragma once
// The first object of a name anywhere below a submap (tests of the map and
// the workspace).
#include <string>

#include "maps/submap.h"

namespace mapstest {

inline CMapObject* FindByName(CSubmap* in, const std::string& name) {
    for (int category = 1; category <= 4; ++category) {
        IMapObject::Position at = 0;
        plat::WORD index = 0;
        IMapObject* c = nullptr;
        if (!in->GetFirstChildPosition(category, at))
            continue;
        while (at != 0 && in->GetNextChild(at, index, c)) {
            auto* o = static_cast<CMapObject*>(c);
            std::string n;
            o->GetName(n);
            if (n == name)
                return o;
            if (o->IsSubmap())
                if (CMapObject* f = FindByName(static_cast<CSubmap*>(o), name))
                    return f;
        }
    }
    return nullptr;
}

} // namespace mapstest
