// The writer's inputs, read in order: run files (sorted entries the
// builder wrote) and gazetteer files (their records), told apart by their
// magic. Each checks its own order and bounds and throws FileError naming
// itself.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace skorvel {
namespace scanner {
namespace file {

class Input {
public:
    virtual ~Input() = default;
    // The next entry into key() and blob(); false at the end.
    virtual bool next() = 0;
    const std::string& key() const noexcept { return key_; }
    std::string_view blob() const noexcept { return blob_; }
    const std::string& path() const noexcept { return path_; }

protected:
    explicit Input(std::string path) : path_(std::move(path)) {}
    // Throws unless key_ is non-empty and not below `previous` (equal
    // allowed when `repeats`).
    void check_order(const std::string& previous, bool first, bool repeats, unsigned long long entry) const;

    std::string path_;
    std::string key_;
    std::string_view blob_;
};

// The input at `path`, by its magic.
std::unique_ptr<Input> open_input(const std::string& path);

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
