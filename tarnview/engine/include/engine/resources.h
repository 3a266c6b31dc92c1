#pragma once
// The engine's own texts and pictures: the module manager's error texts and
// the names and bitmaps of the built-in items. The program registers them in
// its resource table (joining its own rows), or registers the engine's table
// as it is when it has no resources of its own.
#include <array>
#include <string>

#include "platform/module.h"

inline constexpr plat::UINT IDS_MODULE_ERROR_FIRST = 4000; // + the module manager's error code
inline constexpr plat::UINT IDS_UNKNOWN_ERROR = 4010;
inline constexpr plat::UINT IDS_ITEM_SUBMAP = 4208;
inline constexpr plat::UINT IDS_ITEM_UNKNOWN = 4209;
inline constexpr plat::UINT IDS_ITEM_TEXT = 4210;
inline constexpr plat::UINT IDS_ITEM_IMAGE = 4211;

// Bitmaps of the built-in items: small (16 x 15) and large (32 x 32).
inline constexpr plat::UINT IDB_SUBMAP_SMALL = 4170;
inline constexpr plat::UINT IDB_SUBMAP_LARGE = 4171;
inline constexpr plat::UINT IDB_UNKNOWN_SMALL = 4172;
inline constexpr plat::UINT IDB_UNKNOWN_LARGE = 4173;
inline constexpr plat::UINT IDB_TEXT_SMALL = 4174;
inline constexpr plat::UINT IDB_TEXT_LARGE = 4175;
inline constexpr plat::UINT IDB_IMAGE_SMALL = 4176;
inline constexpr plat::UINT IDB_IMAGE_LARGE = 4177;

inline constexpr std::array<plat::RESOURCE_STRING, 12> kEngineStrings = {{
    {4000, "No error."},
    {4001, "Too many installed modules."},
    {4002, "Module has been already installled."},
    {4003, "No module installed."},
    {4004, "Loading module error."},
    {4005, "Too many threads."},
    {4006, "Invalid module index."},
    {4010, "Unknown error."},
    {4208, "Submap"},
    {4209, "Unknown"},
    {4210, "Text"},
    {4211, "Image"},
}};

// The eight built-in bitmaps (packed DIBs, 24 bits per pixel).
extern const std::array<plat::RESOURCE_BITMAP, 8> kEngineBitmaps;

// kEngineStrings and kEngineBitmaps as one table.
const plat::RESOURCE_TABLE* GetEngineResourceTable();

// The text of a string of the program's table, else the engine's own text of
// that id; false (and an empty text) when neither has it.
bool LoadEngineString(plat::UINT id, std::string* text);
