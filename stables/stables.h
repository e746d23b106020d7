#pragma once
#include <cstdint>
#include <string>

// The stables: the menu, the horse window, the stall and the Tall Man's fights.

constexpr int32_t kHorsePricePerLevel = 5000;
constexpr int32_t kCheatPenaltyPerLevel = 20;
constexpr int32_t kStallFeePerLevelSquared = 100;
constexpr int32_t kLeavingRewardPerLevel = 10;
constexpr int32_t kFightRewardPerLevel = 30;
constexpr int32_t kTuskWinReward = 10;
constexpr int16_t kTallManStrength = 1825;
constexpr int16_t kTallManDefence = 1000;
constexpr int32_t kTallManHitPoints = 750;
constexpr int16_t kTuskLevelLimit = 10;  // Gorvald Tusk fights for callers up to this level

void RunStables();
void BuyHorse();
void ShowSalesClosed();
void ShowCannotSleep();
void VisitStall();
void SleepInStall();
void TallManFight();
void TuskWarns();
bool TuskFightsTallMan();  // true when the Tall Man won
void TuskOutOfBreath();
void FightTallMan();
void PressAnyKeyLine();
int8_t fightDamage(int16_t strength, int16_t defence);

// Waits, without output, for one of the upper-case keys in choices (letters compared after
// conversion to upper case) and returns it.
uint8_t ReadChoiceKey(const std::string& choices);
