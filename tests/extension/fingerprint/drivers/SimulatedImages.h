// The images of the simulated scanners, shared by the simulated vendor libraries (which produce
// them) and the tests (which know what to expect).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Qeth::Test::Simulated {

// Pixel (x, y) of a raw frame; `sample` tells the samples of one capture apart.
inline unsigned char pixel(int x, int y, int sample = 0)
{
    return static_cast<unsigned char>((x * 7 + y * 3 + sample * 50) & 0xFF);
}

// A raw frame: one byte per pixel, rows top to bottom.
inline std::vector<unsigned char> frame(int width, int height, int sample = 0)
{
    std::vector<unsigned char> bytes;
    bytes.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) bytes.push_back(pixel(x, y, sample));
    return bytes;
}

// What a simulated library's WSQ converter writes: a WSQ start marker and the parameters it got.
inline std::string wsq(int width, int height, float bitrate)
{
    char text[96];
    std::snprintf(text, sizeof text, "\xFF\xA0 simulated WSQ %dx%d bitrate=%.2f", width, height, bitrate);
    return text;
}

// What a simulated library's BMP converter writes for a raw frame: a BMP file of its own making
// (the 14-byte header, then the raw pixels, bottom row first): enough to tell what it was given.
inline std::vector<unsigned char> bmp(const unsigned char* raw, int width, int height)
{
    std::vector<unsigned char> bytes = {'B', 'M'};
    const std::uint32_t fileSize = 14 + static_cast<std::uint32_t>(width * height);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(fileSize >> (8 * i)));
    bytes.insert(bytes.end(), {0, 0, 0, 0, 14, 0, 0, 0});
    for (int y = height - 1; y >= 0; --y) bytes.insert(bytes.end(), raw + y * width, raw + (y + 1) * width);
    return bytes;
}

}  // namespace Qeth::Test::Simulated
