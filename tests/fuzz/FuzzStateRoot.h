#pragma once
// For fuzz targets whose code keeps named mutexes or files under the state root: the first
// call points the state root at a fresh folder of this run, removed again at exit.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

inline void UsePrivateStateRoot() {
    static const bool done = [] {
        char pattern[] = "/tmp/ivy-fuzz-root-XXXXXX";
        if (char* root = mkdtemp(pattern)) {
            setenv("IVYCLIENTHOST_ROOT", root, 1);
            static std::string path = root;
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            });
        }
        return true;
    }();
    (void)done;
}
