#pragma once
// What the map tests share: a module manager on a router of the test's own,
// the map service the router's entry 2 offers (the workspace's own is not
// there yet), plug-ins registered without a library, and map files in
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/mapservice.h"
#include "engine/modulemng.h"
#include "engine/router.h"
#include "engine/servicehandler.h"
#include "engine_test_util.h"
#include "maps/mapdoc.h"
#include "platform/files.h"
#include "treeval/property.h"

namespace mapstest {

using enginetest::Bytes;
using plat::DWORD;
using plat::WORD;

// The map service of router entry 2: the open document, set and cleared
// under EngineLock, as the workspace does.
class TestMapService : public CServiceHandler, public IMapService {
public:
    IMapDocument* GetMapDocument() override { return m_pDoc; }
    void SetDocument(CMapDoc* doc) {
        plat::CriticalSectionLock lock(&EngineLock);
        m_pDoc = doc;
    }

private:
    CMapDoc* m_pDoc = nullptr; // read and written under EngineLock
};

// A module manager with its threads, on a router of its own.
class MapsEnv {
public:
    MapsEnv() {
        m.Initialize(&router);
        router.SetHandler(ServiceMap, &service);
    }
    ~MapsEnv() {
        router.SetHandler(ServiceMap, nullptr);
        m.Shutdown();
    }
    // A plug-in known by its description only (no library): its id.
    DWORD RegisterWithoutLibrary(const char* name, const char* company = "HALVERN Test",
                                 DWORD version = 0x10000) {
        auto* d = new CProperty(&EngineLock);
        auto add = [&](CProperty* parent) {
            CProperty* c = nullptr;
            parent->AddProperty(c, 1);
            return c;
        };
        add(d)->SetValue(PROP_SYNTAX_OCTETS, name);
        add(d)->SetValue(PROP_SYNTAX_OCTETS, company);
        add(d)->SetValue(PROP_SYNTAX_INT, 0);
        add(d)->SetValue(PROP_SYNTAX_UINT32, version);
        add(add(d))->SetValue(PROP_SYNTAX_OCTETS, "Device");
        WORD number = 0;
        if (!m.RegisterDescription(d, &number, 1)) {
            delete d;
            return 0;
        }
        return CModuleMng::ModuleIdOfNumber(number);
    }
    int UsageOf(DWORD id) {
        plat::CriticalSectionLock lock(&EngineLock);
        return GetModuleUsageCount(m.GetDescription(id));
    }

