#pragma once
// Events: the event as a property tree (EventRecord), its flat 256-byte form
// in event logs and event-view caches (EventLogRecord), and the event class
// that follows from the event code.
//
// EventRecord: the root's id is the event code, whose low 10 bits are the
// level (below 32: an internal event, never logged). Its children, by
// position and id: 0 source cookie (int, (submap key << 16) | object index),
// 1 time (uint32, seconds since 1970 UTC), 2 message (text), 3 source name
// (text).
//
// EventLogRecord, little-endian: 0 time, 16 code, 20 cookie, 32 source name
// (32 bytes), 64 message (192 bytes), zeros elsewhere. Texts are UTF-8, cut
// at a character boundary, without a terminator when they fill their field.
//
// Every tree returned is new and the caller's; no function takes ownership
// of a tree passed in.
#include <string>

#include "platform/types.h"
#include "treeval/property.h"

inline constexpr plat::DWORD kEventLogRecordSize = 256;
inline constexpr plat::DWORD kEventLevelMask = 0x3FF;
// Event classes; a class mask ORs them, kEventClassAll selects every event.
inline constexpr plat::DWORD kEventClassOk = 32;
inline constexpr plat::DWORD kEventClassUnknown = 64;
inline constexpr plat::DWORD kEventClassInformational = 128;
inline constexpr plat::DWORD kEventClassWarning = 256;
inline constexpr plat::DWORD kEventClassCritical = 512;
inline constexpr plat::DWORD kEventClassAll = 0x3E0;

// Builds an unlocked tree with the four children. 0 (and no tree) when
// memory runs out.
int BuildEvent(CProperty*& event, plat::DWORD code, plat::DWORD time, int cookie,
               const char* message, const char* sourceName);
// A copy built from the fields: a missing message becomes empty, a missing
// source name "Unknown", a missing number 0. Null for a null event.
CProperty* DuplicateEvent(const CProperty* event);

// The readers answer 0 for a null tree, a missing child or a value of
// another syntax, leaving their outputs untouched (except where said).
int GetEventCode(const CProperty* event, plat::DWORD& code);
int GetEventSourceId(const CProperty* event, plat::WORD& objectIndex, plat::WORD& submapKey);
int GetEventTime(const CProperty* event, plat::DWORD& time);
// The time as local date and time in the long locale form ("%#c").
int FormatEventTime(const CProperty* event, std::string& text);
int FormatEventTimeAs(const CProperty* event, std::string& text, const char* format);
int GetEventMessage(const CProperty* event, std::string& message);
// 0 with "Unknown" when there is no source name.
int GetEventSourceName(const CProperty* event, std::string& name);
// Sets child 3, adding it (id 3) when missing; missing children before it
// are added without a value, so every child keeps its position.
int SetEventSourceName(CProperty* event, const char* name);

// A new block of kEventLogRecordSize bytes (free it with delete[]) holding
// the event's record; 0 and no block unless time, code, cookie, source name
// and message are all present.
int MakeEventLogRecord(const CProperty* event, plat::BYTE*& block, plat::DWORD& size);
// Zero-fills the buffer, then writes the record when it can be built and
// the buffer holds kEventLogRecordSize bytes.
int EncodeEvent(const CProperty* event, void* buffer, plat::DWORD size);
// Builds a tree from a record of kEventLogRecordSize bytes.
int DecodeEvent(CProperty*& event, const void* record);
// The same, refusing a record shorter than kEventLogRecordSize.
int DecodeEvent(CProperty*& event, const void* record, plat::DWORD size);
// Writes a record of kEventLogRecordSize bytes into an event that
// DecodeEvent made, unchanged since but for earlier refills: the same tree
// as DecodeEvent would build. previous, when not null, is the record the
// tree holds now: only the fields that differ from it are written. 0 when
// the tree lacks a child or a value cannot be set (it is then partly
// written).
int RefillEvent(CProperty* event, const void* record, const void* previous = nullptr);
// The values of an event's four children, for refills that write them
// straight: 0 when the tree lacks a child or a child its value.
int GetEventValues(CProperty* event, CValue* values[4]);
// RefillEvent through the values GetEventValues gave, while the tree has
// not changed since but for refills.
int RefillEvent(CProperty* event, CValue* const values[4], const void* record,
                const void* previous);

// The class of an event code: 64 below level 32, then 32, 64, 128, 256, 512
// from levels 32, 64, 128, 256 and 512.
plat::DWORD EventClass(plat::DWORD code);
// "OK", "Unknown", "Informational", "Warning" or "Critical"; empty for a
// value that is not a class.
const char* EventClassName(plat::DWORD eventClass);
