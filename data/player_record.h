#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

// The caller's 236-byte record in the host's PLAYER.DAT, kept whole: the fields the module
// uses sit at their offsets, everything else is the host's and is written back unchanged.
// Integers are little-endian (the layout is the file's own bytes); byte flags hold 5 or 0.

static_assert(std::endian::native == std::endian::little, "records are little-endian");

constexpr std::size_t kPlayerRecordSize = 236;
constexpr std::size_t kNameCapacity = 30;    // name: length byte + up to 30 characters
constexpr std::size_t kWeaponCapacity = 22;  // weapon: length byte + up to 22 characters
constexpr std::size_t kArmourCapacity = 22;  // armour: length byte + up to 22 characters

#pragma pack(push, 1)
struct PlayerRecord {
  uint8_t name[1 + kNameCapacity];      // 0
  uint8_t host31[41];                   // 31..71
  int16_t hitPoints;                    // 72
  uint8_t host74[4];                    // 74..77
  int16_t hitMax;                       // 78
  uint8_t host80[25];                   // 80..104
  int16_t forestFights;                 // 105
  int16_t playerFights;                 // 107
  int32_t gold;                         // 109
  int32_t bank;                         // 113
  int16_t defensiveStrength;            // 117
  int16_t attackStrength;               // 119
  int16_t charm;                        // 121
  uint8_t host123[4];                   // 123..126
  int16_t level;                        // 127
  uint8_t host129[2];                   // 129..130
  uint8_t armour[1 + kArmourCapacity];  // 131..153
  uint8_t dead;                         // 154
  uint8_t sleepsAtInn;                  // 155
  int16_t gems;                         // 156
  int32_t experience;                   // 158
  uint8_t strangeFlag;                  // 162
  uint8_t host163[3];                   // 163..165
  int16_t laid;                         // 166
  uint8_t host168[2];                   // 168..169
  uint8_t clearOnAbortFlag;             // 170
  uint8_t host171[8];                   // 171..178
  uint8_t skillInterest;                // 179
  int16_t hasHorse;                     // 180
  uint8_t weapon[1 + kWeaponCapacity];  // 182..204
  uint8_t host205[5];                   // 205..209
  int16_t kids;                         // 210
  int16_t wyvernKills;                  // 212
  int8_t deathKnightSkill;              // 214
  int8_t mysticalSkill;                 // 215
  int8_t thievingSkill;                 // 216
  int8_t deathKnightUses;               // 217
  int8_t mysticalUses;                  // 218
  int8_t thievingUses;                  // 219
  uint8_t host220[16];                  // 220..235
};
#pragma pack(pop)

static_assert(sizeof(PlayerRecord) == kPlayerRecordSize);
static_assert(offsetof(PlayerRecord, hitPoints) == 72);
static_assert(offsetof(PlayerRecord, forestFights) == 105);
static_assert(offsetof(PlayerRecord, gold) == 109);
static_assert(offsetof(PlayerRecord, level) == 127);
static_assert(offsetof(PlayerRecord, armour) == 131);
static_assert(offsetof(PlayerRecord, dead) == 154);
static_assert(offsetof(PlayerRecord, experience) == 158);
static_assert(offsetof(PlayerRecord, laid) == 166);
static_assert(offsetof(PlayerRecord, clearOnAbortFlag) == 170);
static_assert(offsetof(PlayerRecord, skillInterest) == 179);
static_assert(offsetof(PlayerRecord, hasHorse) == 180);
static_assert(offsetof(PlayerRecord, kids) == 210);
static_assert(offsetof(PlayerRecord, thievingUses) == 219);

// A length-prefixed text field: its characters, never more than the field holds (a length
// byte beyond the field's capacity reads as the whole field).
std::string RecordText(const uint8_t* field, std::size_t capacity);
// Stores text (cut to the capacity) with its length byte; unused bytes are left alone.
void SetRecordText(uint8_t* field, std::size_t capacity, const std::string& text);

inline std::string PlayerName(const PlayerRecord& r) {
  return RecordText(r.name, kNameCapacity);
}
inline std::string PlayerArmour(const PlayerRecord& r) {
  return RecordText(r.armour, kArmourCapacity);
}
inline std::string PlayerWeapon(const PlayerRecord& r) {
  return RecordText(r.weapon, kWeaponCapacity);
}

extern PlayerRecord playerRecord;
extern bool playerRecordLoaded;

void LoadPlayerRecord();
void SavePlayerRecord();
void SavePlayerRecordOnAbort();
void PlayerRecordReset();
