// The least a native-messaging host can do: read one frame, write a fixed answer. The start-up
// benchmark compares the real host with it.
#include <cstdint>
#include <cstdio>
#include <string>

int main()
{
    unsigned char prefix[4];
    if (std::fread(prefix, 1, 4, stdin) != 4) return 1;
    const std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<std::uint32_t>(prefix[3]) << 24;
    std::string body(length, '\0');
    if (std::fread(body.data(), 1, length, stdin) != length) return 1;
    const std::string answer = R"({"action":"is_installed_test","os":"Linux","tabid":1,"version":"2.10.0"})";
    const std::uint32_t size = static_cast<std::uint32_t>(answer.size());
    const unsigned char out[4] = {static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                  static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    std::fwrite(out, 1, 4, stdout);
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
}