    CMessageRouter router;
    CModuleMng m;
    TestMapService service;
};

// A child of a submap by id, or null.
inline CMapObject* ChildOf(const CSubmap* in, DWORD id) {
    CMapObject* o = nullptr;
    in->LookupChild(o, id);
    return o;
}
// The children of a submap, all categories.
inline int ChildCount(const CSubmap* in) {
    int n = 0;
    for (int c = 1; c <= 4; ++c)
        n += in->GetCategoryCount(c);
    return n;
}

inline Bytes Store(CMapDoc& doc) {
    plat::CMemFile file;
    {
        plat::CArchive ar(&file, plat::CArchive::store);
        doc.Serialize(ar);
        ar.Close();
    }
    std::vector<plat::BYTE> b = file.Detach();
    return Bytes(b.begin(), b.end());
}

inline void Load(CMapDoc& doc, const Bytes& bytes) {
    plat::CMemFile file(bytes.data(), static_cast<plat::UINT>(bytes.size()));
    plat::CArchive ar(&file, plat::CArchive::load);
    doc.Serialize(ar);
    ar.Abort();
}

// Little-endian pieces of expected bytes.
inline void U32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Str(Bytes& b, const std::string& s) {
    if (s.size() < 255) {
        b.push_back(static_cast<uint8_t>(s.size()));
    } else {
        b.push_back(0xFF);
        b.push_back(static_cast<uint8_t>(s.size()));
        b.push_back(static_cast<uint8_t>(s.size() >> 8));
    }
    b.insert(b.end(), s.begin(), s.end());
}
inline Bytes Header(uint32_t kind = 1) {
    Bytes b(kMapFileSignature, kMapFileSignature + 16);
    U32(b, 1);
    U32(b, kind);
    U32(b, 0x10000);
    b.resize(128, 0);
    return b;
}
// An unnamed int property record without children.
inline void IntRecord(Bytes& b, uint32_t id, uint32_t flags, uint32_t v) {
    U32(b, id);
    U32(b, flags);
    U32(b, 0);
    U32(b, PROP_SYNTAX_INT);
    U32(b, v);
    U32(b, 0);
}
// The record of an object with the six fixed children only.
inline void FixedRecord(Bytes& b, uint32_t id, uint32_t keys, uint32_t type, int x, int y,
                        uint32_t status, const std::string& name) {
    U32(b, id);
    U32(b, 6);
    IntRecord(b, 0, 0, keys);
    IntRecord(b, 1, 0, type);
    IntRecord(b, 2, 0, static_cast<uint32_t>(x));
    IntRecord(b, 3, 0, static_cast<uint32_t>(y));
    IntRecord(b, 4, 0, status);
    U32(b, 5);
    U32(b, 2);
    U32(b, 1);
    Str(b, "Name");
    U32(b, PROP_SYNTAX_OCTETS);
    Str(b, name);
    U32(b, 0);
}

// A stored object tree with its six fixed children only: keys, type,
// position, status word and name.
inline CProperty* FixedTree(DWORD id, DWORD keys, DWORD type, int x, int y, DWORD status,
                            const char* name) {
    auto* t = new CProperty(&EngineLock);
    t->SetId(id);
    const DWORD values[] = {keys, type, static_cast<DWORD>(x), static_cast<DWORD>(y), status};
    for (DWORD i = 0; i < 5; ++i) {
        CProperty* c = nullptr;
        t->AddProperty(c, 1);
        c->SetId(i);
        c->SetFlags(0);
        c->SetValue(PROP_SYNTAX_INT, static_cast<int>(values[i]));
    }
    CProperty* n = nullptr;
    t->AddProperty(n, 1);
    n->SetId(5);
    n->SetName("Name");
    n->SetValue(PROP_SYNTAX_OCTETS, name);
    return t;
}

// Everything a reader of the tree can tell apart, as text; with state also
// what only its owner sees (auto-delete, expanded, levels, lock).
inline std::string DescribeTree(const CProperty* node, bool state = false) {
    std::string s = std::to_string(node->GetId()) + "/" + std::to_string(node->GetFlags()) + "/";
    char* name = nullptr;
    s += node->GetName(name) ? std::string("'") + name + "'" : "-";
    CProperty::FreeDescriptor(name);
    s += "/" + std::to_string(node->IsValueSet()) + "/" + std::to_string(node->GetValueSyntax());
    char* text = nullptr;
    if (node->GetValueAsString(text) && text != nullptr)
        s += "=" + std::string(text);
    CProperty::FreeDescriptor(text);
    if (state) {
        s += "/" + std::to_string(node->IsAutoDelete()) + std::to_string(node->IsExpanded()) +
             std::to_string(node->GetReadOnly()) + std::to_string(node->GetHidden()) +
             (node->GetCriticalSection() == &EngineLock ? "E" : "?");
        plat::DWORD_PTR longs[2] = {0, 0};
        node->GetPropertyLong(1, longs[0]);
        node->GetPropertyLong(2, longs[1]);
        s += std::to_string(longs[0]) + "," + std::to_string(longs[1]);
    }
    s += "{";
    for (DWORD i = 0; i < node->GetPropertyArraySize(); ++i)
        s += DescribeTree(node->GetProperty(i), state) + ",";
    return s + "}";
}

// Every child's id (categories 1 to 4), and the first of them not in
// `before`: the one an edit has just added.
inline std::vector<DWORD> ChildIds(CSubmap* s) {
    std::vector<DWORD> ids;
    for (int c = 1; c <= 4; ++c) {
        CMapObject::Position pos;
        if (!s->GetFirstChildPosition(c, pos))
            continue;
        WORD index = 0;
        CMapObject* child = nullptr;
        while (s->GetNextChild(pos, index, child))
            ids.push_back(static_cast<DWORD>(index) << 16 | static_cast<DWORD>(c));
    }
    return ids;
}
inline DWORD NewChildId(CSubmap* s, const std::vector<DWORD>& before) {
    for (DWORD id : ChildIds(s))
        if (std::find(before.begin(), before.end(), id) == before.end())
            return id;
    return 0;
}

} // namespace mapstest
