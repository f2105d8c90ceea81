// Fixed sizes shared by every part of both programs.
#pragma once

#include <cstddef>
#include <cstdint>

// Names, the application text and provider texts live in buffers of this size:
// at most NAME_SIZE - 1 characters and a terminator.
inline constexpr size_t NAME_SIZE = 400;

// Zoom levels 0..ZOOM_LEVELS-1 are carried into the maps this system writes.
inline constexpr int ZOOM_LEVELS = 20;
