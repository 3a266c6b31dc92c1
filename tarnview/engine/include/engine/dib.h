#pragma once
// Packed device-independent bitmaps (a BITMAPINFOHEADER or a later header,
// the colour masks and colour table, then the pixel rows; no file header),
// as the module descriptions carry them. Their bytes come from plug-in files
// and from a remote engine, so a bitmap is measured against the bytes that
// hold it before anything reads it.
#include <cstddef>

#include "platform/types.h"

inline constexpr plat::DWORD kDibInfoHeaderSize = 40;

// The length of the packed bitmap at dib: header, masks (BI_BITFIELDS with a
// 40-byte header), colour table and pixels (rows padded to 32 bits times the
// height, top-down bitmaps included; the stated image size for RLE). -1 when
// the header is not sound (an old 12-byte core header, planes other than 1,
// a bit depth other than 1, 4, 8, 16, 24 or 32, a compression that does not
// fit the depth, an empty size, more colours than the depth has) or when the
// bitmap would need more than `available` bytes.
plat::LONGLONG GetDibSize(const void* dib, size_t available);
