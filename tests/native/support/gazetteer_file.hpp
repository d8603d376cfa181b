// Gazetteer files for the native tests and the fuzzers: run files written
// as the builder writes them, the writer called on them, and bytes put in a
// file of their own to be mapped.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "scanner/file/layout.hpp"
#include "scanner/file/writer.hpp"

namespace native_tests {

// A folder of its own under $TMPDIR (or /tmp), made once per process and
// removed with what it holds at exit.
inline const std::string& scratch_folder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/skorvel-native-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) std::abort();
        return pattern;
    }();
    static const bool removed_at_exit = (std::atexit([] {
        if (DIR* d = ::opendir(folder.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") ::unlink((folder + "/" + name).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(folder.c_str());
    }), true);
    (void)removed_at_exit;
    return folder;
}

inline bool write_bytes(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The bytes of a run file of these entries, in the order given.
inline std::string run_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out(skorvel::scanner::file::kRunMagic, 8);
    auto put = [&](const std::string& s) {
        unsigned char n[4];
        skorvel::scanner::file::put_u32(n, static_cast<std::uint32_t>(s.size()));
        out.append(reinterpret_cast<const char*>(n), 4);
        out += s;
    };
    for (const auto& e : entries) {
        put(e.first);
        put(e.second);
    }
    return out;
}

// A gazetteer file of sorted, distinct keys (each key's blob "<key>!") at
// `name` in the scratch folder; its path. Throws FileError.
inline std::string file_of(const std::vector<std::string>& keys, const std::string& name, std::size_t threads = 1) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& k : keys) entries.emplace_back(k, k + "!");
    const std::string run = scratch_folder() + "/" + name + ".run";
    if (!write_bytes(run, run_bytes(entries))) std::abort();
    skorvel::scanner::file::WriteRequest request;
    request.path = scratch_folder() + "/" + name;
    request.inputs = {run};
    request.meta = "{}";
    request.threads = threads;
    skorvel::scanner::file::write_file(request);
    ::unlink(run.c_str());
    return request.path;
}

}  // namespace native_tests
