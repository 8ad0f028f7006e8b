// The phone the ARM benchmark stands in for (see arm_phone.cpp).
#pragma once

#include <cstdint>

constexpr uint32_t PHONE_WIDTH = 720;
constexpr uint32_t PHONE_HEIGHT = 1280;
