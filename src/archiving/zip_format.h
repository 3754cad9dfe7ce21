// The ZIP record signatures and the fixed header fields of this program's archives, shared by
// the writer and by the test that tells its archives from any other file.
#pragma once

#include <cstdint>

inline constexpr uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr uint32_t kDataDescriptorSig = 0x08074b50;
inline constexpr uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr uint32_t kZip64EndSig = 0x06064b50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr uint32_t kEndSig = 0x06054b50;

// Unix host (3) in the high byte, format version 2.0 in the low byte.
inline constexpr uint16_t kVersionMadeBy = 0x0314;
inline constexpr uint16_t kVersionNeeded = 20;
inline constexpr uint16_t kVersionNeededZip64 = 45;
// Bit 3: crc and sizes follow the data in a descriptor.
inline constexpr uint16_t kFlags = 0x0008;
// Bit 11: the name is UTF-8. Without it, readers take a name for code page 437.
inline constexpr uint16_t kFlagUtf8Name = 0x0800;
