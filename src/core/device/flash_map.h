#pragma once
// The device's flash map: the areas the tool touches, the record layouts inside them, the
// format markers, the default key codes, the version thresholds and the boot-mode labels.
// All multi-byte integers in these records are little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vexa {

// Areas. A block's number is the number of the sector it occupies.
inline constexpr std::uint32_t FLASH_BASE_ADDR = 0x08000000;
inline constexpr std::uint32_t FLASH_FACTORY_CONFIG_AREA_ADDR = 0x08003FC0;
inline constexpr std::size_t FACTORY_CONFIG_SIZE = 64;
inline constexpr std::uint32_t FLASH_BLOCK1_ADDR = 0x08004000;
inline constexpr std::size_t BLOCK1_SIZE = 16384;
inline constexpr std::uint32_t FLASH_BLOCK2_ADDR = 0x08008000;
inline constexpr std::size_t BLOCK2_SIZE = 16384;
inline constexpr std::uint32_t FLASH_BLOCK4_ADDR = 0x08010000;
inline constexpr std::size_t BLOCK4_SIZE = 65536;
inline constexpr std::uint32_t FLASH_BLOCK5_ADDR = 0x08020000;
inline constexpr std::size_t BLOCK5_SIZE = 131072;
inline constexpr std::uint32_t FLASH_BLOCK6_ADDR = 0x08040000;
inline constexpr std::size_t BLOCK6_SIZE = 131072; // per sector, sectors 6 to 11

inline constexpr int BLOCK1_SECTOR = 1;
inline constexpr int BLOCK2_SECTOR = 2;
inline constexpr int BLOCK4_SECTOR = 4;
inline constexpr int BLOCK5_SECTOR = 5;
inline constexpr int BLOCK6_FIRST_SECTOR = 6;
inline constexpr int LAST_FLASH_SECTOR = 11;
// Room for a firmware image and its 2-byte tail: sectors 6 to 11.
inline constexpr std::size_t FIRMWARE_AREA_SIZE = 6 * BLOCK6_SIZE; // 786432
inline constexpr std::size_t MAX_FIRMWARE_SIZE = FIRMWARE_AREA_SIZE - 2; // 786430

// Format markers.
inline constexpr std::uint8_t CONFIG_HEADER = 0x55;
inline constexpr std::uint8_t CONFIG_TAIL = 0xAA;
inline constexpr std::uint16_t FIRMWARE_VERIFY_VALUE = 0xAA55; // stored 55 AA
inline constexpr std::uint16_t V2_CONFIG_VERIFY_VALUE = 0x55AA; // stored AA 55

// Factory configuration record.
inline constexpr std::size_t FC_SERIAL_OFF = 1;
inline constexpr std::size_t FC_SERIAL_SIZE = 12;

// Block 1 offsets.
inline constexpr std::size_t B1_HEADER_OFF = 0;
inline constexpr std::size_t B1_FW_INFO_OFF = 1;
inline constexpr std::size_t B1_FW_INFO_SIZE = 65;
inline constexpr std::size_t B1_FW_VER_OFF = 1;
inline constexpr std::size_t B1_FW_ADDR_OFF = 4;
inline constexpr std::size_t B1_FW_SIZE_OFF = 8;
inline constexpr std::size_t B1_FW_TAIL_OFF = 64;
inline constexpr std::size_t B1_GLOBAL_INFO_OFF = 66;
inline constexpr std::size_t B1_KEY_MAP_OFF = 66;
inline constexpr std::size_t B1_DEAD_ZONE_OFF = 126;
inline constexpr std::size_t B1_ACC_SUPPORT_OFF = 127;
inline constexpr std::size_t B1_PC_ENUM_OFF = 130;
inline constexpr std::size_t B1_BD_OFF = 16157;
inline constexpr std::size_t B1_BD_HEADER_OFF = 16157;
inline constexpr std::size_t B1_BD_VER_OFF = 16158;
inline constexpr std::size_t B1_BD_NUM_OFF = 16161;
inline constexpr std::size_t B1_BD_TAIL_OFF = 16382;
inline constexpr std::size_t B1_TAIL_OFF = 16383;

