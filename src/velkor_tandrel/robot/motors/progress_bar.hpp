#pragma once
// A console progress bar on standard error, redrawn in place while a terminal shows it;
// silent when standard error is a file or a pipe (so logs stay free of redraws).
// One thread at a time (the thread that runs the scan).
#include <cstddef>
#include <string>

namespace velkor {

class ConsoleProgressBar {
public:
    ConsoleProgressBar(std::string label, std::size_t total);
    ~ConsoleProgressBar();  // finishes the line
    ConsoleProgressBar(const ConsoleProgressBar&) = delete;
    ConsoleProgressBar& operator=(const ConsoleProgressBar&) = delete;

    void advance();

    // "label: [#####-----] 5/10"
    static std::string render(const std::string& label, std::size_t done, std::size_t total, std::size_t width = 30);

private:
    void draw() const;
    std::string label;
    std::size_t total;
    std::size_t done = 0;
    bool visible;
};

}  // namespace velkor
