#pragma once
// A fresh state root for one test: IVYCLIENTHOST_ROOT points at a new folder under the
// system's temporary folder while the object lives, and the folder is removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

class TestRoot {
public:
    TestRoot()
    {
        std::random_device random;
        for (;;) {
            path = std::filesystem::temp_directory_path() / ("ivy-commands-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(path, error))
                break;
        }
        const char* old = std::getenv("IVYCLIENTHOST_ROOT");
        if (old)
            previous = old;
        hadPrevious = old != nullptr;
        setenv("IVYCLIENTHOST_ROOT", path.c_str(), 1);
    }
    TestRoot(const TestRoot&) = delete;
    TestRoot& operator=(const TestRoot&) = delete;
    ~TestRoot()
    {
        if (hadPrevious)
            setenv("IVYCLIENTHOST_ROOT", previous.c_str(), 1);
        else
            unsetenv("IVYCLIENTHOST_ROOT");
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }

    const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path path;
    std::string previous;
    bool hadPrevious = false;
};
