#pragma once
// A file with given contents in the system's temporary folder, removed again
// when the object goes out of scope.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace quillon::test {

class TempFile {
  public:
    explicit TempFile(std::string_view contents, std::string_view suffix = ".hex") {
        std::random_device rd;
        m_path =
            std::filesystem::temp_directory_path() /
            ("quillon-test-" + std::to_string(rd()) + std::to_string(rd()) + std::string(suffix));
        std::ofstream out(m_path, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::string Path() const { return m_path.string(); }

  private:
    std::filesystem::path m_path;
};

}  // namespace quillon::test