// bd_Config_Data version written by a data reset.
inline constexpr std::uint8_t BT_MAIN_VER = 1;
inline constexpr std::uint8_t BT_SUB_VER = 0;
inline constexpr std::uint8_t BT_STAGE_VER = 0;
inline constexpr std::uint8_t DEFAULT_DEAD_ZONE = 16;

// Blank block written at the start of Blocks 2, 4 and 5 by a data reset.
inline constexpr std::size_t BLOCK_HEADER_SIZE = 64;
inline constexpr std::size_t BLANK_BLOCK_SIZE = BLOCK_HEADER_SIZE + 2; // 66

// Default keys: index into key_map, and the 16-bit code (high byte 0x12, low byte the
// keyboard usage ID).
inline constexpr int GLOBAL_KEY_CONFIG_MODE = 2;
inline constexpr int GLOBAL_KEY_HIP_SEN_INCLEASE = 3;
inline constexpr int GLOBAL_KEY_HIP_SEN_DECLEASE = 4;
inline constexpr int GLOBAL_KEY_ADS_SEN_INCLEASE = 5;
inline constexpr int GLOBAL_KEY_ADS_SEN_DECLEASE = 6;
inline constexpr std::uint16_t KEY_F12 = 0x1245;
inline constexpr std::uint16_t KEY_UP = 0x1252;
inline constexpr std::uint16_t KEY_DOWN = 0x1251;
inline constexpr std::uint16_t KEY_RIGHT = 0x124F;
inline constexpr std::uint16_t KEY_LEFT = 0x1250;

// Version thresholds (compared with VexaDevice::_ver_ge).
inline constexpr const char V2_FIRMWARE_VER[] = "5.5.0";
inline constexpr const char BOOT_MODE_MIN_VER[] = "5.5.24";

// Boot modes: the value of pc_enum_dev_type indexes this table.
inline constexpr std::array<std::string_view, 6> PC_ENUM_DEV_LABELS = {
    "Auto", "PS4(PC)", "XB360(PC)", "SWITCH", "PS5(T7)", "PS5(Tandro)",
};

// Little-endian helpers for the records above.
inline void put_le16(std::span<std::uint8_t> buf, std::size_t off, std::uint16_t v)
{
    buf[off] = static_cast<std::uint8_t>(v & 0xFF);
    buf[off + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::span<std::uint8_t> buf, std::size_t off, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        buf[off + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}
inline std::uint16_t get_le16(std::span<const std::uint8_t> buf, std::size_t off)
{
    return static_cast<std::uint16_t>(buf[off] | (buf[off + 1] << 8));
}
inline std::uint32_t get_le32(std::span<const std::uint8_t> buf, std::size_t off)
{
    return static_cast<std::uint32_t>(buf[off]) | (static_cast<std::uint32_t>(buf[off + 1]) << 8)
        | (static_cast<std::uint32_t>(buf[off + 2]) << 16)
        | (static_cast<std::uint32_t>(buf[off + 3]) << 24);
}

// A complete Block 1: the header first, the closing byte (written last) at the end and a valid
// firmware_info tail. A write of Block 1 that was cut off leaves at least the closing byte
// erased, so only a complete Block 1 describes the installed firmware and holds the settings.
inline bool block1_complete(std::span<const std::uint8_t> b1)
{
    return b1.size() == BLOCK1_SIZE && b1[B1_HEADER_OFF] == CONFIG_HEADER
        && b1[B1_TAIL_OFF] == CONFIG_TAIL && get_le16(b1, B1_FW_TAIL_OFF) == FIRMWARE_VERIFY_VALUE;
}

// Writes the 16-bit key code into key_map entry key_idx of the Block 1 image (no range check;
// callers pass the indexes 2 to 6).
inline void _set_key(std::span<std::uint8_t> b1, int key_idx, std::uint16_t key_code)
{
    put_le16(b1, B1_KEY_MAP_OFF + 2 * static_cast<std::size_t>(key_idx), key_code);
}

} // namespace vexa
