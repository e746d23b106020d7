#pragma once
#include <cstdint>

// The stables: the menu, the horse window, the stall and the Tall Man's fights.

void RunStables();
void BuyHorse();
void ShowSalesClosed();
void ShowCannotSleep();
void VisitStall();
void SleepInStall();
void TallManFight();
int8_t fightDamage(int16_t strength, int16_t defence);
