// The console written to a file; nothing is typed.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/world/console_backend.h"

namespace sim {
namespace {

class file_console final : public console_backend {
public:
    explicit file_console(std::FILE* f) : console_backend(rx_queue::source::recorded_file), file_(f)
    {
        rx_.finish();
    }
    ~file_console() override { close(); }

    void transmit(uint8_t byte) override
    {
        if (file_)
            std::fputc(byte, file_);
    }

    void close() override
    {
        if (file_)
            std::fclose(file_);
        file_ = nullptr;
    }

private:
    std::FILE* file_;
};

} // namespace

std::unique_ptr<console_backend> make_file_console(const std::string& path, bool append, std::string& error)
{
    std::FILE* f = std::fopen(path.c_str(), append ? "ae" : "we");
    if (!f) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IOLBF, 0); // whole lines, so the file can be followed as it grows
    return std::make_unique<file_console>(f);
}

} // namespace sim
